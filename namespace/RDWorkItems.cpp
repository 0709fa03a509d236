// Work items of the rename and delete engine: making them (reference, read
// lock, entry in the work tree), write-locking them, the pending list, and
// the cleanup at the end of every attempt.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "namespace/RenameRequest.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

// Tracks the objects that one rename or delete attempt touches, each as a work item in a tree
// keyed by the low 32 bits of the object's address. Making an item takes a vnode reference and a
// lock; items flagged for change get a write lock later, one rank after another, and a linked list
// threaded through the items holds the pending ones. RDWorkCleanup undoes it all: one walk drops
// the locks, a second drops references and memory. The flags vnodeHeld, readLocked and writeLocked
// say what an item still owes, so they must change together with the locks and references they
// describe.
void MakeWorkTreeKey(const FSO* object, ThingRecord* key) {
  memset(key, 0, sizeof(*key));
  key->int32Value = static_cast<int32_t>(Low32(object));
}

// A visitor gets a bare slot value, so the item's object is checked against the key before the
// item is used. Callers answer null by returning false from their visit, which fails the whole
// locking step.
RDWorkItem* WorkItemOfVisit(const ThingRecord* key, const uintptr_t* value, const char* where) {
  RDWorkItem* item = reinterpret_cast<RDWorkItem*>(*value);
  if (item == nullptr || static_cast<int32_t>(Low32(item->object)) != key->int32Value) {
    kernel::dprintf("KOMU:%s Corrupt data detected!\n", where);
    return nullptr;
  }
  return item;
}

bool WalkWorkTree(RenameRequest* request, AVLDupVisitFunction visit) {
  return AVLDupIterate(request->workTree, true, nullptr, 0, 0, false, nullptr, 0, 0, false, visit, request);
}

// A null request, tree or object gives the same null answer as an object without an item, so
// callers can ask before the tree exists.
RDWorkItem* GetFSOWorkItem(RenameRequest* request, FSO* object) {
  if (request == nullptr || request->workTree == nullptr || object == nullptr) return nullptr;
  ThingRecord key;
  MakeWorkTreeKey(object, &key);
  return reinterpret_cast<RDWorkItem*>(AVLDupFind(request->workTree, &key));
}

// The caller must know that the object has no item yet, since nothing here looks for one;
// MakeFSOWorkItemSafely does. Each failure undoes the steps already taken and leaves *itemOut
// null.
status_t MakeFSOWorkItemBlindly(RenameRequest* request, FSO* object, RDWorkItem** itemOut) {
  if (itemOut != nullptr) *itemOut = nullptr;
  DiskVolume* volume = request->volume;
  void* node = nullptr;
  status_t status = kernel::get_vnode(volume->nsid, VnodeIDOf(object), &node);
  if (status < 0) {
    kernel::dprintf("KOMU:MakeWorkItem get_vnode failed for %s, code %d!\n", FSOAsString(object),
                    static_cast<int>(status));
    return status;
  }
  // The reference was obtained by ID, so this confirms that the ID leads to this very object. The
  // reference belongs to whatever node came back and is returned before failing.
  if (node != object) {
    kernel::dprintf("KOMU:MakeWorkItem get_vnode returned an incorrect private pointer for %s.\n",
                    FSOAsString(object));
    kernel::put_vnode(volume->nsid, VnodeIDOf(object));
    return B_ERROR;
  }
  // A read lock the attempt holds for this object becomes the item's.
  FSO** takenOver = nullptr;
  // The loop binds slots by reference so that the chosen one can be emptied, which leaves the lock
  // a single owner. If the object is listed twice, only the first slot is taken: the item records
  // one lock, and the second stays with the attempt.
  for (FSO*& held : request->attemptReadLocks) {
    if (held == object && takenOver == nullptr) takenOver = &held;
  }
  if (takenOver != nullptr) {
    *takenOver = nullptr;
  } else {
    status = ReadLock(object);
    if (status != B_OK) {
      kernel::dprintf("KOMU:MakeWorkItem ReadLock failed for %s, code %d.\n", FSOAsString(object),
                      static_cast<int>(status));
      kernel::put_vnode(volume->nsid, VnodeIDOf(object));
      return status;
    }
  }
  // On failure the lock goes back to where it came from.
  auto giveBackLock = [&] {
    if (takenOver != nullptr) {
      *takenOver = object;
    } else {
      ReadUnlock(object);
    }
  };
  RDWorkItem* item = static_cast<RDWorkItem*>(volume->poolAllocate(volume->poolHandle, sizeof(RDWorkItem)));
  if (item == nullptr) {
    kernel::dprintf("KOMU:MakeWorkItem Out of memory when allocating work record for %s.\n", FSOAsString(object));
    giveBackLock();
    kernel::put_vnode(volume->nsid, VnodeIDOf(object));
    return B_NO_MEMORY;
  }
  // Zeroing matters to cleanup, which frees or releases whatever pointer or flag it finds set. It
  // also leaves the item off the pending list and not marked for write-locking.
  memset(item, 0, sizeof(*item));
  item->object = object;
  item->vnodeHeld = 1;
  item->readLocked = 1;
  ThingRecord key;
  MakeWorkTreeKey(object, &key);
  // Once added, the item with its lock and reference is released by the cleanup walk. An item that
  // fails to get in would be invisible to that walk, so it is unwound by hand below.
  int added = AVLDupAdd(request->workTree, &key, reinterpret_cast<uintptr_t>(item));
  if (added != 0) {
    kernel::dprintf(
        "KOMU:MakeWorkItem Unable to add work record to tree, code %d, usually out of memory is the cause, or an "
        "added twice bug.  For work record for %s.\n",
        added, FSOAsString(object));
    volume->poolFree(volume->poolHandle, item);
    giveBackLock();
    kernel::put_vnode(volume->nsid, VnodeIDOf(object));
    return B_NO_MEMORY;
  }
  if (itemOut != nullptr) *itemOut = item;
  return B_OK;
}

