// Mounting and unmounting: the standard contents, every failure giving back
// what it took, and the unmount of a bad volume pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/Host.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/VolumeFixture.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/VolumeOperations.h"

namespace {

// The children of a directory in name order, read from its entries tree.
std::vector<FSO*> ChildrenOf(FSO* directory) {
  // The entries tree stores each child's address as an integer, so the callback casts the value
  // back to an FSO pointer. The lambda captures nothing; the vector reaches it through the untyped
  // last argument, which comes back as out.
  std::vector<FSO*> children;
  AVLDupIterate(
      directory->directory.entries, true, nullptr, 0, 0, true, nullptr, 0, 0, true,
      [](ThingRecord*, uintptr_t* value, void* out) {
        static_cast<std::vector<FSO*>*>(out)->push_back(reinterpret_cast<FSO*>(*value));
        return true;
      },
      &children);
  return children;
}

// What a mount takes from the kernel, to compare before and after a failure.
struct KernelResources {
  // The initialisers run on construction, so declaring a KernelResources takes the reading at that
  // very moment. One meant as the "before" side has to be declared ahead of the mount it is
  // compared with.
  int pools = kernel::LivePoolCount();
  int semaphores = kernel::LiveSemaphoreCount();
  int moduleReferences = kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME);
};

// Takes the second reading itself, so it has to be called after the failed mount or the unmount is
// over. The checks are EXPECTs: when a pool leaks, the semaphore and module counts are still
// compared and show how far the cleanup got.
void ExpectSameResources(const KernelResources& before, const std::string& context) {
  KernelResources after;
  EXPECT_EQ(after.pools, before.pools) << context;
  EXPECT_EQ(after.semaphores, before.semaphores) << context;
  EXPECT_EQ(after.moduleReferences, before.moduleReferences) << context;
}

// The shared fixture as it is, with a volume already mounted and volume and root ready to read.
// The MountStandalone and MountFailures tests mount for themselves, because they watch the mount
// or the unmount happen.
class Mount : public VolumeFixture {};

TEST_F(Mount, MakesTheRootWithIndicesDirectoryAndTheThreeStandardIndices) {
  EXPECT_STREQ(root->trueName, "RAM");
  EXPECT_EQ(root->kind, FSO_KIND_DIRECTORY);
  // 0x41FF is the directory bit 0x4000 plus 0x1FF, which is octal 0777. The indices directory and
  // its indices have 0x416D instead: 0x4000 plus octal 0555, so no write bit for anyone.
  EXPECT_EQ(root->mode, 0x41FFu);
  EXPECT_EQ(root->mainParent, nullptr);
  EXPECT_GE(root->semaphoreID, 0) << "the root is active from mount on";
  EXPECT_EQ(volume->rootVnid, VnodeIDOf(root));
  // A vnode ID is the address of its FSO, as the casts further down rely on. The upper half being
  // zero shows that the address fits in 32 bits.
  EXPECT_EQ(volume->rootVnid >> 32, 0);
  // A volume mounted at /RAM splits into the root's name "RAM" and what stands before the last
  // slash, which is the empty string.
  EXPECT_STREQ(volume->mountParentPath, "");
  EXPECT_EQ(volume->mountParentPathLength, 0);
  EXPECT_EQ(volume->maxTotalFileSize, 50000000);
  EXPECT_EQ(volume->totalFileSize, 5 * OBJECT_ALLOWANCE_BYTES) << "each object's allowance, nothing else";
  EXPECT_EQ(volume->dumpFilePath, nullptr);
  EXPECT_STREQ(volume->dumpCompressionMethod, "None");
  EXPECT_EQ(volume->dumpZlibCompressionLevel, 6);
  EXPECT_GE(volume->liveQueryListSemaphoreID, 0);
  EXPECT_EQ(volume->liveQueryListHead, nullptr);
  EXPECT_EQ(volume->readOnly, 0);

  std::vector<FSO*> rootChildren = ChildrenOf(root);
  // ASSERT rather than EXPECT, because the next line reads element 0 and would run off an empty
  // vector.
  ASSERT_EQ(rootChildren.size(), 1u);
  FSO* indices = rootChildren[0];
  EXPECT_STREQ(indices->trueName, ".Indices");
  EXPECT_EQ(indices->kind, FSO_KIND_DIRECTORY);
  EXPECT_EQ(indices->mode, 0x416Du);
  EXPECT_EQ(indices->mainParent, root);
  // A semaphore ID of -1 marks an FSO that is not active. Of the objects a mount makes, the root
  // is the one that has its semaphore from the start.
  EXPECT_EQ(indices->semaphoreID, -1) << "loaded on demand";

  const char* names[] = {"name", "size", "last_modified"};
  const uint32_t types[] = {B_STRING_TYPE, B_UINT64_TYPE, B_INT64_TYPE};
  // Just the number of children is used. In name order they come as last_modified, name, size,
  // which is not the order of the standard index table, so the loop finds each index through
  // standardIndexVnids instead.
  std::vector<FSO*> indexChildren = ChildrenOf(indices);
  ASSERT_EQ(indexChildren.size(), 3u);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(names[i]);
    // The vnode ID is turned back into the FSO's address. IsValidFSO is asserted before any field
    // is read, so a wrong ID ends the test instead of comparing stray memory.
    FSO* index = reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[i]));
    ASSERT_TRUE(IsValidFSO(index));
    EXPECT_STREQ(index->trueName, names[i]);
    // The global name table, the global type table and the volume's vnode array run in parallel:
    // position i has to mean the same index in all three. Reordering one of them alone fails here.
    EXPECT_STREQ(g_NamesOfStandardIndices[i], names[i]);
    EXPECT_EQ(g_TypesOfStandardIndices[i], types[i]);
    EXPECT_EQ(index->kind, FSO_KIND_INDEX);
    EXPECT_EQ(index->index.indexType, types[i]);
    EXPECT_EQ(index->index.multipleKeywords, 0);
    EXPECT_EQ(index->mode, 0x416Du);
    EXPECT_EQ(index->mainParent, indices);
    EXPECT_EQ(index->semaphoreID, -1);
  }
  EXPECT_TRUE(IsValidFSO(reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[0]))));
}

