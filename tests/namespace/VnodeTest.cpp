// Loading, letting go and destroying vnodes (read_vnode, write_vnode,
// remove_vnode) and the access test.
#include <cstring>
#include <string>

#include "NamespaceFixture.h"
#include "attrindex/IndexMaintenance.h"
#include "filedata/FileBlocks.h"

namespace {

// Calls the slots that load, write back and remove vnodes, some directly with hand-made ids and
// some through the host and the kernel layer, then checks what state the object is left in. A
// vnode id here is the object's address with a view code in the low 3 bits, so the tests can build
// valid and broken ids from any object. An active object has a semaphoreID of 0 or more and an
// inactive one has -1, which is how loading and letting go are told apart. Tests that break an
// object's magic restore it before the object is deallocated.
class VnodeTest : public NamespaceFixture {
 protected:
  // The stored vnid has view code 0, so its value is the index's address and a cast is enough to
  // reach it.
  FSO* StandardIndex(int slot) const {
    return reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[slot]));
  }
  // Looks for the pair of name and address, so another object with the same name doesn't count as
  // a hit.
  bool NameIndexHolds(FSO* fso) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, fso->trueName);
    return AVLDupKeyAndValueExists(StandardIndex(STANDARD_INDEX_NAME)->index.keyTree, &key,
                                   reinterpret_cast<uintptr_t>(fso));
  }
};

