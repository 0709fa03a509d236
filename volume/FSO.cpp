// The life of a file system object: allocation by kind, activation (the
// access semaphore), deallocation, attributes release and the size users see.
#include "volume/FSO.h"

#include <cstddef>
#include <cstring>

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/Locks.h"
#include "volume/VolumeLimits.h"
#include "volume/VolumeOperations.h"

namespace {

// The type bits that allocation puts into `mode`, by kind.
const uint32_t kTypeBitsOfKind[] = {
    S_IFREG_BITS,  // file
    S_IFDIR_BITS,  // directory
    S_IFLNK_BITS,  // symbolic link
    S_IFLNK_BITS,  // QELT link
    S_IFDIR_BITS,  // index
};

bool IsKnownKind(int32_t kind) { return kind >= FSO_KIND_FILE && kind <= FSO_KIND_INDEX; }

// Every record starts with the common header; the extension follows it.
constexpr size_t kHeaderSize = offsetof(FSO, file);

// Allocates a record of the kind's size and initialises its header; the
// record takes one of the volume's object slots first. `routine` is the
// start of the caller's messages ("AllocateFileFSO while"). On failure prints
// the caller's message, leaves nothing allocated or taken and sets *failure
// (may be nullptr): B_DEVICE_FULL when the object limit is reached,
// B_NO_MEMORY otherwise.
FSO* AllocateRecordWithHeader(DiskVolume* volume, int32_t kind, const char* name, const char* routine,
                              status_t* failure) {
  const char* shownName = name != nullptr ? name : "NULL-Name";
  if (failure != nullptr) *failure = B_NO_MEMORY;
  FSO* fso = nullptr;
  bool slotTaken = false;
  if (volume != nullptr && name != nullptr) {
    if (!TakeObjectSlot(volume)) {
      const int64_t limit = MaxObjectCountOf(volume);
      if (limit != 0 && ObjectCountOf(volume) >= limit) {
        kernel::dprintf("KOMU:%s doing \"%s\", the volume's limit of %lld objects is reached!\n", routine, shownName,
                        static_cast<long long>(limit));
      } else {
        kernel::dprintf("KOMU:%s doing \"%s\", the volume's data limit of %lld bytes leaves no room for an object!\n",
                        routine, shownName, static_cast<long long>(MaxTotalFileSizeOf(volume)));
      }
      if (failure != nullptr) *failure = B_DEVICE_FULL;
      return nullptr;
    }
    slotTaken = true;
    fso = static_cast<FSO*>(volume->poolAllocateIdentity(volume->poolHandle, FSOSizeForKind(kind)));
    if (fso == nullptr) {
      kernel::dprintf("KOMU:%s doing \"%s\", ran out of memory!\n", routine, shownName);
      GiveBackObjectSlot(volume);
      return nullptr;
    }
  }
  if (!InitialiseFSO(volume, fso, kind, name)) {
    kernel::dprintf("KOMU:%s doing \"%s\", unable to initialise the generic file system object!\n", routine,
                    shownName);
    if (fso != nullptr) volume->poolFree(volume->poolHandle, fso);
    if (slotTaken) GiveBackObjectSlot(volume);
    return nullptr;
  }
  return fso;
}

// Undoes AllocateRecordWithHeader for a record whose extension failed.
void ReleaseRecordWithHeader(DiskVolume* volume, FSO* fso) {
  UninitialiseFSO(volume, fso);
  volume->poolFree(volume->poolHandle, fso);
  GiveBackObjectSlot(volume);
}

}  // namespace

AVLDupTree* AllocateVolumeTree(DiskVolume* volume, uint32_t typeCode) {
  return AVLDupAllocTree(typeCode, volume->poolAllocateIdentity, volume->poolFree, volume->poolHandle);
}

namespace {

// Every create, link, rename, size publication and date change of the volume
// changes the standard indices: their key trees are sharded, so that the
// upkeep of different objects runs side by side (avldup/AVLDupTree.h).
bool HasStandardIndexName(const char* name) {
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if (strcmp(name, g_NamesOfStandardIndices[slot]) == 0) return true;
  }
  return false;
}

