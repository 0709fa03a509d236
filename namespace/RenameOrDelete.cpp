// One attempt of a rename or delete, the retries around it, and the three
// vnode operations that fill the request.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "namespace/CreateCommon.h"
#include "namespace/CreateOperations.h"
#include "namespace/RenameOperations.h"
#include "namespace/RenameRequest.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/HostFacing.h"
#include "volume/Locks.h"
#include "volume/VolumeOperations.h"

namespace {

constexpr int WRITE_ACCESS = 2;

bool IsDirectory(const FSO* fso) { return IsValidFSO(fso) && fso->kind == FSO_KIND_DIRECTORY; }
bool IsAllPeriods(const char* name) { return strspn(name, ".") == strlen(name); }

}  // namespace

status_t HoldDirectory(DiskVolume* volume, FSO* directory, AttemptHold* hold, FSO** slot, const char* role) {
  hold->directory = directory;
  hold->readLock = slot;
  void* node = nullptr;
  status_t status = kernel::get_vnode(volume->nsid, VnodeIDOf(directory), &node);
  if (status == B_OK) hold->referenced = true;
  if (status == B_OK && node != directory) status = B_ERROR;
  if (status != B_OK) {
    kernel::dprintf("KOMU:RenameOrDelete get_vnode didn't work, code %d, for %s %s.\n", static_cast<int>(status), role,
                    FSOAsString(directory));
    return status;
  }
  status = ReadLock(directory);
  if (status != B_OK) {
    kernel::dprintf("KOMU:RenameOrDelete unable to get read lock for %s %s, error %d.\n", role,
                    FSOAsString(directory), static_cast<int>(status));
    return status;
  }
  *slot = directory;
  return B_OK;
}

void UnlockHold(AttemptHold* hold) {
  if (hold->readLock == nullptr || *hold->readLock == nullptr) return;
  ReadUnlock(*hold->readLock);
  *hold->readLock = nullptr;
}

namespace {

void PutHold(DiskVolume* volume, AttemptHold* hold) {
  UnlockHold(hold);
  if (hold->referenced) kernel::put_vnode(volume->nsid, VnodeIDOf(hold->directory));
  hold->referenced = false;
}

FSO* LookUpEntry(FSO* directory, const char* name) { return FindEntryInDirectory(directory, name); }

// The objects the rest of the volume finds by identity rather than by name:
// the indices directory and the standard indices. Renaming them would leave
// the volume pointing at an object that is misnamed, and the indices
// directory may not go at all. A standard index may be deleted: its deletion
// empties its slot (RetireDeletedIndex) until an index of its name is made.
bool IsFixedObject(const DiskVolume* volume, const FSO* object, bool deleting) {
  // No index is renamed or moved (indices are not offered renaming): it would
  // serve another attribute with the keys of its old one, or, moved out of
  // the indices directory, keep entries that no sweep reaches once their
  // objects are freed.
  if (!deleting && object->kind == FSO_KIND_INDEX) return true;
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES && !deleting; slot++) {
    if (VnodeIDOf(object) == StandardIndexVnid(volume, slot)) return true;
  }
  return object->kind == FSO_KIND_DIRECTORY && object->mainParent == volume->rootDirectory &&
         strcmp(object->trueName, g_IndicesDirectoryName) == 0;
}

}  // namespace

status_t RefuseFixedObject(const DiskVolume* volume, const FSO* object, bool deleting) {
  if (object == nullptr || !IsFixedObject(volume, object, deleting)) return B_OK;
  kernel::dprintf("KOMU:RenameOrDelete %s can't be renamed or deleted, the volume needs it where it is.\n",
                  FSOAsString(object));
  return B_NOT_ALLOWED;
}

namespace {

// Holds the volume's rename and delete semaphore, its conversion gate
// (volume/Locks.h), for one attempt. A failure to enter is reported there and
// the attempt runs unserialised: the object locks still keep it correct, only
// slower when attempts collide.
class SerialAttempt {
 public:
  explicit SerialAttempt(DiskVolume* volume)
      : volume_(volume), entered_(volume->renameSemaphoreID >= 0 && EnterConversionGate(volume) == B_OK) {}
  // Last of the attempt: the release callbacks its references owe run after
  // this, outside the gate.
  ~SerialAttempt() {
    if (entered_) LeaveConversionGate(volume_);
  }
  SerialAttempt(const SerialAttempt&) = delete;
  SerialAttempt& operator=(const SerialAttempt&) = delete;

