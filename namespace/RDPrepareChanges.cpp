// Preparing what applying a rename or delete needs, before any write lock is
// taken: a placeholder link for every object that moves only because another
// change cut its way to the root, the new extraParents arrays, a work item
// (marked needsWriteLock) for every object that will be touched, so that
// nothing has to be allocated or locked once changes begin.
#include <cstring>

#include "kernel/Kernel.h"
#include "namespace/CreateCommon.h"
#include "namespace/RenameRequest.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

bool RDWorkAddThingsChangingParentsToPendingList(ThingRecord* key, uintptr_t* value, void* requestPointer) {
  RenameRequest* request = static_cast<RenameRequest*>(requestPointer);
  RDWorkItem* item = WorkItemOfVisit(key, value, "RDWorkAddThingsChangingParentsToPendingList");
  if (item == nullptr) return false;
  FSO* object = item->object;
  if (item->newMainParent == nullptr && object != request->renamedObject && object != request->deletedObject) {
    return true;
  }
  if (object->mainParent == nullptr) {
    kernel::dprintf(
        "KOMU:RDWorkAddThingsChangingParentsToPendingList Bug!  Trying to change the main parent of %s, which has a "
        "NULL main parent (usually the root).\n",
        FSOAsString(object));
    return false;
  }
  AddToTailOfPendingList(request, item);
  return true;
}

