// Mounting and unmounting a volume (see VolumeOperations.h).
//
// Mount order: parse (sizing pass), module, pool, volume record, parse
// (filling pass), live query semaphore, root (activated, new_vnode),
// ".Indices", the standard indices. A failure gives back what was taken in
// reverse order; deleting the pool releases the volume record and every
// object made so far at once.
#include <cstring>

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"
#include "volume/MountParameters.h"
#include "volume/UnmountDump.h"
#include "volume/VolumeOperations.h"

bool g_UseVirtualMemory = true;
const char* const g_NamesOfStandardIndices[NUMBER_OF_STANDARD_INDICES] = {"name", "size", "last_modified"};
const uint32_t g_TypesOfStandardIndices[NUMBER_OF_STANDARD_INDICES] = {B_STRING_TYPE, B_UINT64_TYPE,
                                                                      B_INT64_TYPE};
const char g_IndicesDirectoryName[] = ".Indices";

namespace {

const char kDriverSymbolsName[] = "KOMUv0";
const char kLiveQueryListSemaphoreName[] = "KOMU Live Query List";
const char kRenameSemaphoreName[] = "KOMU Rename And Delete";
const char kDefaultCompressionMethod[] = "None";
constexpr int32_t kDefaultZlibCompressionLevel = 6;
constexpr int32_t kInitialPoolSize = 1048576;
constexpr int32_t kLiveQueryListUnits = 1000;
constexpr uint32_t kRootPermissions = 0x1FF;      // rwxrwxrwx
constexpr uint32_t kIndicesPermissions = 0x16D;   // r-xr-xr-x
// Added to the stamp at unmount so that stale pointers fail the validity test.
constexpr uint32_t kUnmountStampChange = 1234567;

// What the mount has taken so far, given back by Fail in reverse order.
struct MountProgress {
  area_malloc_module_info* module = nullptr;
  void* pool = nullptr;
  DiskVolume* volume = nullptr;
  sem_id liveQuerySemaphore = -1;
  sem_id renameSemaphore = -1;
  FSO* activatedRoot = nullptr;
};

int Fail(MountProgress& progress, int status) {
  // The root's access semaphore goes too, so that a failed mount leaves no
  // semaphore behind (its record vanishes with the pool just below).
  if (progress.activatedRoot != nullptr) DeactivateFSO(progress.activatedRoot);
  if (progress.renameSemaphore >= 0) kernel::delete_sem(progress.renameSemaphore);
  if (progress.liveQuerySemaphore >= 0) kernel::delete_sem(progress.liveQuerySemaphore);
  if (progress.pool != nullptr) progress.module->delete_pool(progress.pool);
  if (progress.module != nullptr) kernel::put_module(AREA_MALLOC_MODULE_NAME);
  return status;
}

void LogBanner() {
  kernel::dprintf("KOMU: komufs in-memory file system with attributes, indices and queries, version 1.0.\n");
  kernel::dprintf("KOMU: built on " __DATE__ " at " __TIME__ ".\n");
}

// Checks the MountDir text and cuts it at its last '/': the part before stays
// as mountParentPath, the part after is the volume name.
int SplitMountDirectory(DiskVolume* volume, const char** volumeName) {
  if (volume->mountParentPath == nullptr) {
    kernel::dprintf(
        "KOMU_mount: Need the mount point directory, use MountDir=/blah in the mount() arguments, tab separated "
        "from other arguments in the parameter string.\n");
    return B_BAD_VALUE;
  }
  char* mountDirectory = volume->mountParentPath;
  size_t length = strlen(mountDirectory);
  if (length > MAX_MOUNT_DIRECTORY_LENGTH || length == 0 || mountDirectory[0] != '/' ||
      mountDirectory[length - 1] == '/') {
    kernel::dprintf(
        "KOMU_mount: \"MountDir\" parameter should be a string with an absolute path (leading slash, no trailing "
        "slash).\n");
    return B_BAD_VALUE;
  }
  char* lastSlash = strrchr(mountDirectory, '/');
  *lastSlash = '\0';
  *volumeName = lastSlash + 1;
  volume->mountParentPathLength = static_cast<int32_t>(lastSlash - mountDirectory);
  return B_OK;
}

int MakeStandardContents(DiskVolume* volume, const char* volumeName, MountProgress& progress) {
  FSO* root = AllocateDirectoryFSO(volume, volumeName);
  if (root == nullptr) {
    kernel::dprintf("KOMU_mount: unable to create root directory.\n");
    return B_ERROR;
  }
  volume->rootDirectory = root;
  volume->rootVnid = VnodeIDOf(root);
  root->mode |= kRootPermissions;

  status_t status = ActivateFSO(root);
  if (status < 0) {
    kernel::dprintf("KOMU_mount: ActivateFSO failed for root directory, error code %d.\n", status);
    return status;
  }
  progress.activatedRoot = root;
  status = kernel::new_vnode(volume->nsid, volume->rootVnid, root);
  if (status < 0) {
    kernel::dprintf("KOMU_mount: new_vnode failed for root directory, the OS doesn't want to know about us.\n");
    return status;
  }

  FSO* indices = AllocateDirectoryFSO(volume, g_IndicesDirectoryName);
  if (indices == nullptr) {
    kernel::dprintf("KOMU_mount: Unable to create indices (%s) directory.\n", g_IndicesDirectoryName);
    return B_ERROR;
  }
  indices->mode |= kIndicesPermissions;
  indices->lockRank = LOCK_RANK_INDICES_DIRECTORY;  // locked after any object, before any index
  volume->indicesDirectory = indices;
  status = AddFreshFSOToDirectory(volume, indices, root);
  if (status < 0) {
    kernel::dprintf("KOMU_mount: Failed to add indices directory to root directory, code %d.\n", status);
    return status;
  }

  // Not activated: the kernel loads the indices directory and the indices on demand.
  for (int i = 0; i < NUMBER_OF_STANDARD_INDICES; i++) {
    FSO* index = AllocateIndexFSO(volume, g_NamesOfStandardIndices[i], g_TypesOfStandardIndices[i], false);
    if (index == nullptr) {
      kernel::dprintf("KOMU_mount: Unable to create index \"%s\".\n", g_NamesOfStandardIndices[i]);
      return B_NO_MEMORY;
    }
    index->mode |= kIndicesPermissions;
    status = AddFreshFSOToDirectory(volume, index, indices);
    if (status < 0) {
      kernel::dprintf("KOMU_mount: Failed to add index \"%s\" to indices directory, code %d.\n",
                      g_NamesOfStandardIndices[i], status);
      return status;
    }
    volume->standardIndexVnids[i] = VnodeIDOf(index);
  }
  return B_OK;
}

}  // namespace