// Objects one thread makes in a row lie together in the pool: 16 KiB of
// them share a shard of the name and size indices, so that each thread's
// creates mostly meet its own shard's nodes. The last_modified index also
// moves every create's directory, and directories made in a row (a build's
// tree) would all share one shard: there each object finds its own.
constexpr int NEIGHBOURS_STRETCH_BITS = 14;
constexpr int OBJECT_STRETCH_BITS = 7;
constexpr int LAST_MODIFIED_SLOT = 2;  // g_NamesOfStandardIndices: name, size, last_modified

AVLDupTree* AllocateIndexKeyTree(DiskVolume* volume, const char* name, uint32_t typeCode) {
  if (name != nullptr && HasStandardIndexName(name)) {
    bool dates = strcmp(name, g_NamesOfStandardIndices[LAST_MODIFIED_SLOT]) == 0;
    return AVLDupAllocShardedTree(typeCode, volume->poolAllocateIdentity, volume->poolFree, volume->poolHandle,
                                  kernel::yield_cpu, dates ? OBJECT_STRETCH_BITS : NEIGHBOURS_STRETCH_BITS);
  }
  return AllocateVolumeTree(volume, typeCode);
}

}  // namespace

size_t FSOSizeForKind(int32_t kind) {
  switch (kind) {
    case FSO_KIND_FILE: return kHeaderSize + sizeof(FileExtension);
    case FSO_KIND_DIRECTORY: return kHeaderSize + sizeof(DirectoryExtension);
    case FSO_KIND_SYMBOLIC_LINK: return kHeaderSize + sizeof(SymbolicLinkExtension);
    case FSO_KIND_QELT_LINK: return kHeaderSize + sizeof(QELTLinkExtension);
    case FSO_KIND_INDEX: return kHeaderSize + sizeof(IndexExtension);
    default: return 0;
  }
}

bool InitialiseFSO(DiskVolume* volume, FSO* record, int32_t kind, const char* name) {
  if (volume == nullptr || record == nullptr || name == nullptr) {
    kernel::dprintf("KOMU:InitialiseFSO Unexpected NULL arguments!\n");
    return false;
  }
  // The stamp is left out of the plain clearing and written atomically, last
  // with release order: read_vnode may test a reused address from another
  // thread, and whoever sees the stamp must see the whole record too.
  const size_t stampStart = offsetof(FSO, magic);
  const size_t stampEnd = stampStart + sizeof record->magic;
  __atomic_store_n(&record->magic, 0u, __ATOMIC_RELAXED);
  memset(record, 0, stampStart);
  memset(reinterpret_cast<char*>(record) + stampEnd, 0, kHeaderSize - stampEnd);
  record->kind = kind;
  if (!IsKnownKind(kind)) {
    kernel::dprintf("KOMU:InitialiseFSO unknown object type of %d!\n", kind);
    return false;
  }
  record->mode = kTypeBitsOfKind[kind];
  record->lockRank = kind == FSO_KIND_INDEX ? LOCK_RANK_INDEX : LOCK_RANK_OBJECT;
  size_t nameSize = strlen(name) + 1;
  record->trueName = static_cast<char*>(volume->poolAllocate(volume->poolHandle, nameSize));
  if (record->trueName == nullptr) {
    kernel::dprintf("KOMU:InitialiseFSO unable to allocate TrueName!\n");
    return false;
  }
  memcpy(record->trueName, name, nameSize);
  record->uid = kernel::geteuid();
  record->gid = kernel::getegid();
  // One clock reading for all four dates, so a fresh object's dates are equal.
  bigtime_t now = kernel::real_time_clock_usecs();
  record->accessDate = now;
  record->modificationDate = now;
  record->statusChangeDate = now;
  record->creationDate = now;
  record->semaphoreID = -1;
  __atomic_store_n(&record->magic, Low32(record) ^ FSO_MAGIC, __ATOMIC_RELEASE);
  return true;
}