status_t MakeFSOWorkItemSafely(RenameRequest* request, FSO* object, RDWorkItem** itemOut) {
  RDWorkItem* existing = GetFSOWorkItem(request, object);
  if (existing != nullptr) {
    if (itemOut != nullptr) *itemOut = existing;
    return B_OK;
  }
  return MakeFSOWorkItemBlindly(request, object, itemOut);
}

// The flags change only after the lock call succeeds. If the conversion fails, readLocked stays
// set and cleanup still calls ReadUnlock.
status_t WriteLockWorkItem(RDWorkItem* item) {
  if (item->writeLocked) return B_OK;
  status_t status;
  if (item->readLocked) {
    status = ConvertReadLockToWriteLock(item->object);
    if (status == B_OK) {
      item->writeLocked = 1;
      item->readLocked = 0;
      return B_OK;
    }
    kernel::dprintf("KOMU:WriteLockWorkItem Can't convert read to write for %s.\n", FSOAsString(item->object));
    return status;
  }
  // Index items arrive here without a read lock when RDWorkLetGoOfIndex has released it, so they
  // take a new write lock instead of converting.
  status = WriteLock(item->object);
  if (status == B_OK) {
    item->writeLocked = 1;
    return B_OK;
  }
  kernel::dprintf("KOMU:WriteLockWorkItem Can't write lock %s.\n", FSOAsString(item->object));
  return status;
}

status_t WriteLockWorkItemByFSO(FSO* object, RenameRequest* request) {
  RDWorkItem* item = GetFSOWorkItem(request, object);
  if (item == nullptr) {
    kernel::dprintf("KOMU:WriteLockWorkItemByFSO Can't find work unit for %s.\n", FSOAsString(object));
    return B_ENTRY_NOT_FOUND;
  }
  return WriteLockWorkItem(item);
}

namespace {

// A lockRank of 0 counts as LOCK_RANK_OBJECT, the rank at which the locking rounds start, so such
// an object is not passed over.
int32_t LockRankOfItem(const RDWorkItem* item) {
  return item->object->lockRank != 0 ? static_cast<int32_t>(item->object->lockRank) : LOCK_RANK_OBJECT;
}

// An index's item that will be write-locked gives up its read lock until then.
bool RDWorkLetGoOfIndex(ThingRecord* key, uintptr_t* value, void* /*request*/) {
  RDWorkItem* item = WorkItemOfVisit(key, value, "RDWorkWriteLockThingsNeedingChanges");
  if (item == nullptr) return false;
  if (!item->needsWriteLock || item->writeLocked || !item->readLocked || LockRankOfItem(item) != LOCK_RANK_INDEX)
    return true;
  if (ReadUnlock(item->object) != B_OK) return false;
  // Clearing the flag is what sends WriteLockWorkItem to a plain WriteLock later on.
  item->readLocked = 0;
  return true;
}

}  // namespace

// Handles only items of the rank in request->lockingRank; the others are left for their own round
// by returning true.
bool RDWorkWriteLockThingsNeedingChanges(ThingRecord* key, uintptr_t* value, void* requestPointer) {
  RenameRequest* request = static_cast<RenameRequest*>(requestPointer);
  RDWorkItem* item = WorkItemOfVisit(key, value, "RDWorkWriteLockThingsNeedingChanges");
  if (item == nullptr) return false;
  if (!item->needsWriteLock || item->writeLocked || LockRankOfItem(item) != request->lockingRank) return true;
  return WriteLockWorkItem(item) == B_OK;
}