int KOMU_mount(nspace_id nsid, const char* /*device*/, uint32_t flags, void* parameters, size_t length, void** ns,
               vnode_id* rootVnid) {
  LogBanner();
  int symbolsStatus = kernel::load_driver_symbols(kDriverSymbolsName);
  if (symbolsStatus != 0) kernel::dprintf("KOMU loading driver symbols returned %d.\n", symbolsStatus);

  if (parameters == nullptr) {
    kernel::dprintf("KOMU_mount: Parameter string is NULL, need some parameters!\n");
    return B_BAD_VALUE;
  }
  if (ns == nullptr || rootVnid == nullptr) {
    kernel::dprintf("KOMU_mount: Bug!  No place to store the volume and its root.\n");
    return B_BAD_VALUE;
  }
  const char* text = static_cast<const char*>(parameters);
  size_t textLength = strlen(text);
  if (length <= textLength) {
    kernel::dprintf(
        "KOMU_mount: Just a warning - parameter size of %d provided by the caller is to small to hold a string of "
        "length %d (plus one for the NUL string end byte).\n",
        static_cast<int>(length), static_cast<int>(textLength));
  }

  int32_t extraSpaceSize = ParseMountCommandArguments(nullptr, text);
  if (extraSpaceSize < 0) {
    kernel::dprintf("KOMU_mount: Unable to parse arguments string, code %d.\n", extraSpaceSize);
    return extraSpaceSize;
  }

  MountProgress progress;
  module_info* moduleInfo = nullptr;
  status_t status = kernel::get_module(AREA_MALLOC_MODULE_NAME, &moduleInfo);
  if (status < 0 || moduleInfo == nullptr) {
    kernel::dprintf("KOMU_mount: unable to get the area malloc module.\n");
    if (status >= 0) {  // no table despite success: give the reference back
      kernel::put_module(AREA_MALLOC_MODULE_NAME);
      status = B_ERROR;
    }
    return status;
  }
  progress.module = reinterpret_cast<area_malloc_module_info*>(moduleInfo);

  progress.pool = progress.module->create_pool(B_ANY_KERNEL_ADDRESS, kInitialPoolSize,
                                               g_UseVirtualMemory ? B_NO_LOCK : B_FULL_LOCK, B_READ_WRITE_AREA);
  if (progress.pool == nullptr) {
    kernel::dprintf("KOMU_mount: unable to allocate main memory pool.\n");
    return Fail(progress, B_ERROR);
  }

  size_t volumeSize = sizeof(DiskVolume) + static_cast<size_t>(extraSpaceSize);
  // Messages show the volume's address in 32 bits; an identity block holds
  // up to 64 KiB, which only absurdly long parameter texts pass.
  DiskVolume* volume = static_cast<DiskVolume*>(volumeSize <= kLargestIdentityRecord
                                                    ? progress.module->identity_malloc(progress.pool, volumeSize)
                                                    : progress.module->malloc(progress.pool, volumeSize));
  if (volume == nullptr) {
    kernel::dprintf("KOMU_mount: unable to allocate %d bytes for the disk volume structure.\n",
                    static_cast<int>(volumeSize));
    return Fail(progress, B_ERROR);
  }
  memset(volume, 0, volumeSize);
  progress.volume = volume;
  volume->nsid = nsid;
  volume->magic = static_cast<uint32_t>(nsid) ^ DISK_VOLUME_MAGIC;
  volume->readOnly = (flags & 1) ? 1 : 0;
  volume->poolHandle = progress.pool;
  volume->poolDelete = progress.module->delete_pool;
  volume->poolAllocate = progress.module->malloc;
  volume->poolAllocateIdentity = progress.module->identity_malloc;
  volume->poolFree = progress.module->free;
  volume->liveQueryListSemaphoreID = -1;
  volume->renameSemaphoreID = -1;
  volume->maxTotalFileSize = DEFAULT_MAX_TOTAL_FILE_SIZE;
  volume->extraSpaceSize = extraSpaceSize;
  volume->extraSpace = reinterpret_cast<char*>(volume + 1);
  volume->dumpCompressionMethod = kDefaultCompressionMethod;
  volume->dumpZlibCompressionLevel = kDefaultZlibCompressionLevel;

  int32_t filledSize = ParseMountCommandArguments(volume, text);
  if (filledSize < 0) {
    kernel::dprintf(
        "KOMU_mount: Unable to copy command line arguments into the internal data structures, code %d.\n",
        filledSize);
    return Fail(progress, filledSize);
  }
  if (filledSize != extraSpaceSize) {
    kernel::dprintf(
        "KOMU_mount: Bug!  Second pass of parameter parsing returned a different extra space size, got %d, was "
        "expecting %d.\n",
        filledSize, extraSpaceSize);
    return Fail(progress, B_ERROR);
  }

  const char* volumeName = nullptr;
  status = SplitMountDirectory(volume, &volumeName);
  if (status < 0) return Fail(progress, status);

  sem_id semaphore = kernel::create_sem(kLiveQueryListUnits, kLiveQueryListSemaphoreName);
  if (semaphore < 0) {
    kernel::dprintf("KOMU_mount: Unable to create access semaphore for live query list, error code %d!\n", semaphore);
    return Fail(progress, B_ERROR);
  }
  progress.liveQuerySemaphore = semaphore;
  volume->liveQueryListSemaphoreID = semaphore;
  status = kernel::set_sem_owner(semaphore, B_SYSTEM_TEAM);
  if (status < 0) {
    kernel::dprintf("KOMU_mount Unable to kernelize ownership of live query list semaphore, error code %d!\n",
                    status);
    return Fail(progress, B_ERROR);
  }
  // Rename and delete attempts read-lock and then convert: two at once that
  // share an object would each wait for the other's read unit until their
  // write locks time out (tens of seconds). One attempt at a time avoids that.
  semaphore = kernel::create_sem(1, kRenameSemaphoreName);
  if (semaphore < 0) {
    kernel::dprintf("KOMU_mount: Unable to create the rename and delete semaphore, error code %d!\n", semaphore);
    return Fail(progress, B_ERROR);
  }
  progress.renameSemaphore = semaphore;
  volume->renameSemaphoreID = semaphore;

  status = MakeStandardContents(volume, volumeName, progress);
  if (status < 0) return Fail(progress, status);

  *ns = volume;
  *rootVnid = volume->rootVnid;
  return B_OK;
}

