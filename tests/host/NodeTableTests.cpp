// A client kernel's lookup counts hold exactly one vnode reference per known node.
#include <gtest/gtest.h>

#include <string>

#include "host/NodeTable.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/VolumeFixture.h"

namespace {

class HostNodeTable : public VolumeFixture {
 protected:
  // A directory made in the root and one reference to it, as a lookup leaves it.
  vnode_id LookedUp(const char* name) {
    vnode_id vnid = 0;
    if (host.Walk(host.rootVnid(), name, &vnid) != B_OK) {
      EXPECT_EQ(host.Mkdir(host.rootVnid(), name, 0755), B_OK);
      EXPECT_EQ(host.Walk(host.rootVnid(), name, &vnid), B_OK);
    }
    return vnid;
  }
  int References(vnode_id vnid) { return kernel::VnodeReferenceCount(host.nsid(), vnid); }
};

TEST_F(HostNodeTable, HoldsOneReferenceWhileTheCountIsAboveZero) {
  komuhost::NodeTable nodes(host.nsid(), host.rootVnid());
  vnode_id dir = LookedUp("d");
  nodes.Remember(dir);
  EXPECT_EQ(References(dir), 1);
  for (int i = 0; i < 3; ++i) nodes.Remember(LookedUp("d"));
  EXPECT_EQ(nodes.LookupCount(dir), 4u);
  EXPECT_EQ(References(dir), 1);  // the surplus went back at once

  nodes.Forget(dir, 3);
  EXPECT_TRUE(nodes.Known(dir));
  EXPECT_EQ(References(dir), 1);
  nodes.Forget(dir, 1);
  EXPECT_FALSE(nodes.Known(dir));
  EXPECT_EQ(nodes.size(), 0u);
  EXPECT_LE(References(dir), 0);  // unreferenced (cached) or gone from the layer
}

TEST_F(HostNodeTable, TheRootIsNeverCountedAndKeepsTheMountsReference) {
  komuhost::NodeTable nodes(host.nsid(), host.rootVnid());
  vnode_id root = 0;
  ASSERT_EQ(host.Walk(host.rootVnid(), ".", &root), B_OK);
  EXPECT_EQ(References(root), 2);
  nodes.Remember(root);
  EXPECT_EQ(References(root), 1);
  EXPECT_TRUE(nodes.Known(root));
  nodes.Forget(root, 5);
  EXPECT_EQ(References(root), 1);
  EXPECT_EQ(nodes.size(), 0u);
}

TEST_F(HostNodeTable, ForgettingMoreThanWasLookedUpIsABugLineNotAnUnderflow) {
  ExpectBugLines("komufs: Bug!");
  komuhost::NodeTable nodes(host.nsid(), host.rootVnid());
  vnode_id dir = LookedUp("d");
  nodes.Remember(dir);
  nodes.Forget(dir, 2);
  EXPECT_FALSE(nodes.Known(dir));
  EXPECT_TRUE(LogContains("Bug!")) << LogText();
  kernel::ClearLog();
  nodes.Forget(dir, 1);  // no longer known: logged, nothing given back
  EXPECT_TRUE(LogContains("never looked up")) << LogText();
  EXPECT_EQ(host.Unmount(), B_OK) << LogText();  // no reference left behind, none given back twice
}

// Names kept with a node: each once, however often the kernel looks it up
// by it, and gone with the node's last lookup or at ForgetAll.
TEST_F(HostNodeTable, NamesLiveAsLongAsTheirNode) {
  komuhost::NodeTable nodes(host.nsid(), host.rootVnid());
  vnode_id dir = LookedUp("d");
  vnode_id other = LookedUp("e");
  nodes.Remember(dir, host.rootVnid(), "d");
  nodes.Remember(LookedUp("d"), host.rootVnid(), "d");
  nodes.Remember(LookedUp("d"), other, "d");
  nodes.Remember(LookedUp("d"));  // by no name kept
  EXPECT_EQ(nodes.LookupCount(dir), 4u);
  EXPECT_EQ(References(dir), 1);
  auto text = [&](vnode_id vnid) {
    std::string all;
    for (const komuhost::NodeTable::Name& n : nodes.NamesOf(vnid)) all += std::to_string(n.dir) + "/" + n.name + " ";
    return all;
  };
  EXPECT_EQ(text(dir), std::to_string(host.rootVnid()) + "/d " + std::to_string(other) + "/d ");
  nodes.Forget(dir, 3);
  EXPECT_EQ(text(dir), std::to_string(host.rootVnid()) + "/d " + std::to_string(other) + "/d ");
  nodes.Forget(dir, 1);
  EXPECT_EQ(text(dir), "");
  nodes.Remember(LookedUp("d"));  // known again, under no kept name
  EXPECT_EQ(text(dir), "");
  nodes.Remember(other, host.rootVnid(), "e");
  EXPECT_EQ(nodes.ForgetAll(), 2u);
  EXPECT_EQ(text(other), "");
  EXPECT_EQ(host.Unmount(), B_OK) << LogText();
  EXPECT_EQ(host.referencedAtUnmount(), 0);
}

TEST_F(HostNodeTable, ForgetAllGivesBackEveryReferenceForACleanUnmount) {
  komuhost::NodeTable nodes(host.nsid(), host.rootVnid());
  for (const char* name : {"a", "b", "c"}) {
    nodes.Remember(LookedUp(name));
    nodes.Remember(LookedUp(name));
  }
  EXPECT_EQ(nodes.ForgetAll(), 3u);
  EXPECT_EQ(nodes.size(), 0u);
  EXPECT_EQ(host.Unmount(), B_OK) << LogText();
  EXPECT_EQ(host.referencedAtUnmount(), 0);
}

}  // namespace