// The tree is keyed by address, not rank, so it is walked once per rank to lock in ascending
// order, indices last. On false, some items may already be write-locked and some indices unlocked;
// the flags record this for RDWorkCleanup.
bool RDWriteLockThingsNeedingChanges(RenameRequest* request) {
  if (!WalkWorkTree(request, RDWorkLetGoOfIndex)) return false;
  for (int32_t rank = LOCK_RANK_OBJECT; rank <= LOCK_RANK_INDEX; rank++) {
    request->lockingRank = static_cast<uint8_t>(rank);
    if (!WalkWorkTree(request, RDWorkWriteLockThingsNeedingChanges)) return false;
  }
  return true;
}

// ---- Pending list ------------------------------------------------------------------

void AddToTailOfPendingList(RenameRequest* request, RDWorkItem* item) {
  // The item must not be on the list already, because its links are overwritten. With A and B
  // queued, adding C sets C's previous to B, B's next to C and the tail to C.
  item->next = nullptr;
  item->previous = request->pendingTail;
  if (request->pendingTail != nullptr) {
    request->pendingTail->next = item;
  } else {
    request->pendingHead = item;
  }
  request->pendingTail = item;
}

RDWorkItem* RemoveFromHeadOfPendingList(RenameRequest* request) {
  RDWorkItem* item = request->pendingHead;
  if (item != nullptr) RemoveFromMiddleOfPendingList(request, item);
  return item;
}

// The item must be on the list. One that is not has two null links and looks like the sole entry,
// so head and tail would both become null and the real entries would be lost.
void RemoveFromMiddleOfPendingList(RenameRequest* request, RDWorkItem* item) {
  if (item->previous != nullptr) {
    item->previous->next = item->next;
  } else {
    request->pendingHead = item->next;
  }
  if (item->next != nullptr) {
    item->next->previous = item->previous;
  } else {
    request->pendingTail = item->previous;
  }
  item->next = nullptr;
  item->previous = nullptr;
}

// Items are only unlinked here; they stay in the work tree, which still owns them.
void EmptyPendingList(RenameRequest* request) {
  while (RemoveFromHeadOfPendingList(request) != nullptr) {
  }
}

// ---- Cleanup ---------------------------------------------------------------------------

namespace {

// First pass: every lock goes before any reference, so that a release callback
// (KOMU_remove_vnode of a deleted object, which locks indices) never runs
// while this thread holds locks of the attempt.
bool RDWorkUnlockOneFSO(ThingRecord* key, uintptr_t* value, void* /*request*/) {
  RDWorkItem* item = reinterpret_cast<RDWorkItem*>(*value);
  // A mismatched entry is skipped quietly, since the second pass reports it, and the walk goes on
  // so that the other items are still unlocked.
  if (item == nullptr || static_cast<int32_t>(Low32(item->object)) != key->int32Value) return true;
  if (item->writeLocked) {
    status_t status = WriteUnlock(item->object);
    if (status != B_OK) {
      kernel::dprintf("KOMU:RDWorkCleanupForOneFSO Unable to free write lock for %s, code %d.  Ignoring the problem.\n",
                      FSOAsString(item->object), static_cast<int>(status));
    }
    // Cleared even when the unlock failed, so that the second pass does not try again.
    item->writeLocked = 0;
  }
  if (item->readLocked) {
    status_t status = ReadUnlock(item->object);
    if (status != B_OK) {
      kernel::dprintf("KOMU:RDWorkCleanupForOneFSO Unable to free read lock for %s, code %d.  Ignoring the problem.\n",
                      FSOAsString(item->object), static_cast<int>(status));
    }
    item->readLocked = 0;
  }
  return true;
}

}  // namespace