TEST_F(Mount, RecordAndTextsComeFromTheVolumesOwnPool) {
  // The volume record, its argument area and every object lie in the pool.
  EXPECT_EQ(volume->extraSpace, reinterpret_cast<char*>(volume + 1));
  // A lower bound, since the pool also holds the FSOs with their names and trees. The record and
  // its argument area are a single stretch, as the check above shows.
  EXPECT_GE(kernel::PoolBytesInUse(volume->poolHandle), sizeof(DiskVolume) + volume->extraSpaceSize);
  // For "/RAM" this is 4 + 1 + 20 = 25 bytes.
  EXPECT_EQ(volume->extraSpaceSize, static_cast<int32_t>(strlen("/RAM") + 1 + 20));
}

TEST(MountStandalone, BannerAndUnmountExitLineAreLogged) {
  kernel::ClearLog();
  komuhost::Volume host;
  ASSERT_EQ(host.Mount("MountDir=/RAM"), B_OK);
  std::vector<std::string> lines = kernel::LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("version"), std::string::npos);
  EXPECT_NE(lines[1].find("built on"), std::string::npos);
  kernel::ClearLog();
  EXPECT_EQ(host.Unmount(), B_OK);
  lines = kernel::LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "KOMU_unmount exited, return code 0.  Goodbye!");
}

TEST(MountStandalone, UnmountGivesBackPoolLiveQuerySemaphoreAndModule) {
  KernelResources before;
  komuhost::Volume host;
  ASSERT_EQ(host.Mount("MountDir=/RAM"), B_OK);
  DiskVolume* volume = static_cast<DiskVolume*>(host.ns());
  EXPECT_EQ(kernel::LivePoolCount(), before.pools + 1);
  EXPECT_EQ(kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME), before.moduleReferences + 1);
  // Both semaphore IDs are copied out while the volume exists. The record lies in the pool that
  // the unmount deletes, so volume must not be read after it.
  sem_id liveQueries = volume->liveQueryListSemaphoreID;
  sem_id rootSemaphore = volume->rootDirectory->semaphoreID;
  ASSERT_EQ(host.Unmount(), B_OK);
  EXPECT_EQ(kernel::LivePoolCount(), before.pools);
  EXPECT_EQ(kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME), before.moduleReferences);
  // Releasing a deleted semaphore answers B_BAD_SEM_ID, which proves the deletion from the ID
  // alone.
  EXPECT_EQ(kernel::release_sem(liveQueries), B_BAD_SEM_ID) << "the live query semaphore is deleted";
  // The root's semaphore goes with write_vnode, once that slot is offered.
  if (fs_entry.write_vnode != nullptr) {
    EXPECT_EQ(kernel::release_sem(rootSemaphore), B_BAD_SEM_ID);
    EXPECT_EQ(kernel::LiveSemaphoreCount(), before.semaphores);
  }
}