 private:
  DiskVolume* volume_;
  bool entered_;
};

// A rename that leaves a whiteout: a character device 0/0 with no
// permissions, as Linux makes them, owned by the caller (in the group a new
// entry of the source directory gets), prepared as a
// placeholder is (RDPrepareChanges.cpp): the renamed object's old entry will
// name it, in the same step as the object leaves, and the cleanup frees it
// when the attempt ends before that.
status_t PrepareWhiteout(RenameRequest* request) {
  RDWorkItem* item = GetFSOWorkItem(request, request->renamedObject);
  if (item == nullptr || item->placeholder != nullptr) {
    kernel::dprintf("KOMU:RenameOrDelete Bug!  No room for a whiteout in the work item of %s.\n",
                    FSOAsString(request->renamedObject));
    return B_ERROR;
  }
  status_t failure = B_NO_MEMORY;
  FSO* whiteout = AllocateFileFSO(request->volume, request->sourceName, &failure);
  if (whiteout == nullptr) {
    kernel::dprintf("KOMU:RenameOrDelete Can't make a whiteout \"%s\" in %s.\n", request->sourceName,
                    FSOAsString(request->sourceDirectory));
    return failure;
  }
  whiteout->mode = S_IFCHR_BITS;  // device number 0, from allocation
  GiveNewObjectItsGroup(request->sourceDirectory, whiteout);  // a set-group-id directory's group, as creation gives
  PublishMainParent(whiteout, request->sourceDirectory);  // not yet one of its entries
  item->placeholder = whiteout;
  return B_OK;
}

// Steps 5 to 21; the caller closes (steps 22 and 23) whatever this answers.
status_t RunAttempt(RenameRequest* request, AttemptHold* source, AttemptHold* destination) {
  DiskVolume* volume = request->volume;
  const bool isRename = request->sourceDirectory != nullptr;
  status_t status;
  RDWorkItem* item = nullptr;

  if (isRename) {
    status = HoldDirectory(volume, request->sourceDirectory, source, &request->attemptReadLocks[0], "source");
    if (status != B_OK) return status;
    status = PermissionAllowed(volume, request->sourceDirectory, WRITE_ACCESS);
    if (status != B_OK) {
      kernel::dprintf("KOMU:RenameOrDelete Don't have write access permission for source %s (need the w flag).\n",
                      FSOAsString(request->sourceDirectory));
      return status;
    }
    request->renamedObject = LookUpEntry(request->sourceDirectory, request->sourceName);
    if (request->renamedObject == nullptr) {
      kernel::dprintf("KOMU:RenameOrDelete Can't find name \"%s\" in source %s.\n", request->sourceName,
                      FSOAsString(request->sourceDirectory));
      return B_ENTRY_NOT_FOUND;
    }
    size_t length = strnlen(request->destinationName, MAX_ENTRY_NAME_LENGTH + 1);
    if (length < 1 || length > static_cast<size_t>(MAX_ENTRY_NAME_LENGTH)) {
      kernel::dprintf("KOMU:RenameOrDelete New name length is %d, which is not between 1 and %d.\n",
                      static_cast<int>(strlen(request->destinationName)), MAX_ENTRY_NAME_LENGTH);
      return B_NAME_TOO_LONG;
    }
    request->newTrueName = static_cast<char*>(volume->poolAllocate(volume->poolHandle, length + 1));
    if (request->newTrueName == nullptr) {
      kernel::dprintf("KOMU:RenameOrDelete Unable to allocate string copy of new name \"%s\".\n",
                      request->destinationName);
      return B_NO_MEMORY;
    }
    memcpy(request->newTrueName, request->destinationName, length + 1);
    status = MakeFSOWorkItemBlindly(request, request->renamedObject, &item);
    if (status != B_OK) {
      kernel::dprintf("KOMU:RenameOrDelete Unable to add %s found in source %s, to work tree.\n",
                      FSOAsString(request->renamedObject), FSOAsString(request->sourceDirectory));
      return status;
    }
    item->needsWriteLock = 1;
    AddToTailOfPendingList(request, item);
  }
  if (request->destinationDirectory != request->sourceDirectory) {
    status = HoldDirectory(volume, request->destinationDirectory, destination, &request->attemptReadLocks[1],
                           "destination");
    if (status != B_OK) return status;
  }
  status = PermissionAllowed(volume, request->destinationDirectory, WRITE_ACCESS);
  if (status != B_OK) {
    kernel::dprintf("KOMU:RenameOrDelete Don't have write access permission for destination %s (need the w flag).\n",
                    FSOAsString(request->destinationDirectory));
    return status;
  }
  request->deletedObject = LookUpEntry(request->destinationDirectory, request->destinationName);
  // Decided under the destination's read lock, which keeps the name from
  // coming or going until the attempt converts it.
  if (isRename && request->noReplace && request->deletedObject != nullptr) return B_FILE_EXISTS;
  if (!isRename) {
    FSO* deleted = request->deletedObject;
    if (deleted == nullptr) {
      kernel::dprintf("KOMU:RenameOrDelete Can't find to-be-deleted name \"%s\" in %s.\n", request->destinationName,
                      FSOAsString(request->destinationDirectory));
      return B_ENTRY_NOT_FOUND;
    }
    bool isDirectoryLike = deleted->kind == FSO_KIND_DIRECTORY || deleted->kind == FSO_KIND_INDEX;
    if (request->removeDirectory && !isDirectoryLike) {
      kernel::dprintf("KOMU:RenameOrDelete rmdir behaviour - can't delete a non-directory, like %s.\n",
                      FSOAsString(deleted));
      return B_NOT_A_DIRECTORY;
    }
    if (!request->removeDirectory && isDirectoryLike) {
      kernel::dprintf("KOMU:RenameOrDelete unlink behaviour - can't delete a directory, like %s.\n",
                      FSOAsString(deleted));
      return B_IS_A_DIRECTORY;
    }
  } else if (request->destinationDirectory->mainParent == nullptr &&
             request->destinationDirectory != volume->rootDirectory) {
    // A deleted directory that is still open: whatever moved in would be cut
    // off from the root for good.
    kernel::dprintf("KOMU:RenameOrDelete Destination %s has been deleted.\n",
                    FSOAsString(request->destinationDirectory));
    return B_ENTRY_NOT_FOUND;
  }
  if (request->deletedObject == request->renamedObject) {
    kernel::dprintf(
        "KOMU:RenameOrDelete Source and destination are the same file, renaming %s as \"%s\" in %s?  Not a problem, "
        "will do nothing.\n",
        FSOAsString(request->renamedObject), request->destinationName, FSOAsString(request->destinationDirectory));
    return B_OK;
  }
  status = RefuseFixedObject(volume, request->renamedObject, false);
  if (status == B_OK) status = RefuseFixedObject(volume, request->deletedObject, true);
  if (status != B_OK) return status;
  if (request->deletedObject != nullptr) {
    FSO* deleted = request->deletedObject;
    status = MakeFSOWorkItemBlindly(request, deleted, &item);
    if (status != B_OK) {
      kernel::dprintf("KOMU:RenameOrDelete Unable to add destination item %s to work tree.\n", FSOAsString(deleted));
      return status;
    }
    item->needsWriteLock = 1;
    AddToTailOfPendingList(request, item);
    if (deleted->kind == FSO_KIND_DIRECTORY && deleted->extraParents == nullptr &&
        AVLDupGetTreeCount(deleted->directory.entries) > 0) {
      kernel::dprintf("KOMU:RenameOrDelete Would actually delete a non-empty %s.\n", FSOAsString(deleted));
      return B_DIRECTORY_NOT_EMPTY;
    }
  }
  status = RDFindDescendantChildren(request);
  if (status != B_OK) {
    kernel::dprintf("KOMU:RenameOrDelete Unable to find children of deleted things, code %d.\n",
                    static_cast<int>(status));
    return status;
  }
  status = RDFindMainParents(request);
  if (status != B_OK) {
    kernel::dprintf("KOMU:RenameOrDelete Unable to fix up main parent of all affected children, code %d.\n",
                    static_cast<int>(status));
    return status;
  }
  if (isRename) {
    status = MakeFSOWorkItemSafely(request, request->sourceDirectory, &item);
    if (status != B_OK) {
      kernel::dprintf("KOMU:RenameOrDelete Unable to add work unit to tree, code %d for source %s.\n",
                      static_cast<int>(status), FSOAsString(request->sourceDirectory));
      return status;
    }
    item->needsWriteLock = 1;
    UnlockHold(source);  // the work item holds (or took over) a lock of its own; the reference goes last
  }
  if (request->destinationDirectory != request->sourceDirectory) {
    status = MakeFSOWorkItemSafely(request, request->destinationDirectory, &item);
    if (status != B_OK) {
      kernel::dprintf("KOMU:RenameOrDelete Unable to add work unit to tree, code %d for destination %s.\n",
                      static_cast<int>(status), FSOAsString(request->destinationDirectory));
      return status;
    }
    item->needsWriteLock = 1;
    UnlockHold(destination);
  }
  status = RDPrepareMovedItemsAndReferences(request);
  if (status != B_OK) {
    kernel::dprintf(
        "KOMU:RenameOrDelete Unable to prepare items which are changing their main parent directory.  Code %d.\n",
        static_cast<int>(status));
    return status;
  }
  if (isRename && request->leaveWhiteout) {
    status = PrepareWhiteout(request);
    if (status != B_OK) return status;
  }
  // Every conversion in work-tree (address) order, the destination's too:
  // it is one of the items needing a write lock.
  if (!RDWriteLockThingsNeedingChanges(request)) {
    kernel::dprintf("KOMU:RenameOrDelete unable to get write locks for everything which is changing.\n");
    return B_EDEADLK;
  }
  status = WriteLockWorkItemByFSO(request->destinationDirectory, request);
  if (status != B_OK) {
    kernel::dprintf("KOMU:RenameOrDelete Can't get write lock to destination %s.\n",
                    FSOAsString(request->destinationDirectory));
    return status;
  }
  if (isRename) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, request->newTrueName);
    int added = AddDirectoryEntry_locked(request->destinationDirectory, &key, request->renamedObject);
    if (added != 0) {
      kernel::dprintf("KOMU:RenameOrDelete unable to add name \"%s\" to %s, tree code: %d.\n",
                      request->destinationName, FSOAsString(request->destinationDirectory), added);
      return B_NO_MEMORY;
    }
    request->destinationEntryMade = 1;
  }
  status = RDEnterNewNamesInNameIndex(request);
  if (status != B_OK) return status;
  if (!WalkWorkTree(request, RDWorkChangeMainParent)) {
    kernel::dprintf("KOMU:RenameOrDelete Bug!  Unable to change main parent directories.\n");
    return B_ERROR;
  }
  if (request->destinationEntryMade) {
    kernel::dprintf("KOMU:RenameOrDelete New directory entry for renamed %s wasn't used up.\n",
                    FSOAsString(request->renamedObject));
    return B_ERROR;
  }
  if (request->newTrueName != nullptr) {
    kernel::dprintf("KOMU:RenameOrDelete New true name for renamed %s wasn't used up.\n",
                    FSOAsString(request->renamedObject));
    return B_ERROR;
  }
  return B_OK;
}

}  // namespace

