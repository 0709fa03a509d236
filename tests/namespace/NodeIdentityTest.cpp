// Node ids and node pointers that do not name a live object of the volume:
// made-up numbers, interior and freed addresses, objects of another volume,
// and a fake symbolic link view whose object lost its last name.
#include <string>

#include "NamespaceFixture.h"
#include "host/Host.h"
#include "namespace/CreateOperations.h"

namespace {

class NodeIdentity : public NamespaceFixture {
 protected:
  // A second volume, mounted for the test.
  void MountOther() { ASSERT_EQ(other.Mount("MountDir=/OTHER"), B_OK) << LogText(); }
  void TearDown() override {
    if (other.mounted()) {
      EXPECT_EQ(other.Unmount(), B_OK) << LogText();
    }
    NamespaceFixture::TearDown();
  }
  bool Exists(const std::string& path) {
    vnode_id vnid = 0;
    return host.Lookup(path, &vnid) == B_OK;
  }
  komutest::TestVolume other;
};

// Every host entry point that takes a vnid refuses numbers that name no live
// object of this volume, without reading the memory they name.
TEST_F(NodeIdentity, MadeUpAndForeignVnidsAreRefusedAtEveryEntryPoint) {
  MountOther();
  FSO* file = MakeFile("", "file");
  FSO* foreignRoot = static_cast<DiskVolume*>(other.ns())->rootDirectory;
  FSO* gone = MakeDirectory("", "gone");
  vnode_id goneVnid = VnodeIDOf(gone);
  ASSERT_EQ(host.Rmdir(host.rootVnid(), "gone"), B_OK) << LogText();
  kernel::SetVnodeCacheLimit(0);  // nothing of it stays cached
  kernel::SetVnodeCacheLimit(1024);

  struct Case {
    const char* what;
    vnode_id vnid;
  } cases[] = {
      {"made-up address", 0x6E000000},
      {"first page", 0x10},
      {"inside a live object", VnodeIDOf(file) + 16},
      {"freed object", goneVnid},
      {"another volume's root", VnodeIDOf(foreignRoot)},
      {"another volume's root, as a view", VnodeIDOf(foreignRoot, VIEW_FAKE_SYMBOLIC_LINK)},
      {"high word set", static_cast<vnode_id>(0x100000000LL) + VnodeIDOf(file)},
      {"view code 3", VnodeIDOf(file) + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenFile handle;
    EXPECT_NE(host.Open(c.vnid, KOMU_O_RDONLY, &handle), B_OK);
    EXPECT_NE(host.Create(c.vnid, "x", KOMU_O_RDWR, 0644, &handle), B_OK);
    EXPECT_NE(host.Mkdir(c.vnid, "x", 0755), B_OK);
    EXPECT_NE(host.Symlink(c.vnid, "x", "text"), B_OK);
    EXPECT_NE(host.Link(host.rootVnid(), "x", c.vnid), B_OK);
    vnode_id found = 0;
    EXPECT_NE(host.Walk(c.vnid, "x", &found), B_OK);
    void* node = nullptr;
    EXPECT_NE(KOMU_read_vnode(volume, c.vnid, 0, &node), B_OK);
    EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, c.vnid), -1);  // nothing stays loaded
  }
  EXPECT_FALSE(Exists("x"));
  EXPECT_EQ(foreignRoot->extraParents, nullptr);
}

// A link to an object of another volume: the kernel refuses it before the
// file system hears of it, and the file system refuses a foreign node too.
TEST_F(NodeIdentity, LinksAcrossVolumesAreRefused) {
  MountOther();
  ASSERT_EQ(other.Mkdir(other.rootVnid(), "there", 0755), B_OK);
  vnode_id there = 0;
  ASSERT_EQ(other.Lookup("there", &there), B_OK);
  size_t inUse = kernel::PoolBytesInUse(volume->poolHandle);

  EXPECT_EQ(host.Link(host.rootVnid(), "across", other, there), B_CROSS_DEVICE_LINK);
  FSO* foreign = FSOOf(there);
  EXPECT_EQ(KOMU_link(volume, root, "across", foreign), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_link: invalid target file system object pointer $")) << LogText();
  EXPECT_EQ(foreign->extraParents, nullptr);
  EXPECT_FALSE(Exists("across"));
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), inUse);

  // Within one volume the same call links.
  vnode_id here = 0;
  MakeDirectory("", "here");
  ASSERT_EQ(host.Lookup("here", &here), B_OK);
  EXPECT_EQ(host.Link(host.rootVnid(), "within", host, here), B_OK) << LogText();

  // Unmounting the other volume leaves nothing of ours pointing into it.
  EXPECT_EQ(other.Unmount(), B_OK) << LogText();
  std::string text;
  EXPECT_EQ(host.ReadLink("within", &text), B_OK);
  EXPECT_EQ(text, "/RAM/here");
}

// The view handed out for an index entry keeps its object alive after the
// object's last name is gone; the object is destroyed only when the view goes.
TEST_F(NodeIdentity, FakeViewOutlivesItsObjectsLastName) {
  FSO* file = MakeFile("", "lonely");
  vnode_id nameIndex = VnidOf(std::string(g_IndicesDirectoryName) + "/name");
  vnode_id view = 0;
  ASSERT_EQ(host.Walk(nameIndex, "lonely", &view), B_OK) << LogText();  // the view, referenced
  ASSERT_EQ(view, VnodeIDOf(file, VIEW_FAKE_SYMBOLIC_LINK));
  ASSERT_EQ(host.Unlink(host.rootVnid(), "lonely"), B_OK) << LogText();

  EXPECT_TRUE(IsValidFSO(file));  // held by the view
  char text[TRUE_PATH_AREA_SIZE];
  size_t size = sizeof(text);
  ASSERT_EQ(KOMU_readlink(volume, NodeOf(view), text, &size), B_OK) << LogText();
  EXPECT_EQ(std::string(text, size), std::string("/") + g_NoParentsDirectoryName + "/lonely");

  size_t allocations = kernel::PoolAllocationsInUse(volume->poolHandle);
  host.Put(view);
  kernel::SetVnodeCacheLimit(0);  // the view is written back, and its object goes with it
  kernel::SetVnodeCacheLimit(1024);
  EXPECT_EQ(References(file), -1);
  EXPECT_LT(kernel::PoolAllocationsInUse(volume->poolHandle), allocations);
  EXPECT_EQ(LogCount("Bug!"), 0) << LogText();
}

}  // namespace