// Unmount of a pointer that fails the stamp test answers -1 and logs twice.
TEST(MountStandalone, UnmountOfABadVolumePointerIsRefused) {
  // The area gives the fake record memory behind it, where a real volume has its argument area.
  struct {
    DiskVolume volume;
    char area[32];
  } fake;
  memset(&fake, 0, sizeof fake);
  fake.volume.nsid = 77;
  fake.volume.magic = 12345;  // wrong stamp
  // A wrong stamp and a null pointer have to end in the same way, so both go through the same
  // checks.
  for (DiskVolume* pointer : {&fake.volume, static_cast<DiskVolume*>(nullptr)}) {
    kernel::ClearLog();
    EXPECT_EQ(KOMU_unmount(pointer), -1);
    char expected[160];
    snprintf(expected, sizeof expected,
             "KOMU_unmount: invalid input disk volume pointer $%X, don't know what to unmount.", Low32(pointer));
    // The whole log is compared, so a third line would fail the test just as a missing one would.
    EXPECT_EQ(kernel::LogLines(),
              (std::vector<std::string>{expected, "KOMU_unmount exited, return code -1.  Goodbye!"}));
  }
}

TEST(MountStandalone, UnmountedVolumeFailsTheStampTest) {
  // The stamp is spoiled before the pool goes; a copy of the record shows it.
  komuhost::Volume host;
  ASSERT_EQ(host.Mount("MountDir=/RAM"), B_OK);
  DiskVolume* volume = static_cast<DiskVolume*>(host.ns());
  // The stamp and the nsid are saved now because the record goes away with its pool. The copy is
  // then built from them with the stamp moved by 1234567, and no freed memory is read.
  uint32_t magicBefore = volume->magic;
  nspace_id nsid = volume->nsid;
  ASSERT_EQ(host.Unmount(), B_OK);
  DiskVolume copy{};
  copy.nsid = nsid;
  copy.magic = magicBefore + 1234567;
  EXPECT_FALSE(IsValidVolume(&copy));
}

