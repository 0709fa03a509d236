// The vnode layer: reference counts per (volume, vnid), and read_vnode,
// write_vnode and remove_vnode called exactly once at the right moments.
#include <gtest/gtest.h>

#include <string>

#include "FakeVolume.h"

namespace {

using komutest::FakeNode;
using komutest::FakeVolume;

bool LogContains(const std::string& text) {
  for (const std::string& line : kernel::LogLines())
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

class Vnode : public ::testing::Test {
 protected:
  Vnode() : volume_(komutest::NextNsid()) {}
  void TearDown() override { kernel::SetVnodeCacheLimit(kernel::kDefaultVnodeCacheLimit); }
  nspace_id nsid() const { return volume_.nsid(); }
  FakeVolume volume_;
};

TEST_F(Vnode, NewVnodePublishesWithOneReferenceAndStaysCachedAfterTheLast) {
  FakeNode* root = volume_.Create(1);
  ASSERT_EQ(kernel::new_vnode(nsid(), 1, root), B_OK);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 1), 1);
  EXPECT_TRUE(kernel::VnodeWasHandedOut(nsid(), 1));
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 1, &node), B_OK);
  EXPECT_EQ(node, root);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 1), 2);
  EXPECT_EQ(volume_.readCalls(), 0);  // it was loaded already
  EXPECT_EQ(kernel::put_vnode(nsid(), 1), B_OK);
  EXPECT_EQ(kernel::put_vnode(nsid(), 1), B_OK);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 1), 0);  // cached, not written yet
  EXPECT_EQ(root->writes, 0);

  ASSERT_EQ(kernel::get_vnode(nsid(), 1, &node), B_OK);  // from the cache
  EXPECT_EQ(volume_.readCalls(), 0);
  EXPECT_EQ(kernel::put_vnode(nsid(), 1), B_OK);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(root->writes, 1);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 1), -1);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(root->writes, 1);  // once only
}

TEST_F(Vnode, GetVnodeLoadsThroughReadVnodeOnce) {
  FakeNode* file = volume_.Create(8);
  EXPECT_FALSE(kernel::VnodeWasHandedOut(nsid(), 8));
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 8, &first), B_OK);
  ASSERT_EQ(kernel::get_vnode(nsid(), 8, &second), B_OK);
  EXPECT_EQ(first, file);
  EXPECT_EQ(second, file);
  EXPECT_EQ(file->reads, 1);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 8), 2);
  EXPECT_TRUE(kernel::VnodeWasHandedOut(nsid(), 8));
  EXPECT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  EXPECT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(file->writes, 1);
}

TEST_F(Vnode, FailedReadLeavesNothingBehind) {
  void* node = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kernel::get_vnode(nsid(), 16, &node), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 16), -1);
  EXPECT_FALSE(kernel::VnodeWasHandedOut(nsid(), 16));
  volume_.Create(16);
  ASSERT_EQ(kernel::get_vnode(nsid(), 16, &node), B_OK);  // read again, now it exists
  EXPECT_EQ(volume_.readCalls(), 2);
  EXPECT_EQ(kernel::put_vnode(nsid(), 16), B_OK);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(volume_.writeCalls(), 1);
}

TEST_F(Vnode, RemovedObjectGoesWithItsLastReferenceAndNeverComesBack) {
  FakeNode* file = volume_.Create(24);
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 24, &node), B_OK);
  ASSERT_EQ(kernel::get_vnode(nsid(), 24, &node), B_OK);
  ASSERT_EQ(kernel::remove_vnode(nsid(), 24), B_OK);
  EXPECT_TRUE(kernel::VnodeIsRemoved(nsid(), 24));
  EXPECT_EQ(kernel::put_vnode(nsid(), 24), B_OK);
  EXPECT_EQ(file->removes, 0);  // still open
  EXPECT_EQ(kernel::put_vnode(nsid(), 24), B_OK);
  EXPECT_EQ(file->removes, 1);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 24), -1);
  EXPECT_FALSE(kernel::VnodeWasHandedOut(nsid(), 24));  // the number is dead now
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(file->writes, 0);  // never written back after removal
  EXPECT_EQ(kernel::put_vnode(nsid(), 24), B_BAD_VALUE);
  EXPECT_EQ(file->removes, 1);
}