status_t RenameOrDelete(RenameRequest* request) {
  const bool isRename = request != nullptr && request->sourceDirectory != nullptr;
  if (request == nullptr || !IsValidVolume(request->volume) ||
      (isRename && (request->sourceName == nullptr || !IsDirectory(request->sourceDirectory))) ||
      (!isRename && request->sourceName != nullptr) || !IsDirectory(request->destinationDirectory) ||
      request->destinationName == nullptr) {
    kernel::dprintf("KOMU:RenameOrDelete Insane arguments provided by caller.\n");
    return B_BAD_VALUE;
  }
  if (isRename && IsAllPeriods(request->sourceName)) {
    kernel::dprintf(
        "KOMU:RenameOrDelete invalid source \"%s\" is all periods, which are reserved for parent directory names.\n",
        request->sourceName);
    return B_BAD_VALUE;
  }
  if (IsAllPeriods(request->destinationName)) {
    kernel::dprintf(
        "KOMU:RenameOrDelete: invalid input newname \"%s\" is all periods, which are reserved for parent directory "
        "names.\n",
        request->destinationName);
    return B_BAD_VALUE;
  }
  DiskVolume* volume = request->volume;
  request->workTree = AllocateVolumeTree(volume, B_INT32_TYPE);
  if (request->workTree == nullptr) {
    kernel::dprintf("KOMU:RenameOrDelete Unable to create work item tree.\n");
    return B_NO_MEMORY;
  }
  // One attempt of the volume at a time (see Mount.cpp); taken before any
  // object lock and given back after the last reference, so it never waits
  // while this thread holds anything another attempt could need. Index
  // creation, the other converter, takes it too.
  SerialAttempt serial(volume);
  AttemptHold source = {nullptr, false, nullptr};
  AttemptHold destination = {nullptr, false, nullptr};
  // Every object of the attempt is read-locked as it is found and converted
  // in work-tree (address) order: an ordered phase for the lock checker.
  kernel::BeginOrderedLockPhase();
  status_t status = request->exchange ? RDRunExchangeAttempt(request, &source, &destination)
                                      : RunAttempt(request, &source, &destination);
  kernel::EndOrderedLockPhase();
  UnlockHold(&destination);
  UnlockHold(&source);
  RDWorkCleanup(request);
  PutHold(volume, &destination);
  PutHold(volume, &source);
  return status;
}

