// Applying the decision of one attempt to one work item, with every changing
// object write-locked. Four situations:
//   - the renamed object gets its new name, in its old directory or in the
//     destination directory;
//   - the deleted object loses its name and, with no way left to the root,
//     is marked removed (it is destroyed when its last reference goes);
//   - an object merges with a QELT link M that points at it (the mergee): it
//     takes over M's directory entry and name, M's links now point at it, and
//     M is marked removed;
//   - an object that moves only because another change cut its way to the
//     root leaves a placeholder link under its old name in its old directory.
// Nothing here allocates: the new names are already in the name index and
// the placeholders and arrays were made beforehand.
//
// Names for item X with object O: F its old parent (O's mainParent before the
// change); M the mergee (X's newMainParent when that is a QELT link); D the
// new parent directory (X's newMainParent when a directory, M's mainParent
// with a mergee, else none).

#include "attrindex/IndexMaintenance.h"
#include "attrindex/IndexManagement.h"
#include "kernel/Kernel.h"
#include "namespace/RenameRequest.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

constexpr uint32_t DATE_MASK_ACCESS_AND_STATUS = DATE_MASK_ACCESS | DATE_MASK_STATUS_CHANGE;

void Notify(DiskVolume* volume, int32_t op, FSO* first, FSO* second, FSO* third, const char* name,
            status_t* status) {
  *status = kernel::notify_listener(op, volume->nsid, VnodeIDOf(first), second != nullptr ? VnodeIDOf(second) : 0,
                                    VnodeIDOf(third), name);
}

bool ItemIsWriteLocked(RenameRequest* request, FSO* object) {
  RDWorkItem* item = GetFSOWorkItem(request, object);
  return item != nullptr && item->writeLocked;
}

// Takes O's old name out of the name index; the new one went in beforehand
// (RDEnterNewNamesInNameIndex), unless that was not needed, and live queries
// hear of it now.
void TakeOldNameOutOfNameIndex(RenameRequest* request, RDWorkItem* item, FSO* mergee) {
  FSO* object = item->object;
  const char* newName = RDNewIndexedName(request, item, mergee);
  if (newName == nullptr) return;
  ChangeNameIndexForFSO(request->volume, object, object->trueName, item->newNameIndexed ? nullptr : newName);
  // The new name went in quietly; live queries hear of it after the old one.
  if (item->newNameIndexed) TellLiveQueriesAboutName(request->volume, object, newName, true);
}

// Steps 4 to 6: the notifications, dates and name index.
void AnnounceChange(RenameRequest* request, RDWorkItem* item, FSO* formerParent, FSO* mergee, FSO* newParent) {
  DiskVolume* volume = request->volume;
  FSO* object = item->object;
  status_t status = B_OK;
  if (mergee != nullptr) {
    Notify(volume, B_ENTRY_REMOVED, newParent, nullptr, mergee, mergee->trueName, &status);
    if (status != B_OK) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent: B_ENTRY_REMOVED notification for removing mergee %s in %s, error code %d.\n",
          FSOAsString(mergee), FSOAsString(newParent), static_cast<int>(status));
    }
  }
  if (newParent != nullptr) {
    ChangeFSODates(volume, formerParent, DATE_MASK_ACCESS_AND_STATUS, DATE_NOW);
    ChangeFSODates(volume, newParent, DATE_MASK_ACCESS_AND_STATUS, DATE_NOW);
    ChangeFSODates(volume, object, DATE_MASK_STATUS_CHANGE, DATE_NOW);
    TakeOldNameOutOfNameIndex(request, item, mergee);
    const char* newName = object == request->renamedObject ? request->destinationName
                          : mergee != nullptr             ? mergee->trueName
                                                          : object->trueName;
    Notify(volume, B_ENTRY_MOVED, formerParent, newParent, object, newName, &status);
    if (status != B_OK) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent: B_ENTRY_MOVED notification for movement of %s from %s to %s, new name "
          "\"%s\", error code %d.\n",
          FSOAsString(object), FSOAsString(formerParent), FSOAsString(newParent), newName, static_cast<int>(status));
    }
  } else if (object == request->renamedObject) {
    ChangeFSODates(volume, object, DATE_MASK_STATUS_CHANGE, DATE_NOW);
    ChangeFSODates(volume, formerParent, DATE_MASK_ACCESS_AND_STATUS, DATE_NOW);
    TakeOldNameOutOfNameIndex(request, item, nullptr);
    Notify(volume, B_ENTRY_MOVED, formerParent, formerParent, object, request->destinationName, &status);
    if (status != B_OK) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent: B_ENTRY_MOVED notification for name change of %s in %s, new name \"%s\", "
          "error code %d.\n",
          FSOAsString(object), FSOAsString(formerParent), request->destinationName, static_cast<int>(status));
    }
  } else {
    ChangeFSODates(volume, formerParent, DATE_MASK_ACCESS_AND_STATUS, DATE_NOW);
    Notify(volume, B_ENTRY_REMOVED, formerParent, nullptr, object, object->trueName, &status);
    if (status != B_OK) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent: B_ENTRY_REMOVED notification for actually removing deleted %s from %s, "
          "error code %d.\n",
          FSOAsString(object), FSOAsString(formerParent), static_cast<int>(status));
    }
  }
  if (item->placeholder != nullptr) {
    Notify(volume, B_ENTRY_CREATED, formerParent, nullptr, item->placeholder, item->placeholder->trueName, &status);
    if (status != B_OK) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent: B_ENTRY_CREATED notification for creating placeholder %s in %s, error code "
          "%d.\n",
          FSOAsString(item->placeholder), FSOAsString(formerParent), static_cast<int>(status));
    }
  }
}