int UninitialiseFSO(DiskVolume* volume, FSO* fso) {
  if (volume == nullptr || fso == nullptr) {
    kernel::dprintf("KOMU:UninitialiseFSO Unexpected NULL arguments!\n");
    return -1;
  }
  int result = 0;
  if (fso->semaphoreID != -1) {
    kernel::dprintf("KOMU:UninitialiseFSO for %s, potential bug, access semaphore #%d exists!\n",
                    FSOAsString(fso), fso->semaphoreID);
    result = -3;
    status_t status = kernel::delete_sem(fso->semaphoreID);
    if (status < 0) {
      kernel::dprintf("KOMU:UninitialiseFSO for %s, failed to delete access semaphore #%d, code %d!\n",
                      FSOAsString(fso), fso->semaphoreID, status);
      result = status;
    }
    fso->semaphoreID = -1;
  }
  DeallocateAllAttributes(volume, fso);
  // The array is ours; its links have been told by whoever removed us.
  if (fso->extraParents != nullptr) {
    volume->poolFree(volume->poolHandle, fso->extraParents);
    fso->extraParents = nullptr;
  }
  if (fso->trueName == nullptr) {
    kernel::dprintf("KOMU:UninitialiseFSO for %s, potential bug, True Name is NULL!\n", FSOAsString(fso));
    result = -2;
  } else {
    volume->poolFree(volume->poolHandle, fso->trueName);
    fso->trueName = nullptr;
  }
  // From now on the record fails the stamp test.
  __atomic_store_n(&fso->magic, __atomic_load_n(&fso->magic, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
  return result;
}

FSO* AllocateDirectoryFSO(DiskVolume* volume, const char* name, status_t* failure) {
  FSO* fso = AllocateRecordWithHeader(volume, FSO_KIND_DIRECTORY, name, "AllocateDirectoryFSO while", failure);
  if (fso == nullptr) return nullptr;
  fso->directory.entries =
      AllocateVolumeTree(volume, B_STRING_TYPE);
  fso->directory.subdirectoryCount = 0;
  if (fso->directory.entries == nullptr) {
    kernel::dprintf("KOMU:AllocateDirectoryFSO while doing \"%s\", unable to create a new AVL tree!\n", name);
    ReleaseRecordWithHeader(volume, fso);
    return nullptr;
  }
  return fso;
}

FSO* AllocateFileFSO(DiskVolume* volume, const char* name, status_t* failure) {
  FSO* fso = AllocateRecordWithHeader(volume, FSO_KIND_FILE, name, "AllocateFileFSO while", failure);
  if (fso == nullptr) return nullptr;
  FileExtension& file = fso->file;
  file.dataSize = 0;
  file.publishedSize = 0;
  file.allocatedSize = 0;
  file.deviceNumber = 0;
  file.heldSize = 0;
  file.keepsMemoryPastEnd = 0;
  file.singleBlock = nullptr;
  file.blockCollection = nullptr;
  file.lastSizeNotifyTime = kernel::system_time();
  file.sizeChangePending = 0;
  file.accessDatePending = 0;
  file.contentsChangePending = 0;
  return fso;
}

FSO* AllocateSymbolicLinkFSO(DiskVolume* volume, const char* name, const char* linkText, status_t* failure) {
  if (failure != nullptr) *failure = B_NO_MEMORY;
  if (linkText == nullptr) {
    kernel::dprintf("KOMU:AllocateSymbolicLinkFSO NULL string for symbolic name!\n");
    return nullptr;
  }
  FSO* fso = AllocateRecordWithHeader(volume, FSO_KIND_SYMBOLIC_LINK, name, "AllocateSymbolicLinkFSO while", failure);
  if (fso == nullptr) return nullptr;
  size_t textSize = strlen(linkText) + 1;
  fso->symlink.linkPath = static_cast<char*>(volume->poolAllocate(volume->poolHandle, textSize));
  if (fso->symlink.linkPath == nullptr) {
    kernel::dprintf(
        "KOMU:AllocateSymbolicLinkFSO while doing \"%s\", unable to allocate space for symbolic path \"%s\"!\n",
        name, linkText);
    ReleaseRecordWithHeader(volume, fso);
    return nullptr;
  }
  memcpy(fso->symlink.linkPath, linkText, textSize);
  return fso;
}

FSO* AllocateQELTLinkFSO(DiskVolume* volume, const char* name, FSO* target, status_t* failure) {
  if (failure != nullptr) *failure = B_NO_MEMORY;
  if (!IsValidFSO(target)) {
    kernel::dprintf("KOMU:AllocateQELTLinkFSO while making \"%s\", found out that target %s is invalid.\n",
                    name != nullptr ? name : "NULL-Name", FSOAsString(target));
    return nullptr;
  }
  FSO* fso = AllocateRecordWithHeader(volume, FSO_KIND_QELT_LINK, name, "AllocateQELTLinkFSO while", failure);
  if (fso == nullptr) return nullptr;
  fso->qelt.target = target;  // the creator lists the link in the target's extraParents
  return fso;
}

FSO* AllocateIndexFSO(DiskVolume* volume, const char* name, uint32_t typeCode, bool multipleKeywords,
                      status_t* failure) {
  if (failure != nullptr) *failure = B_NO_MEMORY;
  int elementSize = AVLDupGetThingTypeSize(typeCode);
  if (elementSize < 0) {
    kernel::dprintf("KOMU:AllocateIndexFSO: Type code of %s isn't a recognized data type.  Can't make index \"%s\".\n",
                    TypeCodeAsString(typeCode), name != nullptr ? name : "NULL-Name");
    return nullptr;
  }
  FSO* fso = AllocateRecordWithHeader(volume, FSO_KIND_INDEX, name, "AllocateIndexFSO: While", failure);
  if (fso == nullptr) return nullptr;
  IndexExtension& index = fso->index;
  index.indexType = typeCode;
  index.elementSize = elementSize;
  index.multipleKeywords = multipleKeywords ? 1 : 0;
  index.keyTree = AllocateIndexKeyTree(volume, name, typeCode);
  if (index.keyTree == nullptr) {
    kernel::dprintf("KOMU:AllocateIndexFSO: While doing \"%s\", unable to create a new AVL tree!\n", name);
    ReleaseRecordWithHeader(volume, fso);
    return nullptr;
  }
  return fso;
}

namespace {

// Releases what a valid record owns by kind, then uninitialises it.
int ReleaseContents(DiskVolume* volume, FSO* fso) {
  int result = 0;
  switch (fso->kind) {
    case FSO_KIND_FILE:
      kFSOContentsRelease[FSO_KIND_FILE](volume, fso);  // also gives dataSize back to the volume's total
      break;
    case FSO_KIND_DIRECTORY:
      // The children are not ours; whoever deletes a directory has emptied it.
      AVLDupFreeTree(fso->directory.entries);
      fso->directory.entries = nullptr;
      break;
    case FSO_KIND_SYMBOLIC_LINK:
      if (fso->symlink.linkPath != nullptr) volume->poolFree(volume->poolHandle, fso->symlink.linkPath);
      fso->symlink.linkPath = nullptr;
      break;
    case FSO_KIND_QELT_LINK:
      fso->qelt.target = nullptr;  // not owned
      break;
    case FSO_KIND_INDEX:
      AVLDupFreeTree(fso->index.keyTree);
      fso->index.keyTree = nullptr;
      break;
    default:
      kernel::dprintf("KOMU:DeallocateAnyFSO %s has an unknown object type of %d!\n", FSOAsString(fso),
                      fso->kind);
      result = -1;
      break;
  }
  int status = UninitialiseFSO(volume, fso);
  if (status < 0) result = status;
  return result;
}

}  // namespace

int DeallocateAnyFSO(DiskVolume* volume, FSO* fso) {
  if (volume == nullptr || !IsValidFSO(fso)) {
    // Refused rather than freed twice: a record that fails the stamp test has
    // been uninitialised already, and its memory may belong to someone else.
    kernel::dprintf("KOMU:DeallocateAnyFSO Bug!  Asked to deallocate %s, which isn't a valid object.\n",
                    FSOAsString(fso));
    return -1;
  }
  // Unlocked readers (FSO.h) may still be reading the record, its name, its
  // link text or its extra parents, found through a field that has since been
  // unpublished (a parent, a link's target, an array of links): they are done
  // before any of it is freed.
  kernel::WaitForUnlockedReaders();
  int result = ReleaseContents(volume, fso);
  volume->poolFree(volume->poolHandle, fso);
  GiveBackObjectSlot(volume);
  return result;
}

int ReleaseFSOContentsKeepingRecord(DiskVolume* volume, FSO* fso) {
  if (volume == nullptr || !IsValidFSO(fso)) {
    kernel::dprintf("KOMU:ReleaseFSOContentsKeepingRecord Bug!  Asked to release %s, which isn't a valid object.\n",
                    FSOAsString(fso));
    return -1;
  }
  kernel::WaitForUnlockedReaders();  // as DeallocateAnyFSO
  return ReleaseContents(volume, fso);
}

status_t ActivateFSO(FSO* fso) {
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU:ActivateFSO Bug!  Can't activate %s.\n", FSOAsString(fso));
    return B_BAD_VALUE;
  }
  if (fso->semaphoreID != -1) {
    kernel::dprintf(
        "KOMU:ActivateFSO Potential Bug!  File system object %s is already active, the semaphore #%d already exists!\n",
        FSOAsString(fso), fso->semaphoreID);
    return B_OK;
  }
  sem_id semaphore = kernel::create_sem(1000, fso->trueName);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ActivateFSO Unable to create access semaphore for %s, error code %d!\n",
                    FSOAsString(fso), semaphore);
    return semaphore;
  }
  fso->semaphoreID = semaphore;
  status_t status = kernel::set_sem_owner(semaphore, B_SYSTEM_TEAM);
  if (status < 0) {
    kernel::dprintf("KOMU:ActivateFSO Unable to kernelize ownership of semaphore for %s, error code %d!\n",
                    FSOAsString(fso), status);
    kernel::delete_sem(semaphore);
    fso->semaphoreID = -1;
    return status;
  }
  return B_OK;
}