// Each row must fail with its own status, leave the out pointer alone and log its message exactly
// once.
TEST_F(VnodeTest, ReadVnodeRefusesWhatIsNoObjectOfOurs) {
  FSO* dir = MakeDirectory("", "d");
  // A record whose stamp was broken (as freeing does) while its memory is still ours.
  FSO* dead = AllocateFileFSO(volume, "dead");
  ASSERT_NE(dead, nullptr);
  dead->magic += 1;
  // Memory of the pool that never held an FSO.
  void* noFSO = volume->poolAllocateIdentity(volume->poolHandle, sizeof(FSO));
  ASSERT_NE(noFSO, nullptr);
  // Fresh pool memory may hold leftovers; zeroing it keeps the stamp check from depending on them.
  memset(noFSO, 0, sizeof(FSO));
  struct Case {
    const char* what;
    void* ns;
    vnode_id vnid;
    status_t status;
    const char* message;
  } cases[] = {
      {"high word", volume, VnodeIDOf(dir) | (vnode_id(1) << 32), B_ERROR, "high 32 bits aren't zero"},
      {"view code 2", volume, VnodeIDOf(dir, 2), B_ERROR, "Unknown flag code 2, low 3 bits aren't 0 or 1"},
      {"view code 7", volume, VnodeIDOf(dir, 7), B_ERROR, "Unknown flag code 7"},
      {"broken stamp", volume, VnodeIDOf(dead), B_FILE_ERROR, "doesn't contain a pointer to a valid file system object"},
      {"view of broken", volume, VnodeIDOf(dead, 1), B_FILE_ERROR, "doesn't contain a pointer to a valid"},
      {"not an FSO", volume, VnodeIDOf(static_cast<FSO*>(noFSO)), B_FILE_ERROR, "doesn't contain a pointer"},
      {"null", volume, 0, B_FILE_ERROR, "doesn't contain a pointer"},
      {"above 2 GiB", volume, vnode_id(0xFFFFFFF8), B_FILE_ERROR, "doesn't contain a pointer"},
      {"no volume", nullptr, VnodeIDOf(dir), B_ERROR, "KOMU_read_vnode: invalid input disk volume pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count below is per row, and several rows share the same message text.
    kernel::ClearLog();
    // A value that is neither null nor a real node shows even a stray write of null.
    void* node = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(KOMU_read_vnode(c.ns, c.vnid, 0, &node), c.status);
    EXPECT_EQ(node, reinterpret_cast<void*>(0x1234));  // untouched
    EXPECT_EQ(LogCount(c.message), 1) << LogText();
  }
  // The stamp goes back first so that the deallocation gets an intact object.
  dead->magic -= 1;
  EXPECT_EQ(DeallocateAnyFSO(volume, dead), 0);
  volume->poolFree(volume->poolHandle, noFSO);
}

TEST_F(VnodeTest, ReadVnodeActivatesObjectsButNotViewsAndWriteVnodeDeactivates) {
  FSO* file = AllocateFileFSO(volume, "loose");  // not known to the kernel
  ASSERT_NE(file, nullptr);
  void* node = nullptr;
  // A view loads and holds its object: one kernel reference, active.
  ASSERT_EQ(KOMU_read_vnode(volume, VnodeIDOf(file, VIEW_FAKE_SYMBOLIC_LINK), 0, &node), B_OK);
  EXPECT_EQ(node, ViewOf(file));
  // The reference is counted on the object, not on the view: loading the view made the kernel load
  // the file, and that activated it.
  EXPECT_EQ(References(file), 1);
  EXPECT_GE(file->semaphoreID, 0);
  EXPECT_EQ(KOMU_write_vnode(volume, node, 0), B_OK);  // gives the reference back
  // With no references left the file stays loaded and active until the flush below writes it back.
  EXPECT_EQ(References(file), 0);
  ASSERT_EQ(KOMU_read_vnode(volume, VnodeIDOf(file, VIEW_FAKE_SYMBOLIC_LINK), 0, &node), B_OK);
  EXPECT_EQ(KOMU_remove_vnode(volume, node, 0), B_OK);  // the same, nothing destroyed
  EXPECT_EQ(References(file), 0);
  EXPECT_TRUE(IsValidFSO(file));
  EXPECT_EQ(kernel::FlushVolume(volume->nsid), 1);  // written back; only the host's root is held
  EXPECT_EQ(file->semaphoreID, -1);

  // Here the test stands in for the kernel and calls the slot itself, so write_vnode deactivates
  // the file at once, with no flush.
  ASSERT_EQ(KOMU_read_vnode(volume, VnodeIDOf(file), 0, &node), B_OK);
  EXPECT_EQ(node, file);
  EXPECT_GE(file->semaphoreID, 0);
  EXPECT_EQ(KOMU_write_vnode(volume, node, 0), B_OK);
  EXPECT_EQ(file->semaphoreID, -1);

  kernel::ClearLog();
  EXPECT_EQ(KOMU_write_vnode(nullptr, file, 0), B_ERROR);
  // With the stamp broken both slots must refuse the pointer, and the file survives to be
  // deallocated at the end.
  file->magic += 1;
  EXPECT_EQ(KOMU_write_vnode(volume, file, 0), B_ERROR);
  EXPECT_EQ(KOMU_remove_vnode(volume, file, 0), B_ERROR);
  file->magic -= 1;
  EXPECT_TRUE(LogContains("KOMU_write_vnode: Invalid node pointer because")) << LogText();
  EXPECT_TRUE(LogContains("KOMU_remove_vnode: Invalid node pointer because")) << LogText();
  EXPECT_EQ(DeallocateAnyFSO(volume, file), 0);
}

TEST_F(VnodeTest, ReadVnodeReportsActivationFailure) {
  FSO* file = AllocateFileFSO(volume, "loose");
  ASSERT_NE(file, nullptr);
  // Activation needs a new semaphore; the error from creating it must come back unchanged as the
  // slot's status.
  kernel::FailNextCreateSem(B_NO_MORE_SEMS);
  void* node = nullptr;
  EXPECT_EQ(KOMU_read_vnode(volume, VnodeIDOf(file), 0, &node), B_NO_MORE_SEMS);
  EXPECT_TRUE(LogContains("KOMU_read_vnode: Unable to activate")) << LogText();
  // The failed load left the file inactive.
  EXPECT_EQ(file->semaphoreID, -1);
  EXPECT_EQ(DeallocateAnyFSO(volume, file), 0);
}

// Five chunks of 3000 bytes at offsets 0, 3000, 6000, 9000 and 12000 make 15000 bytes, which
// letting the vnode go must join into one block in the same order.
TEST_F(VnodeTest, WriteVnodePacksAFileIntoOneBlock) {
  OpenFile file;
  ASSERT_EQ(host.Create(host.rootVnid(), "f", KOMU_O_RDWR, 0644, &file), B_OK);
  FSO* fso = FSOOf(file.vnid);
  std::string data;
  for (int i = 0; i < 5; i++) {  // growing in steps leaves a collection of blocks
    std::string chunk(3000, static_cast<char>('a' + i));
    size_t length = chunk.size();
    ASSERT_EQ(host.Write(file, static_cast<off_t>(data.size()), chunk.data(), &length), B_OK);
    data += chunk;
  }
  ASSERT_NE(fso->file.blockCollection, nullptr) << "the test needs a file in several blocks";
  ASSERT_EQ(host.Close(&file), B_OK);
  // Closing gave back the last reference, so the flush writes the file back, and that is when the
  // packing happens.
  ASSERT_EQ(kernel::FlushVolume(volume->nsid), 1);  // only the root is still held
  EXPECT_EQ(fso->semaphoreID, -1);
  EXPECT_EQ(fso->file.blockCollection, nullptr);
  ASSERT_NE(fso->file.singleBlock, nullptr);
  EXPECT_EQ(fso->file.dataSize, data.size());
  EXPECT_EQ(std::string(static_cast<char*>(fso->file.singleBlock), data.size()), data);
}

TEST_F(VnodeTest, RemoveVnodeTakesTheObjectOutOfTheIndicesAndFreesIt) {
  MakeFile("", "first");  // the root's date enters the last_modified index once
  // Taken after "first" exists, so that "doomed" accounts for the whole difference.
  size_t before = kernel::PoolBytesInUse(volume->poolHandle);
  FSO* file = MakeFile("", "doomed");
  vnode_id vnid = VnodeIDOf(file);
  ASSERT_TRUE(NameIndexHolds(file));
  // What deleting does: out of the directory, marked removed, last reference let go.
  void* node = nullptr;
  // This reference keeps the file alive through the next two steps; remove_vnode only marks it,
  // and the final put destroys it.
  ASSERT_EQ(kernel::get_vnode(volume->nsid, vnid, &node), B_OK);
  ASSERT_EQ(RemoveFSOFromDirectory(volume, file, root), B_OK);
  ASSERT_EQ(kernel::remove_vnode(volume->nsid, vnid), B_OK);
  ASSERT_EQ(kernel::put_vnode(volume->nsid, vnid), B_OK);
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, vnid), -1);
  EXPECT_FALSE(kernel::VnodeWasHandedOut(volume->nsid, vnid));
  ThingRecord key;
  // The key is built from a literal because the object is freed by now; NameIndexHolds would read
  // its name from freed memory.
  AVLDupSetOutOfLineText(&key, "doomed");
  EXPECT_EQ(AVLDupFind(StandardIndex(STANDARD_INDEX_NAME)->index.keyTree, &key), 0u);
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), before);
}

TEST_F(VnodeTest, AccessTestsPermissionsOfTheObjectOnly) {
  FSO* file = MakeFile("", "f");
  file->uid = 1000;
  file->gid = 1000;
  // Only the nine permission bits change. The caller isn't the owner but shares the group, so the
  // middle digit of 0640 decides: 4 is granted, while 2 and 1 are not.
  file->mode = (file->mode & ~0777u) | 0640;
  host.SetIdentity(2000, 1000);  // in the file's group
  struct Case {
    int mode;
    status_t status;
  } cases[] = {{4, B_OK}, {2, B_PERMISSION_DENIED}, {1, B_PERMISSION_DENIED}, {6, B_OK}, {0, B_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(host.Access("f", c.mode), c.status) << LogText();
  }
  EXPECT_TRUE(LogContains("KOMU_access: Don't have permission $2 to access")) << LogText();
  host.ClearIdentity();
  EXPECT_EQ(KOMU_access(volume, ViewOf(file), 4), B_ERROR);  // a view has no permissions
  EXPECT_EQ(KOMU_access(nullptr, file, 4), B_ERROR);
}

}  // namespace