// Step 7: the old entry names the placeholder, or goes.
bool ReleaseOldEntry(RDWorkItem* item, FSO* formerParent) {
  FSO* object = item->object;
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, object->trueName);
  if (item->placeholder != nullptr) {
    FSO* placeholder = item->placeholder;
    if (placeholder->mainParent != formerParent) {
      kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  Placeholder %s has parent %s, but it should be %s.\n",
                      FSOAsString(placeholder), FSOAsString(placeholder->mainParent), FSOAsString(formerParent));
      return false;
    }
    if (!ChangeDirectoryEntry_locked(formerParent, &key, object, placeholder)) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent Bug!  Unable to overwrite old parent directory (%s) entry for old %s with new "
          "placeholder %s.\n",
          FSOAsString(formerParent), FSOAsString(object), FSOAsString(placeholder));
      return false;
    }
    item->placeholder = nullptr;
    return true;
  }
  if (!DeleteDirectoryEntry_locked(formerParent, &key, object)) {
    kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  Unable to remove %s from old parent %s.\n", FSOAsString(object),
                    FSOAsString(formerParent));
    return false;
  }
  return true;
}

// Step 8: the new entry.
bool TakeNewEntry(RenameRequest* request, FSO* object, FSO* mergee, FSO* newParent) {
  if (mergee != nullptr) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, mergee->trueName);
    if (!ChangeDirectoryEntry_locked(newParent, &key, mergee, object)) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent Bug!  Unable to overwrite new parent directory (%s) entry for old mergee %s "
          "with new merging %s.\n",
          FSOAsString(newParent), FSOAsString(mergee), FSOAsString(object));
      return false;
    }
    return true;
  }
  if (object == request->deletedObject) {
    if (newParent != nullptr) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent Bug!  The deleted %s is moving to a new parent %s.  It should only move to "
          "nowhere (NULL) or merge.\n",
          FSOAsString(object), FSOAsString(newParent));
      return false;
    }
    return true;
  }
  if (object == request->renamedObject) {
    if (newParent != nullptr && newParent != request->destinationDirectory) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent Bug!  Renamed %s is moving to a new parent %s, but it should be moving to "
          "%s.\n",
          FSOAsString(object), FSOAsString(newParent), FSOAsString(request->destinationDirectory));
      return false;
    }
    if (!request->destinationEntryMade) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent Bug!  Renamed %s is moving to a new parent %s (can be NULL if same parent), "
          "but no directory entry has been pre-created.\n",
          FSOAsString(object), FSOAsString(newParent));
      return false;
    }
    request->destinationEntryMade = 0;
    return true;
  }
  kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  %s is moving to a new parent %s, but it isn't the renamed %s or "
                  "the deleted %s.\n",
                  FSOAsString(object), FSOAsString(newParent), FSOAsString(request->renamedObject),
                  FSOAsString(request->deletedObject));
  return false;
}