status_t DeactivateFSO(FSO* fso) {
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU:DeactivateFSO Bug!  Can't deactivate %s.\n", FSOAsString(fso));
    return B_BAD_VALUE;
  }
  if (fso->semaphoreID < 0) {
    kernel::dprintf(
        "KOMU:DeactivateFSO Potential Bug!  File system object %s is already inactive, semaphore #%d (should be -1).\n",
        FSOAsString(fso), fso->semaphoreID);
    return B_OK;
  }
  sem_id semaphore = fso->semaphoreID;
  status_t status = kernel::delete_sem(semaphore);
  fso->semaphoreID = -1;
  if (status < 0) {
    kernel::dprintf(
        "KOMU:DeactivateFSO Unable to delete access semaphore for file system object %s, error code %d!\n",
        FSOAsString(fso), status);
    return status;
  }
  return B_OK;
}

// The attribute record's layout belongs to the attribute code; an attribute
// is one pool allocation, so releasing it is a single poolFree. Its value's
// size is the record's first word (attrindex/AttributeRecord.h asserts it):
// with the name it is what the attribute holds against the data limit.
bool DeallocateOneAttribute(ThingRecord* key, uintptr_t* value, void* volume) {
  DiskVolume* diskVolume = static_cast<DiskVolume*>(volume);
  if (value != nullptr && *value != 0) {
    void* record = reinterpret_cast<void*>(*value);
    uint32_t valueSize = 0;
    memcpy(&valueSize, record, sizeof(valueSize));
    const char* name = key != nullptr ? AVLDupThingText(key) : nullptr;
    GiveBackTotalFileSize(diskVolume, AttributeChargeBytes(name != nullptr ? strlen(name) : 0, valueSize));
    diskVolume->poolFree(diskVolume->poolHandle, record);
    *value = 0;
  }
  return true;
}