namespace {

int32_t CountLinks(FSO* const* links) {
  int32_t count = 0;
  if (links != nullptr) {
    while (links[count] != nullptr) count++;
  }
  return count;
}

// A work item for object, marked needsWriteLock. The item's status.
status_t MarkedItemFor(RenameRequest* request, FSO* object) {
  RDWorkItem* item = nullptr;
  status_t status = MakeFSOWorkItemSafely(request, object, &item);
  if (status == B_OK) item->needsWriteLock = 1;
  return status;
}

// Step b: the QELT link that keeps the object's old name in its old directory.
status_t MakePlaceholder(RenameRequest* request, RDWorkItem* item, FSO* formerParent) {
  FSO* object = item->object;
  status_t failure = B_NO_MEMORY;
  FSO* placeholder = AllocateQELTLinkFSO(request->volume, object->trueName, object, &failure);
  if (placeholder == nullptr) {
    kernel::dprintf("KOMU:RDPrepareMovedItemsAndReferences Can't make QELT link targetting %s.\n",
                    FSOAsString(object));
    return failure;
  }
  // Not an entry of the former parent yet: the old entry is switched over to
  // it while changes are applied.
  PublishMainParent(placeholder, formerParent);
  placeholder->uid = object->uid;
  placeholder->gid = object->gid;
  placeholder->mode |= LINK_PERMISSIONS;
  item->placeholder = placeholder;
  status_t status = MarkedItemFor(request, formerParent);
  if (status != B_OK) {
    kernel::dprintf("KOMU:RDPrepareMovedItemsAndReferences Unable to create work unit for former main parent %s of %s.\n",
                    FSOAsString(formerParent), FSOAsString(object));
  }
  return status;
}

// Step c: the mergee and every link pointing at it. Answers the item's status.
status_t MarkMergeeAndItsLinks(RenameRequest* request, FSO* object, FSO* mergee) {
  status_t status = MarkedItemFor(request, mergee);
  if (status != B_OK) {
    kernel::dprintf("KOMU:RDPrepareMovedItemsAndReferences Unable to create work unit for %s being merged with %s.\n",
                    FSOAsString(mergee), FSOAsString(object));
    return status;
  }
  // Making items takes read locks, never changes arrays: walking M's array is safe.
  for (FSO** link = mergee->extraParents; link != nullptr && *link != nullptr; link++) {
    status = MarkedItemFor(request, *link);
    if (status != B_OK) {
      kernel::dprintf(
          "KOMU:RDPrepareMovedItemsAndReferences Unable to create work unit for %s which references the mergee %s.\n",
          FSOAsString(*link), FSOAsString(mergee));
      return status;
    }
  }
  return B_OK;
}

// Step f: the object's extra parents but the mergee, then the mergee's, then
// the placeholder. None when there are none. A deleted object that does not
// merge is left out wherever it appears: it is going away, and the array is
// installed whether the deletion is applied before or after this change.
status_t MakeNewExtraParents(RenameRequest* request, RDWorkItem* item, FSO* mergee) {
  FSO* object = item->object;
  const FSO* leaving = nullptr;
  RDWorkItem* deletedItem = GetFSOWorkItem(request, request->deletedObject);
  if (deletedItem != nullptr && deletedItem->newMainParent == nullptr) leaving = request->deletedObject;
  item->extraParentsPrepared = 1;
  int32_t own = CountLinks(object->extraParents);
  int32_t ownKept = 0;
  for (int32_t i = 0; i < own; i++) {
    if (object->extraParents[i] != mergee && object->extraParents[i] != leaving) ownKept++;
  }
  int32_t mergees = mergee != nullptr ? CountLinks(mergee->extraParents) : 0;
  int32_t mergeesKept = 0;
  for (int32_t i = 0; i < mergees; i++) {
    if (mergee->extraParents[i] != leaving) mergeesKept++;
  }
  int32_t count = ownKept + mergeesKept + (item->placeholder != nullptr ? 1 : 0);
  if (count == 0) return B_OK;
  DiskVolume* volume = request->volume;
  FSO** array = static_cast<FSO**>(volume->poolAllocate(volume->poolHandle, sizeof(FSO*) * (count + 1)));
  if (array == nullptr) {
    kernel::dprintf(
        "KOMU:RDPrepareMovedItemsAndReferences Unable to allocate memory for %d references array for morphing %s.\n",
        static_cast<int>(count), FSOAsString(object));
    return B_NO_MEMORY;
  }
  int32_t filled = 0;
  for (int32_t i = 0; i < own; i++) {
    if (object->extraParents[i] != mergee && object->extraParents[i] != leaving) array[filled++] = object->extraParents[i];
  }
  for (int32_t i = 0; i < mergees; i++) {
    if (mergee->extraParents[i] != leaving) array[filled++] = mergee->extraParents[i];
  }
  if (item->placeholder != nullptr) array[filled++] = item->placeholder;
  array[filled] = nullptr;
  item->newExtraParents = array;
  return B_OK;
}

// The text the mergee keeps once it has given its name to the merger: the
// merger's former name with every byte replaced by '-'.
status_t MakeBlankedName(RenameRequest* request, RDWorkItem* item) {
  size_t length = strlen(item->object->trueName);
  DiskVolume* volume = request->volume;
  item->blankedName = static_cast<char*>(volume->poolAllocate(volume->poolHandle, length + 1));
  if (item->blankedName == nullptr) {
    kernel::dprintf("KOMU:RDPrepareMovedItemsAndReferences Unable to allocate the blanked name for merging %s.\n",
                    FSOAsString(item->object));
    return B_NO_MEMORY;
  }
  memset(item->blankedName, '-', length);
  item->blankedName[length] = '\0';
  return B_OK;
}

status_t PrepareOneItem(RenameRequest* request, RDWorkItem* item) {
  FSO* object = item->object;
  FSO* formerParent = object->mainParent;
  item->needsWriteLock = 1;
  status_t status;
  if (object != request->renamedObject && object != request->deletedObject) {
    status = MakePlaceholder(request, item, formerParent);
    if (status != B_OK) return status;
  }
  FSO* mergee = nullptr;
  FSO* newParentDirectory = nullptr;
  if (item->newMainParent != nullptr && item->newMainParent->kind == FSO_KIND_QELT_LINK) {
    mergee = item->newMainParent;
    status = MarkMergeeAndItsLinks(request, object, mergee);
    if (status != B_OK) return status;
    status = MakeBlankedName(request, item);
    if (status != B_OK) return status;
    newParentDirectory = mergee->mainParent;
  } else {
    newParentDirectory = item->newMainParent;
  }
  if (newParentDirectory != nullptr) {
    status = MarkedItemFor(request, newParentDirectory);
    if (status != B_OK) {
      kernel::dprintf("KOMU:RDPrepareMovedItemsAndReferences Unable to create work unit for new parent %s of former %s.\n",
                      FSOAsString(newParentDirectory), FSOAsString(object));
      return status;
    }
  }
  if (object == request->deletedObject && newParentDirectory == nullptr && object->kind == FSO_KIND_QELT_LINK) {
    status = MarkedItemFor(request, object->qelt.target);
    if (status != B_OK) {
      kernel::dprintf(
          "KOMU:RDPrepareMovedItemsAndReferences Unable to create work unit for %s, which is the target of the "
          "to-be-deleted %s.\n",
          FSOAsString(object->qelt.target), FSOAsString(object));
      return status;
    }
  }
  return MakeNewExtraParents(request, item, mergee);
}

}  // namespace

status_t RDPrepareMovedItemsAndReferences(RenameRequest* request) {
  EmptyPendingList(request);
  if (!WalkWorkTree(request, RDWorkAddThingsChangingParentsToPendingList)) {
    kernel::dprintf("KOMU:RDPrepareMovedItemsAndReferences Corrupted data.\n");
    return B_ERROR;
  }
  // Items made below go into the work tree only; the list holds exactly the
  // changing items gathered above.
  for (RDWorkItem* item = RemoveFromHeadOfPendingList(request); item != nullptr;
       item = RemoveFromHeadOfPendingList(request)) {
    status_t status = PrepareOneItem(request, item);
    if (status != B_OK) {
      EmptyPendingList(request);
      return status;
    }
  }
  return B_OK;
}