// Every kernel fault and every pool allocation of a mount, one after the
// other: each failure gives its status and message, and gives back the pool,
// the semaphores and the module reference.
TEST(MountFailures, KernelFaultsGiveBackEverything) {
  // The injectors are plain function pointers, so their lambdas can't capture. A failing
  // get_module or new_vnode has its own code passed on by the mount. Failures of the pool and the
  // semaphores are answered with B_ERROR, and for the semaphores the kernel's code appears in the
  // message: B_NO_MORE_SEMS prints as -2147479551, B_BAD_VALUE as -2147483643.
  struct Case {
    const char* name;
    void (*inject)();
    status_t expected;
    const char* message;
  } cases[] = {
      {"get_module", [] { kernel::FailNextGetModule(B_NAME_NOT_FOUND); }, B_NAME_NOT_FOUND,
       "KOMU_mount: unable to get the area malloc module."},
      {"create_pool", [] { kernel::FailNextCreatePool(); }, B_ERROR,
       "KOMU_mount: unable to allocate main memory pool."},
      {"create_sem", [] { kernel::FailNextCreateSem(B_NO_MORE_SEMS); }, B_ERROR,
       "KOMU_mount: Unable to create access semaphore for live query list, error code -2147479551!"},
      {"set_sem_owner", [] { kernel::FailNextSetSemOwner(B_BAD_VALUE); }, B_ERROR,
       "KOMU_mount Unable to kernelize ownership of live query list semaphore, error code -2147483643!"},
      {"create_sem of the rename and delete semaphore", [] { kernel::FailSemaphoreCreation(2); }, B_ERROR,
       "KOMU_mount: Unable to create the rename and delete semaphore, error code -2147479551!"},
      {"new_vnode", [] { kernel::FailNextNewVnode(B_NO_MEMORY); }, B_NO_MEMORY,
       "KOMU_mount: new_vnode failed for root directory, the OS doesn't want to know about us."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read afresh for each case and before the fault is armed, so that a leak in one case doesn't
    // show up again as a failure of the next.
    KernelResources before;
    kernel::ClearLog();
    c.inject();
    komuhost::Volume host;
    EXPECT_EQ(host.Mount("MountDir=/RAM"), c.expected);
    EXPECT_FALSE(host.mounted());
    std::vector<std::string> lines = kernel::LogLines();
    // Searched for in the whole log, because the banner comes before the failure and cleanup may
    // log after it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << c.message;
    ExpectSameResources(before, c.name);
  }
}

// Every allocation and every semaphore creation of a mount fails in turn.
TEST(MountFailures, EveryPoolAllocationAndSemaphoreFailureGivesBackEverything) {
  KernelResources before;
  komuhost::Volume host;
  FaultRuns runs;  // the pool and the nsid come with the mount: KernelResources stands for them
  // Renews the reading ahead of each run. The hooks hold before by reference, so afterError and
  // afterSuccess compare with the reading of their own run.
  runs.prepare = [&] { before = KernelResources(); };
  // A tab separates the two parameters. Naming a dump file and a parent directory makes the mount
  // store more texts than the plain "/RAM" does.
  runs.operation = [&] { return host.Mount("MountDir=/boot/home/RAM\tDumpFilePath=/tmp/x"); };
  runs.afterError = [&](const Fault& fault) {
    EXPECT_FALSE(host.mounted());
    bool reported = false;
    for (const std::string& line : kernel::LogLines()) {
      // The rfind call with position 0 tests for a prefix. The banner lines are left out by their
      // wording, as otherwise they could pass for the report of a failure.
      if (line.rfind("KOMU_mount: ", 0) == 0 && line.find("version") == std::string::npos &&
          line.find("built on") == std::string::npos)
        reported = true;
    }
    EXPECT_TRUE(reported) << "a failed mount says why";
    ExpectSameResources(before, Describe(fault));
  };
  runs.afterSuccess = [&](const Fault*) {
    // The volume has to be unmounted here, or the next run would try to mount a host that is still
    // in use.
    EXPECT_EQ(host.Unmount(), B_OK);
    ExpectSameResources(before, "after the unmount");
  };
  FaultTally tally = runs.Run();
  // Volume record, root (record, name, tree), .Indices (3) and three indices (3 each).
  EXPECT_GE(tally.errors[kAllocationFault], 13);
  // The live query list's lock and the root's.
  EXPECT_GE(tally.errors[kSemaphoreFault], 2);
}

TEST(MountFailures, MissingParameterBlockIsRefused) {
  kernel::ClearLog();
  void* ns = nullptr;
  vnode_id root = 0;
  // KOMU_mount is called directly to get a null parameter block through. The refusal must leave
  // the caller's ns untouched, which is why it starts as null.
  EXPECT_EQ(KOMU_mount(5, nullptr, 0, nullptr, 0, &ns, &root), B_BAD_VALUE);
  EXPECT_EQ(kernel::LogLines().back(), "KOMU_mount: Parameter string is NULL, need some parameters!");
  EXPECT_EQ(ns, nullptr);
}

TEST(MountFailures, ShortLengthOnlyWarns) {
  const nspace_id nsid = 4242;
  // Calling KOMU_mount without the host means that the namespace has to be attached by hand first,
  // and detached at the end.
  kernel::AttachVolume(nsid, &fs_entry);
  kernel::ClearLog();
  char text[] = "MountDir=/RAM";
  void* ns = nullptr;
  vnode_id root = 0;
  // strlen gives 13, one less than the 14 bytes that the text takes with its NUL. The mount warns
  // about it and still succeeds.
  ASSERT_EQ(KOMU_mount(nsid, nullptr, 0, text, strlen(text), &ns, &root), B_OK);
  std::vector<std::string> lines = kernel::LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "KOMU_mount: Just a warning - parameter size of 13 provided by the caller is to small to hold a "
                      "string of length 13 (plus one for the NUL string end byte)."),
            lines.end());
  // The root is let go and the volume flushed before the unmount, because the FSOs lie in the pool
  // that the unmount deletes.
  kernel::put_vnode(nsid, root);
  kernel::FlushVolume(nsid);
  EXPECT_EQ(KOMU_unmount(ns), 0);
  kernel::DetachVolume(nsid);
}

TEST(MountStandalone, InitializeEntersTheDebuggerAndFails) {
  kernel::ClearLog();
  EXPECT_EQ(KOMU_initialize("/dev/null", nullptr, 0), -1);
  bool seen = false;
  for (const std::string& line : kernel::LogLines()) {
    // Both texts have to stand in the same log line; two lines with one text each would not count.
    if (line.find("KOMU_initialize: How did you get to this secret function?") != std::string::npos &&
        line.find("Use the \"cont\" command to get out of the kernel debugger.") != std::string::npos)
      seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(MountStandalone, EntryTableOffersMountUnmountInitializeAndVersion2) {
  EXPECT_EQ(api_version, 2);
  EXPECT_EQ(fs_entry.mount, &KOMU_mount);
  EXPECT_EQ(fs_entry.unmount, &KOMU_unmount);
  EXPECT_EQ(fs_entry.initialize, &KOMU_initialize);
  // The nine slots that are never offered.
  op_unused unused[] = {fs_entry.secure_vnode, fs_entry.readv, fs_entry.writev,  fs_entry.setflags,
                        fs_entry.fsync,        fs_entry.sync,  fs_entry.select,  fs_entry.deselect,
                        fs_entry.rename_index};
  for (op_unused slot : unused) EXPECT_EQ(slot, nullptr);
}

}  // namespace