status_t RenameOrDeleteWithRetry(const RenameRequest* filledRequest) {
  uint32_t seed = 0;
  status_t status = B_EDEADLK;
  for (int attempt = 1; attempt <= RENAME_ATTEMPTS; attempt++) {
    if (attempt > 1) {
      kernel::dprintf("KOMU:RenameOrDeleteWithRetry: Trying again, attempt #%d of %d.\n", attempt, RENAME_ATTEMPTS);
    }
    RenameRequest request = *filledRequest;
    status = RenameOrDelete(&request);
    if (status != B_EDEADLK) return status;
    if (attempt < RENAME_ATTEMPTS) RandomDelay(&seed);
  }
  return status;
}

// ---- The vnode operations -------------------------------------------------------------

namespace {

// A node the kernel handed us as a directory: its FSO, or nullptr for a view
// or an invalid node (which the attempt then refuses as insane).
FSO* DirectoryOfNode(void* node) {
  bool isView = false;
  FSO* fso = ValidFSOOfNode(node, &isView);
  return isView ? nullptr : fso;
}

// flags: KOMU_RENAME_* (volume/HostFacing.h), checked by the caller.
int FillAndRun(void* ns, void* sourceNode, const char* sourceName, void* destinationNode,
               const char* destinationName, bool removeDirectory, uint32_t flags = 0) {
  RenameRequest request;
  memset(&request, 0, sizeof(request));
  request.volume = static_cast<DiskVolume*>(ns);
  request.sourceDirectory = sourceNode != nullptr ? DirectoryOfNode(sourceNode) : nullptr;
  request.destinationDirectory = DirectoryOfNode(destinationNode);
  request.sourceName = sourceName;
  request.destinationName = destinationName;
  request.removeDirectory = removeDirectory ? 1 : 0;
  request.noReplace = (flags & KOMU_RENAME_NOREPLACE) != 0 ? 1 : 0;
  request.exchange = (flags & KOMU_RENAME_EXCHANGE) != 0 ? 1 : 0;
  request.leaveWhiteout = (flags & KOMU_RENAME_WHITEOUT) != 0 ? 1 : 0;
  // A bad source node leaves a source name without a source directory, which
  // the attempt refuses as insane.
  return RenameOrDeleteWithRetry(&request);
}

}  // namespace