TEST_F(Vnode, UnremoveClearsTheMark) {
  FakeNode* file = volume_.Create(32);
  ASSERT_EQ(kernel::new_vnode(nsid(), 32, file), B_OK);
  ASSERT_EQ(kernel::remove_vnode(nsid(), 32), B_OK);
  ASSERT_EQ(kernel::unremove_vnode(nsid(), 32), B_OK);
  EXPECT_FALSE(kernel::VnodeIsRemoved(nsid(), 32));
  EXPECT_EQ(kernel::put_vnode(nsid(), 32), B_OK);
  EXPECT_EQ(file->removes, 0);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(file->writes, 1);
}

TEST_F(Vnode, MisuseIsRefusedAndReported) {
  FakeNode* file = volume_.Create(40);
  ASSERT_EQ(kernel::new_vnode(nsid(), 40, file), B_OK);
  struct Case {
    const char* what;
    status_t (*call)(nspace_id);
  };
  const Case cases[] = {
      {"new_vnode of a loaded vnid", [](nspace_id ns) { return kernel::new_vnode(ns, 40, &ns); }},
      {"new_vnode without a node", [](nspace_id ns) { return kernel::new_vnode(ns, 48, nullptr); }},
      {"remove_vnode of a vnid not loaded", [](nspace_id ns) { return kernel::remove_vnode(ns, 56); }},
      {"unremove_vnode of a vnid not loaded", [](nspace_id ns) { return kernel::unremove_vnode(ns, 56); }},
      {"put_vnode of a vnid not loaded", [](nspace_id ns) { return kernel::put_vnode(ns, 56); }},
      {"get_vnode on an unknown volume", [](nspace_id) {
         void* node;
         return kernel::get_vnode(-77, 40, &node);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    EXPECT_LT(c.call(nsid()), 0);
    EXPECT_TRUE(LogContains("Bug!"));
  }
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 40), 1);

  // The count never goes below zero, and a cached object cannot be removed
  // without a reference.
  EXPECT_EQ(kernel::put_vnode(nsid(), 40), B_OK);
  kernel::ClearLog();
  EXPECT_EQ(kernel::put_vnode(nsid(), 40), B_ERROR);
  EXPECT_TRUE(LogContains("Bug!"));
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 40), 0);
  EXPECT_LT(kernel::remove_vnode(nsid(), 40), 0);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(file->writes, 1);
  EXPECT_EQ(file->removes, 0);
}

TEST_F(Vnode, InjectedNewVnodeFailureHitsOnce) {
  FakeNode* file = volume_.Create(64);
  kernel::FailNextNewVnode(B_NO_MEMORY);
  EXPECT_EQ(kernel::new_vnode(nsid(), 64, file), B_NO_MEMORY);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 64), -1);
  EXPECT_EQ(kernel::new_vnode(nsid(), 64, file), B_OK);
  EXPECT_EQ(kernel::put_vnode(nsid(), 64), B_OK);
}

TEST_F(Vnode, LeastRecentlyUsedObjectsAreWrittenBackOverTheLimit) {
  kernel::SetVnodeCacheLimit(2);
  FakeNode* nodes[4];
  for (int i = 0; i < 4; i++) {
    nodes[i] = volume_.Create(8 * (i + 1));
    void* node = nullptr;
    ASSERT_EQ(kernel::get_vnode(nsid(), 8 * (i + 1), &node), B_OK);
  }
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(kernel::put_vnode(nsid(), 8 * (i + 1)), B_OK);
  EXPECT_EQ(nodes[0]->writes, 1);
  EXPECT_EQ(nodes[1]->writes, 1);
  EXPECT_EQ(nodes[2]->writes, 0);
  EXPECT_EQ(nodes[3]->writes, 0);

  // Using a cached object makes it the youngest; an evicted one is read again.
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 24, &node), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 24), B_OK);
  ASSERT_EQ(kernel::get_vnode(nsid(), 8, &node), B_OK);
  EXPECT_EQ(nodes[0]->reads, 2);
  ASSERT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  EXPECT_EQ(nodes[3]->writes, 1);  // the oldest unreferenced one went
  EXPECT_EQ(nodes[2]->writes, 0);

  kernel::SetVnodeCacheLimit(0);  // shrinking writes back at once
  EXPECT_EQ(nodes[2]->writes, 1);
  EXPECT_EQ(nodes[0]->writes, 2);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(volume_.writeCalls(), 5);
}

