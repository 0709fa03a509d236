// The lock order of creations: a QELT link to an index or to the indices
// directory, whose index upkeep must not wait for the link's own target, and
// the checker catching an inversion made on purpose.
#include <string>
#include <thread>
#include <vector>

#include "NamespaceFixture.h"
#include "support/LockHolder.h"
#include "volume/Locks.h"

namespace {

class LockOrder : public NamespaceFixture {};

// Before the fix the link kept its target write-locked through the upkeep:
// four write-lock timeouts, EDEADLK, and creations meanwhile missing from
// the name index.
TEST_F(LockOrder, LinkToAnIndexOrTheIndicesDirectoryIsQuickAndKeepsTheIndicesComplete) {
  const std::string targets[] = {std::string(g_IndicesDirectoryName) + "/name",
                                 std::string(g_IndicesDirectoryName) + "/size",
                                 std::string(g_IndicesDirectoryName) + "/last_modified",
                                 g_IndicesDirectoryName};
  MakeDirectory("", "work");
  vnode_id work = VnidOf("work");
  int round = 0;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    kernel::ClearLog();
    vnode_id targetVnid = VnidOf(target);
    std::vector<std::string> made;
    const std::string prefix = "r" + std::to_string(round) + "f";
    std::thread creator([&, prefix] {
      for (int i = 0; i < 20; i++) {
        std::string name = prefix + std::to_string(i);
        if (host.Mkdir(work, name.c_str(), 0755) == B_OK) made.push_back(name);
      }
    });
    std::string linkName = "link" + std::to_string(round++);
    const bigtime_t start = kernel::system_time();
    EXPECT_EQ(host.Link(host.rootVnid(), linkName.c_str(), targetVnid), B_OK) << LogText();
    const bigtime_t elapsed = kernel::system_time() - start;
    creator.join();
    EXPECT_LT(elapsed, 3000000);  // shorter than a single write-lock timeout
    EXPECT_FALSE(LogContains("timed out")) << LogText();
    vnode_id found = 0;
    EXPECT_EQ(host.Lookup(std::string(g_IndicesDirectoryName) + "/name/" + linkName, &found), B_OK);
    for (const std::string& name : made) {
      EXPECT_EQ(host.Lookup(std::string(g_IndicesDirectoryName) + "/name/" + name, &found), B_OK) << name;
    }
    EXPECT_EQ(made.size(), 20u);
  }
}

TEST_F(LockOrder, CheckerReportsAnObjectLockedUnderAnIndex) {
  ExpectBugLines("lock checker: Bug!");
  if (!kernel::LockCheckerChecksOrder()) GTEST_SKIP() << "built without KOMU_LOCK_CHECKER";
  FSO* directory = MakeDirectory("", "plain");
  FSO* index = At(std::string(g_IndicesDirectoryName) + "/name");
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(directory), &node), B_OK);
  ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(index), &node), B_OK);
  {
    LockViolationRecorder violations;
    ASSERT_EQ(WriteLock(index), B_OK);
    ASSERT_EQ(WriteLock(directory), B_OK);  // the inversion
    EXPECT_EQ(violations.Count("of rank 1 is locked while a lock of rank 4 is held"), 1);
    EXPECT_EQ(WriteUnlock(directory), B_OK);
    EXPECT_EQ(WriteUnlock(index), B_OK);
    // The same two in the order of the index path raise nothing.
    ASSERT_EQ(WriteLock(directory), B_OK);
    ASSERT_EQ(WriteLock(index), B_OK);
    EXPECT_EQ(WriteUnlock(index), B_OK);
    EXPECT_EQ(WriteUnlock(directory), B_OK);
    EXPECT_EQ(violations.lines().size(), 1u);
  }
  kernel::put_vnode(volume->nsid, VnodeIDOf(index));
  kernel::put_vnode(volume->nsid, VnodeIDOf(directory));
}

}  // namespace