int KOMU_rename(void* ns, void* oldDir, const char* oldName, void* newDir, const char* newName) {
  if (oldDir == nullptr || oldName == nullptr) {
    kernel::dprintf("KOMU:RenameOrDelete Insane arguments provided by caller.\n");
    return B_BAD_VALUE;
  }
  return FillAndRun(ns, oldDir, oldName, newDir, newName, false);
}

int KOMU_rename_flags(void* ns, void* oldDir, const char* oldName, void* newDir, const char* newName,
                      uint32_t flags) {
  constexpr uint32_t known = KOMU_RENAME_NOREPLACE | KOMU_RENAME_EXCHANGE | KOMU_RENAME_WHITEOUT;
  if (oldDir == nullptr || oldName == nullptr || (flags & ~known) != 0 ||
      ((flags & KOMU_RENAME_EXCHANGE) != 0 && flags != KOMU_RENAME_EXCHANGE)) {
    kernel::dprintf("KOMU:RenameOrDelete Insane arguments provided by caller (flags $%X).\n", flags);
    return B_BAD_VALUE;
  }
  return FillAndRun(ns, oldDir, oldName, newDir, newName, false, flags);
}

int KOMU_rename_noreplace(void* ns, void* oldDir, const char* oldName, void* newDir, const char* newName) {
  return KOMU_rename_flags(ns, oldDir, oldName, newDir, newName, KOMU_RENAME_NOREPLACE);
}

int KOMU_unlink(void* ns, void* dir, const char* name) { return FillAndRun(ns, nullptr, nullptr, dir, name, false); }

int KOMU_rmdir(void* ns, void* dir, const char* name) { return FillAndRun(ns, nullptr, nullptr, dir, name, true); }