// An object taken again from the cache and still held is never written back,
// however old its place in the cache; it counts again once it is let go.
TEST_F(Vnode, HeldObjectsAreNeverWrittenBackByTheLimit) {
  kernel::SetVnodeCacheLimit(1);
  FakeNode* held = volume_.Create(8);
  FakeNode* other = volume_.Create(16);
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 8, &node), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 8), B_OK);  // cached
  ASSERT_EQ(kernel::get_vnode(nsid(), 8, &node), B_OK);  // taken again, held
  ASSERT_EQ(kernel::get_vnode(nsid(), 16, &node), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 16), B_OK);
  EXPECT_EQ(held->writes, 0);
  EXPECT_EQ(other->writes, 0);  // the one unreferenced object fits the limit
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 8), 1);
  ASSERT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  EXPECT_EQ(other->writes, 1);  // now the older of two unreferenced ones
  EXPECT_EQ(held->writes, 0);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(held->writes, 1);
}

// A node that holds another (a view its object) asks to leave with its last
// reference; a cached one would keep what it holds alive. The mark comes from
// read_vnode or a holder, lasts one load, and a release inside a call bracket
// writes it back when the bracket closes, unless it was taken again meanwhile.
TEST_F(Vnode, NodesMarkedToWriteBackWhenUnusedHoldTheirObjectsOnlyWhileReferenced) {
  kernel::ClearBugLines();
  kernel::SetVnodeCacheLimit(16);
  FakeNode* object = volume_.Create(8);
  FakeNode* view = volume_.Create(9);
  volume_.duringRead = [&](vnode_id vnid) {
    if (vnid != 9)
      return;
    void* held = nullptr;
    EXPECT_EQ(kernel::get_vnode(nsid(), 8, &held), B_OK);
    EXPECT_EQ(kernel::WriteBackWhenUnused(nsid(), 9), B_OK);
  };
  volume_.duringWrite = [&](vnode_id vnid) {
    if (vnid == 9) {
      EXPECT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
    }
  };
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 9, &node), B_OK);
  ASSERT_EQ(kernel::get_vnode(nsid(), 9, &node), B_OK);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 8), 1);
  ASSERT_EQ(kernel::put_vnode(nsid(), 9), B_OK);
  EXPECT_EQ(view->writes, 0);  // still referenced
  ASSERT_EQ(kernel::put_vnode(nsid(), 9), B_OK);
  EXPECT_EQ(view->writes, 1);  // the cache had room, yet it left
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 9), -1);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 8), 0);  // so the object is free to go
  ASSERT_EQ(kernel::get_vnode(nsid(), 8, &node), B_OK);
  ASSERT_EQ(kernel::remove_vnode(nsid(), 8), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  EXPECT_EQ(object->removes, 1);

  // Inside a bracket the write-back waits for the bracket; a get in between
  // keeps the node, and the next last release queues it again.
  FakeNode* other = volume_.Create(16);
  FakeNode* otherView = volume_.Create(17);
  volume_.duringRead = [&](vnode_id vnid) {
    if (vnid == 17) {
      EXPECT_EQ(kernel::WriteBackWhenUnused(nsid(), 17), B_OK);
    }
  };
  volume_.duringWrite = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 17, &node), B_OK);
  {
    kernel::FileSystemCallScope call;
    ASSERT_EQ(kernel::put_vnode(nsid(), 17), B_OK);
    ASSERT_EQ(kernel::get_vnode(nsid(), 17, &node), B_OK);
  }
  EXPECT_EQ(otherView->writes, 0);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 17), 1);
  {
    kernel::FileSystemCallScope call;
    ASSERT_EQ(kernel::put_vnode(nsid(), 17), B_OK);
    EXPECT_EQ(otherView->writes, 0);
  }
  EXPECT_EQ(otherView->writes, 1);

  // The mark lasts one load: loaded again without it, the node is cached.
  volume_.duringRead = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 17, &node), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 17), B_OK);
  EXPECT_EQ(otherView->writes, 1);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 17), 0);
  // A holder may mark a cached node too; one nobody holds or loads is refused.
  ASSERT_EQ(kernel::get_vnode(nsid(), 16, &node), B_OK);
  EXPECT_EQ(kernel::WriteBackWhenUnused(nsid(), 16), B_OK);
  EXPECT_EQ(kernel::WriteBackWhenUnused(nsid(), 17), B_BAD_VALUE);
  EXPECT_EQ(kernel::WriteBackWhenUnused(nsid(), 24), B_BAD_VALUE);
  ASSERT_EQ(kernel::put_vnode(nsid(), 16), B_OK);
  EXPECT_EQ(other->writes, 1);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(otherView->writes, 2);
  EXPECT_TRUE(kernel::BugLines().empty());
}