int KOMU_unmount(void* ns) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  int result = B_OK;
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_unmount: invalid input disk volume pointer $%X, don't know what to unmount.\n",
                    Low32(volume));
    result = B_ERROR;
  } else {
    // The dump (when DumpFilePath was given) is written while the volume is
    // still whole; its failures are reported and do not change our result.
    kDumpAtUnmount(volume);
    if (volume->liveQueryListSemaphoreID >= 0) {
      kernel::delete_sem(volume->liveQueryListSemaphoreID);
      volume->liveQueryListSemaphoreID = -1;
    }
    if (volume->renameSemaphoreID >= 0) {
      kernel::delete_sem(volume->renameSemaphoreID);
      volume->renameSemaphoreID = -1;
    }
    volume->magic += kUnmountStampChange;
    // The volume record lives in the pool: nothing of it may be read after this.
    PoolDeleteFunction poolDelete = volume->poolDelete;
    poolDelete(volume->poolHandle);
    kernel::put_module(AREA_MALLOC_MODULE_NAME);
  }
  kernel::dprintf("KOMU_unmount exited, return code %d.  Goodbye!\n", result);
  return result;
}

int KOMU_initialize(const char* /*device*/, void* /*parameters*/, size_t /*length*/) {
  kernel::kernel_debugger(
      "\nKOMU_initialize: How did you get to this secret function?\n"
      "Please report how this happened by mail to komufs-bugs@example.org.\n"
      "Use the \"cont\" command to get out of the kernel debugger.");
  return B_ERROR;
}