// Step 9: every link to the mergee now points at the merger.
bool RetargetLinksOfMergee(RenameRequest* request, FSO* object, FSO* mergee) {
  for (FSO** link = mergee->extraParents; link != nullptr && *link != nullptr; link++) {
    FSO* referrer = *link;
    if (!ItemIsWriteLocked(request, referrer)) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent Bug!  %s, which points to the mergee %s, does not have a write locked work "
          "unit, so can't change it to point to the merger %s.\n",
          FSOAsString(referrer), FSOAsString(mergee), FSOAsString(object));
      return false;
    }
    if (!IsValidFSO(referrer) || referrer->kind != FSO_KIND_QELT_LINK || referrer->qelt.target != mergee) {
      kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  %s, which was supposed to point to the mergee %s, does not.\n",
                      FSOAsString(referrer), FSOAsString(mergee));
      return false;
    }
    PublishQELTTarget(referrer, object);
    ChangeFSODates(request->volume, referrer, DATE_MASK_ACCESS_AND_STATUS, DATE_NOW);
  }
  return true;
}

// Step 12 for a merger: the names trade places and the mergee is removed.
bool FinishMerger(RenameRequest* request, RDWorkItem* item, FSO* mergee) {
  FSO* object = item->object;
  DiskVolume* volume = request->volume;
  if (object == request->renamedObject) {
    kernel::dprintf(
        "KOMU:RDWorkChangeMainParent Bug!  Merging %s with an existing mergee %s, but it is the renamed object, which "
        "never merges.\n",
        FSOAsString(object), FSOAsString(mergee));
    return false;
  }
  ChangeNameIndexForFSO(volume, mergee, mergee->trueName, nullptr);
  // Its removal from the indices, when its last reference goes, must not look
  // for that name again.
  mergee->nameUnindexed = 1;
  // The mergee gets a blanked text of the merger's former length, so that
  // nothing finds a name of the merger's on it; the former text itself may
  // still be read and goes at cleanup.
  item->retiredName = object->trueName;
  PublishTrueName(object, mergee->trueName);
  PublishTrueName(mergee, item->blankedName);
  item->blankedName = nullptr;
  // The kernel may hold the mergee long after this (a program looked its
  // name up just before), and what it reads through it must be the object
  // that now has that name: the mergee keeps its target, and a reference to
  // it, so that a readlink or a walk through the mergee still leads to the
  // merger wherever it goes, and never to freed memory. It keeps no parent
  // and no list of links (those now point at the merger).
  void* held = nullptr;
  status_t status = kernel::get_vnode(volume->nsid, VnodeIDOf(object), &held);
  if (status != B_OK || held != object) {
    kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  Unable to hold the merger %s for the mergee %s, code %d.\n",
                    FSOAsString(object), FSOAsString(mergee), static_cast<int>(status));
    if (status == B_OK) kernel::put_vnode(volume->nsid, VnodeIDOf(object));
    PublishQELTTarget(mergee, nullptr);
  }
  item->retiredMergeeExtraParents = mergee->extraParents;
  PublishExtraParents(mergee, nullptr);
  PublishMainParent(mergee, nullptr);
  request->retiredMemory = 1;
  status = kernel::remove_vnode(volume->nsid, VnodeIDOf(mergee));
  if (status != B_OK) {
    kernel::dprintf(
        "KOMU:RDWorkChangeMainParent Bug!  remove_vnode failed with code %d when removing the mergee %s, merger is "
        "%s.\n",
        static_cast<int>(status), FSOAsString(mergee), FSOAsString(object));
    return false;
  }
  return true;
}

