// KOMU_link_target: the object a QELT link stands for, held for the caller,
// through renames of the target and after the link was merged away; the
// refusals for everything that is no QELT link.
#include "filedata/FileFixture.h"

namespace {

class LinkTargetTest : public FileFixture {
 protected:
  vnode_id Target(vnode_id link, status_t* status) {
    vnode_id target = 0;
    *status = host.LinkTarget(link, &target);
    return target;
  }
  vnode_id WalkTo(vnode_id dir, const char* name) {
    vnode_id found = 0;
    EXPECT_EQ(host.Walk(dir, name, &found), B_OK) << name;
    return found;
  }
};

TEST_F(LinkTargetTest, AnswersTheTargetHeldThroughRenames) {
  vnode_id file = MakeFileWith("file", "x");
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "d", 0755), B_OK);
  vnode_id dir = WalkTo(host.rootVnid(), "d");
  ASSERT_EQ(host.Link(dir, "link", file), B_OK) << LogText();
  vnode_id link = WalkTo(dir, "link");
  int before = kernel::VnodeReferenceCount(host.nsid(), file);
  status_t status = B_OK;
  EXPECT_EQ(Target(link, &status), file);
  EXPECT_EQ(status, B_OK);
  EXPECT_EQ(kernel::VnodeReferenceCount(host.nsid(), file), before + 1) << "the caller's reference";
  EXPECT_EQ(host.Put(file), B_OK);
  ASSERT_EQ(host.Rename(host.rootVnid(), "file", dir, "renamed"), B_OK) << LogText();
  EXPECT_EQ(Target(link, &status), file);
  EXPECT_EQ(host.Put(file), B_OK);
  EXPECT_EQ(host.Put(link), B_OK);
  EXPECT_EQ(host.Put(dir), B_OK);
}

TEST_F(LinkTargetTest, RefusesEverythingButAQeltLink) {
  vnode_id file = MakeFileWith("file", "x");
  ASSERT_EQ(host.Symlink(host.rootVnid(), "symlink", "file"), B_OK);
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "dir", 0755), B_OK);
  vnode_id symlink = WalkTo(host.rootVnid(), "symlink");
  vnode_id dir = WalkTo(host.rootVnid(), "dir");
  for (vnode_id node : {file, symlink, dir, host.rootVnid()}) {
    status_t status = B_OK;
    Target(node, &status);
    EXPECT_EQ(status, B_BAD_TYPE) << node;
  }
  // A view is no object of its own, and a number never handed out reaches nothing.
  vnode_id view = 0;
  EXPECT_EQ(KOMU_link_target(host.ns(), reinterpret_cast<void*>(static_cast<uintptr_t>(file | VIEW_FAKE_SYMBOLIC_LINK)),
                             &view),
            B_ERROR);
  EXPECT_EQ(KOMU_link_target(host.ns(), reinterpret_cast<void*>(static_cast<uintptr_t>(file)), nullptr), B_ERROR);
  vnode_id target = 0;
  EXPECT_EQ(host.LinkTarget(file + 0x100000, &target), B_BAD_VALUE);
  EXPECT_EQ(host.Put(symlink), B_OK);
  EXPECT_EQ(host.Put(dir), B_OK);
}

// Once the target's main name goes, the link merges into it: the name then
// is the target itself, which is no link.
TEST_F(LinkTargetTest, AMergedLinksNameIsTheTargetItself) {
  vnode_id file = MakeFileWith("file", "x");
  ASSERT_EQ(host.Link(host.rootVnid(), "link", file), B_OK);
  ASSERT_EQ(host.Unlink(host.rootVnid(), "file"), B_OK) << LogText();
  vnode_id now = WalkTo(host.rootVnid(), "link");
  EXPECT_EQ(now, file);
  status_t status = B_OK;
  Target(now, &status);
  EXPECT_EQ(status, B_BAD_TYPE);
  EXPECT_EQ(host.Put(now), B_OK);
}

}  // namespace