TEST_F(Vnode, FlushAnswersHowManyAreStillReferenced) {
  for (vnode_id vnid : {8, 16, 24})
    ASSERT_EQ(kernel::new_vnode(nsid(), vnid, volume_.Create(vnid)), B_OK);
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 24, &node), B_OK);
  EXPECT_EQ(kernel::VnodeReferencesHeld(nsid()), 4);
  ASSERT_EQ(kernel::put_vnode(nsid(), 24), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 16), B_OK);
  EXPECT_EQ(kernel::VnodeReferencesHeld(nsid()), 2);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 2);
  EXPECT_EQ(volume_.writeCalls(), 1);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 8), 1);  // untouched
  ASSERT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 24), B_OK);
  EXPECT_EQ(kernel::VnodeReferencesHeld(nsid()), 0);
  EXPECT_EQ(kernel::VnodeReferencesHeld(nsid() + 1000), 0);  // no such volume
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(volume_.writeCalls(), 3);
}

TEST_F(Vnode, ReadVnodeMayLoadOtherObjects) {
  FakeNode* parent = volume_.Create(8);
  volume_.Create(16);
  volume_.duringRead = [&](vnode_id vnid) {
    if (vnid != 16)
      return;
    void* node = nullptr;
    EXPECT_EQ(kernel::get_vnode(nsid(), 8, &node), B_OK);
    EXPECT_EQ(node, parent);
    EXPECT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  };
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 16, &node), B_OK);
  EXPECT_EQ(parent->reads, 1);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 8), 0);
  volume_.duringRead = nullptr;
  ASSERT_EQ(kernel::put_vnode(nsid(), 16), B_OK);

  // Asking for the very object being read is a file-system bug, not a hang.
  volume_.Create(24);
  volume_.duringRead = [&](vnode_id vnid) {
    void* self = nullptr;
    if (vnid == 24) {
      EXPECT_EQ(kernel::get_vnode(nsid(), 24, &self), B_BUSY);
    }
  };
  ASSERT_EQ(kernel::get_vnode(nsid(), 24, &node), B_OK);
  volume_.duringRead = nullptr;
  ASSERT_EQ(kernel::put_vnode(nsid(), 24), B_OK);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
}

TEST_F(Vnode, VolumesAreSeparateAndDetachForgetsEverything) {
  FakeVolume other(komutest::NextNsid());
  ASSERT_EQ(kernel::new_vnode(nsid(), 8, volume_.Create(8)), B_OK);
  EXPECT_EQ(kernel::VnodeReferenceCount(other.nsid(), 8), -1);
  EXPECT_FALSE(kernel::VnodeWasHandedOut(other.nsid(), 8));
  ASSERT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  kernel::DetachVolume(other.nsid());
  EXPECT_EQ(kernel::FlushVolume(other.nsid()), 0);
  void* node = nullptr;
  EXPECT_EQ(kernel::get_vnode(other.nsid(), 8, &node), B_BAD_VALUE);
}

}  // namespace