// Second pass: releases what the item still holds, then the item itself. Failures are logged and
// the answer is true regardless, so one bad item does not keep the rest from being cleaned up.
bool RDWorkCleanupForOneFSO(ThingRecord* key, uintptr_t* value, void* requestPointer) {
  RenameRequest* request = static_cast<RenameRequest*>(requestPointer);
  DiskVolume* volume = request->volume;
  RDWorkItem* item = reinterpret_cast<RDWorkItem*>(*value);
  if (item == nullptr || static_cast<int32_t>(Low32(item->object)) != key->int32Value) {
    kernel::dprintf(
        "KOMU:RDWorkCleanupForOneFSO Corrupt work unit, key is for %s while fsoPntr is %s.  Skipping cleanup of this "
        "item, leaving it locked etc.\n",
        FSOAsString(reinterpret_cast<void*>(static_cast<uintptr_t>(key->uint32Value))),
        FSOAsString(item != nullptr ? item->object : nullptr));
    return true;
  }
  // Does nothing for an item that the first pass has already unlocked, as its flags are then
  // clear.
  RDWorkUnlockOneFSO(key, value, request);
  if (item->vnodeHeld) {
    status_t status = kernel::put_vnode(volume->nsid, VnodeIDOf(item->object));
    if (status != B_OK) {
      kernel::dprintf("KOMU:RDWorkCleanupForOneFSO Unable to put_vnode for %s, code %d.  Ignoring the problem.\n",
                      FSOAsString(item->object), static_cast<int>(status));
    }
    // The object is not touched past this point, since dropping the last reference can destroy it.
    item->vnodeHeld = 0;
  }
  if (item->placeholder != nullptr) {
    // The index entries go before the placeholder's memory, or an index would name a freed object.
    if (item->placeholderIndexed) RemoveStandardVirtualAttributesFromIndices(volume, item->placeholder);
    int status = DeallocateAnyFSO(volume, item->placeholder);
    if (status < 0) {
      kernel::dprintf(
          "KOMU:RDWorkCleanupForOneFSO Unable to deallocate replacement link %s, code %d.  Ignoring the problem.\n",
          FSOAsString(item->placeholder), status);
    }
    item->placeholder = nullptr;
  }
  if (item->newExtraParents != nullptr) volume->poolFree(volume->poolHandle, item->newExtraParents);
  if (item->blankedName != nullptr) volume->poolFree(volume->poolHandle, item->blankedName);
  if (item->retiredExtraParents != nullptr) volume->poolFree(volume->poolHandle, item->retiredExtraParents);
  if (item->retiredName != nullptr) volume->poolFree(volume->poolHandle, item->retiredName);
  if (item->retiredMergeeExtraParents != nullptr) {
    volume->poolFree(volume->poolHandle, item->retiredMergeeExtraParents);
  }
  // A stale pointer to the item then reads all ones instead of plausible old contents.
  memset(item, 0xFF, sizeof(*item));
  volume->poolFree(volume->poolHandle, item);
  *value = 0;
  return true;
}

void RDWorkCleanup(RenameRequest* request) {
  DiskVolume* volume = request->volume;
  // The new directory entry is taken back before the unlocking walk, while the attempt's locks are
  // still held.
  if (request->destinationEntryMade) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, request->destinationName);
    if (!DeleteDirectoryEntry_locked(request->destinationDirectory, &key, request->renamedObject)) {
      kernel::dprintf(
          "KOMU:RDWorkCleanup Bug!  Unable to delete the key (%s) and value $%X for the removed %s from the "
          "destination %s.\n",
          request->destinationName, Low32(request->renamedObject), FSOAsString(request->renamedObject),
          FSOAsString(request->destinationDirectory));
    }
    request->destinationEntryMade = 0;
  }
  if (request->workTree != nullptr) WalkWorkTree(request, RDWorkUnlockOneFSO);
  // Texts and arrays that applying replaced go only once no unlocked reader
  // can still hold them.
  if (request->retiredMemory) kernel::WaitForUnlockedReaders();
  request->retiredMemory = 0;
  if (request->workTree != nullptr) {
    WalkWorkTree(request, RDWorkCleanupForOneFSO);
    // The tree goes after its items, because the walk above is what finds and frees them.
    AVLDupFreeTree(request->workTree);
    request->workTree = nullptr;
  }
  // The queued items were freed with the tree, so these pointers would dangle.
  request->pendingHead = nullptr;
  request->pendingTail = nullptr;
  if (request->newTrueName != nullptr) volume->poolFree(volume->poolHandle, request->newTrueName);
  if (request->oldTrueName != nullptr) volume->poolFree(volume->poolHandle, request->oldTrueName);  // waited for above
  // Nulling the freed names keeps a further cleanup of the same request from freeing them twice.
  request->newTrueName = nullptr;
  request->oldTrueName = nullptr;
  if (request->exchangeNewTrueName != nullptr) volume->poolFree(volume->poolHandle, request->exchangeNewTrueName);
  if (request->exchangeOldTrueName != nullptr) volume->poolFree(volume->poolHandle, request->exchangeOldTrueName);
  request->exchangeNewTrueName = nullptr;
  request->exchangeOldTrueName = nullptr;
}