void DeallocateAllAttributes(DiskVolume* volume, FSO* fso) {
  if (volume == nullptr || fso == nullptr || fso->attributes == nullptr) return;
  AVLDupIterate(fso->attributes, true, nullptr, 0, 0, true, nullptr, 0, 0, true, DeallocateOneAttribute,
                volume);
  AVLDupFreeTree(fso->attributes);
  fso->attributes = nullptr;
}

uint64_t GetUserFileSize(void* node) {
  uintptr_t viewCode = ViewCodeOf(node);
  if (viewCode == VIEW_FAKE_SYMBOLIC_LINK) return 2;
  FSO* fso = static_cast<FSO*>(node);
  if (viewCode == VIEW_OBJECT && IsValidFSO(fso)) {
    switch (fso->kind) {
      case FSO_KIND_QELT_LINK: return 1;
      case FSO_KIND_SYMBOLIC_LINK: return 0;
      case FSO_KIND_DIRECTORY: return static_cast<uint64_t>(AVLDupGetTreeCount(fso->directory.entries));
      case FSO_KIND_INDEX: return static_cast<uint64_t>(AVLDupGetTreeCount(fso->index.keyTree));
      case FSO_KIND_FILE: return fso->file.publishedSize;
      default: break;
    }
  }
  kernel::dprintf("KOMU:GetUserFileSize: Bug!  Don't know how to find the size of %s.  Using zero.\n",
                  FSOAsString(node));
  return 0;
}