// Step 12 for the deleted object.
bool FinishDeleted(RenameRequest* request, FSO* object) {
  DiskVolume* volume = request->volume;
  if (object->kind == FSO_KIND_QELT_LINK) {
    FSO* target = object->qelt.target;
    RDWorkItem* targetItem = GetFSOWorkItem(request, target);
    if (targetItem == nullptr || !targetItem->writeLocked) {
      kernel::dprintf(
          "KOMU:RDWorkChangeMainParent Bug!  Deleting %s, but target %s doesn't have a write locked work unit.\n",
          FSOAsString(object), FSOAsString(target));
      return false;
    }
    // A target whose own change came first has installed an array that
    // already leaves this link out.
    if (!RemoveQELTLinkReferenceFromFSO(volume, target, object) &&
        !(targetItem->extraParentsPrepared && targetItem->newExtraParents == nullptr)) {
      kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  Unable to remove to-be-deleted %s from list of parents in %s.\n",
                      FSOAsString(object), FSOAsString(target));
      return false;
    }
    ChangeFSODates(volume, target, DATE_MASK_STATUS_CHANGE, DATE_NOW);
    // Nothing else tells a node monitor (or a kernel caching the target's
    // stat) that the target lost a name and changed its date.
    status_t notified = kernel::notify_listener(B_STAT_CHANGED, volume->nsid, 0, 0, VnodeIDOf(target), nullptr);
    if (notified != B_OK) {
      kernel::dprintf("KOMU:RDWorkChangeMainParent: B_STAT_CHANGED notification for %s, which lost the link %s, "
                      "error code %d.\n",
                      FSOAsString(target), FSOAsString(object), static_cast<int>(notified));
    }
    PublishQELTTarget(object, nullptr);
  }
  // An index goes with its keys and out of its standard slot now, while it
  // is write-locked: someone may hold it for long, and nothing would take a
  // freed object out of an index that can no longer be found.
  if (object->kind == FSO_KIND_INDEX) RetireDeletedIndex(volume, object);
  status_t status = kernel::remove_vnode(volume->nsid, VnodeIDOf(object));
  if (status != B_OK) {
    kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  remove_vnode failed with code %d when removing the deleted object %s.\n",
                    static_cast<int>(status), FSOAsString(object));
    return false;
  }
  return true;
}

}  // namespace

bool RDWorkChangeMainParent(ThingRecord* key, uintptr_t* value, void* requestPointer) {
  RenameRequest* request = static_cast<RenameRequest*>(requestPointer);
  RDWorkItem* item = WorkItemOfVisit(key, value, "RDWorkChangeMainParent");
  if (item == nullptr) return false;
  FSO* object = item->object;
  const bool isRenamed = object == request->renamedObject;
  const bool isDeleted = object == request->deletedObject;
  if (item->newMainParent == nullptr && !isRenamed && !isDeleted) return true;
  if (!item->writeLocked) {
    kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  %s isn't write locked.\n", FSOAsString(object));
    return false;
  }
  FSO* formerParent = object->mainParent;
  if (formerParent == nullptr) {
    kernel::dprintf(
        "KOMU:RDWorkChangeMainParent Bug!  %s doesn't have a parent directory (and the root shouldn't be changing).\n",
        FSOAsString(object));
    return false;
  }
  FSO* mergee = nullptr;
  FSO* newParent = nullptr;
  if (item->newMainParent != nullptr && item->newMainParent->kind == FSO_KIND_QELT_LINK) {
    mergee = item->newMainParent;
    newParent = mergee->mainParent;
  } else {
    newParent = item->newMainParent;
  }
  if (newParent == nullptr && !isDeleted && !isRenamed) {
    kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  New main parent is NULL for %s, but it is not the deleted %s or "
                    "renamed %s.\n",
                    FSOAsString(object), FSOAsString(request->deletedObject), FSOAsString(request->renamedObject));
    return false;
  }

  AnnounceChange(request, item, formerParent, mergee, newParent);
  if (!ReleaseOldEntry(item, formerParent)) return false;
  if (!TakeNewEntry(request, object, mergee, newParent)) return false;
  if (mergee != nullptr && !RetargetLinksOfMergee(request, object, mergee)) return false;

  if (object->extraParents != nullptr) {
    item->retiredExtraParents = object->extraParents;
    request->retiredMemory = 1;
  }
  PublishExtraParents(object, item->newExtraParents);  // read by diagnostics without the object's lock
  item->newExtraParents = nullptr;
  if (newParent != nullptr) PublishMainParent(object, newParent);
  if (isDeleted && mergee == nullptr) PublishMainParent(object, nullptr);

  if (mergee != nullptr) return FinishMerger(request, item, mergee);
  if (isDeleted) return FinishDeleted(request, object);
  if (isRenamed) {
    if (request->newTrueName == nullptr) {
      kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  New name string for the renamed %s isn't there!\n",
                      FSOAsString(object));
      return false;
    }
    request->oldTrueName = object->trueName;  // retired at cleanup
    PublishTrueName(object, request->newTrueName);
    request->newTrueName = nullptr;
    request->retiredMemory = 1;
    return true;
  }
  kernel::dprintf("KOMU:RDWorkChangeMainParent Bug!  Not correctly processing %s.\n", FSOAsString(object));
  return false;
}
