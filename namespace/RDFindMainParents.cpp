// Gathering the objects a rename or delete can cut off from the root, and
// choosing each one's main parent afterwards: its current one, the
// destination directory (renamed object only) or one of the QELT links that
// point at it. An attempt that would leave some object without a way back to
// the root (a disconnected cycle) is refused with B_LINK_LIMIT.
#include "kernel/Kernel.h"
#include "namespace/RenameRequest.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

// ---- The descendant search ------------------------------------------------------

bool RDWorkAddChildItems(ThingRecord* /*key*/, uintptr_t* value, void* requestPointer) {
  RenameRequest* request = static_cast<RenameRequest*>(requestPointer);
  FSO* child = reinterpret_cast<FSO*>(*value);
  if (!IsValidFSO(child)) {
    kernel::dprintf("KOMU:RDWorkAddChildItems Corrupt directory entry %s.\n", FSOAsString(child));
    return false;
  }
  // Files, symbolic links and indices never need a new main parent because of
  // this change: nothing hangs below them.
  if (child->kind != FSO_KIND_DIRECTORY && child->kind != FSO_KIND_QELT_LINK) return true;
  if (GetFSOWorkItem(request, child) != nullptr) return true;
  RDWorkItem* item = nullptr;
  if (MakeFSOWorkItemBlindly(request, child, &item) != B_OK) {
    kernel::dprintf("KOMU:RDWorkAddChildItems Unable to create work record for %s.\n", FSOAsString(child));
    return false;
  }
  AddToTailOfPendingList(request, item);
  return true;
}

status_t RDFindDescendantChildren(RenameRequest* request) {
  for (;;) {
    RDWorkItem* item = RemoveFromHeadOfPendingList(request);
    if (item == nullptr) return B_OK;
    FSO* object = item->object;
    if (!IsValidFSO(object)) {
      kernel::dprintf("KOMU:RDFindDescendantChildren Corrupt data for %s.\n", FSOAsString(object));
      return B_BAD_VALUE;
    }
    bool ok = true;
    if (object->kind == FSO_KIND_DIRECTORY) {
      ok = AVLDupIterate(object->directory.entries, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
                         RDWorkAddChildItems, request);
    } else if (object->kind == FSO_KIND_QELT_LINK) {
      uintptr_t target = reinterpret_cast<uintptr_t>(object->qelt.target);
      ok = RDWorkAddChildItems(nullptr, &target, request);
    }
    if (!ok) {
      kernel::dprintf("KOMU:RDFindDescendantChildren Problems when adding children of %s.\n", FSOAsString(object));
      return B_ERROR;
    }
  }
}

// ---- Choosing main parents -------------------------------------------------------------

bool RDIsValidMainParent(RenameRequest* request, RDWorkItem* item, FSO* candidate) {
  FSO* object = item->object;
  if (object == request->volume->rootDirectory) {
    if (candidate == nullptr) return true;
    kernel::dprintf("KOMU:RDIsValidMainParent Bug!  Candidate parent %s for root %s is not NULL.\n",
                    FSOAsString(candidate), FSOAsString(object));
    return false;
  }
  if (!IsValidFSO(candidate) ||
      (candidate->kind != FSO_KIND_DIRECTORY && candidate->kind != FSO_KIND_QELT_LINK)) {
    kernel::dprintf("KOMU:RDIsValidMainParent Bug! Candidate %s isn't valid!\n", FSOAsString(candidate));
    return false;
  }
  if (object == request->renamedObject && candidate == request->sourceDirectory &&
      request->sourceDirectory != request->destinationDirectory) {
    return false;
  }
  if (object == request->deletedObject && candidate == request->destinationDirectory) return false;
  RDWorkItem* candidateItem = GetFSOWorkItem(request, candidate);
  if (candidateItem != nullptr && candidateItem->orphan) return false;
  // A link the object would merge with must stay where it is: merging takes
  // over the link's directory entry, and the renamed object, the deleted
  // object and a link that moves itself all leave theirs.
  if (candidate->kind == FSO_KIND_QELT_LINK && candidate != object->mainParent &&
      (candidate == request->renamedObject || candidate == request->deletedObject ||
       (candidateItem != nullptr && candidateItem->newMainParent != nullptr))) {
    return false;
  }
  // Unaffected by the change, or already resolved: it keeps its way to the root.
  return true;
}

bool RDWorkAddOrphanToPendingList(ThingRecord* key, uintptr_t* value, void* requestPointer) {
  RenameRequest* request = static_cast<RenameRequest*>(requestPointer);
  RDWorkItem* item = WorkItemOfVisit(key, value, "RDWorkAddOrphanToPendingList");
  if (item == nullptr) return false;
  item->orphan = 1;
  item->newMainParent = nullptr;
  AddToTailOfPendingList(request, item);
  return true;
}

namespace {

// Steps b to d for one orphan: true when a valid main parent was found, with
// the item's newMainParent set (none when the current one stays).
bool ResolveOrphan(RenameRequest* request, RDWorkItem* item) {
  FSO* object = item->object;
  if (RDIsValidMainParent(request, item, object->mainParent)) {
    item->newMainParent = nullptr;
    return true;
  }
  if (object == request->renamedObject) {
    if (RDIsValidMainParent(request, item, request->destinationDirectory)) {
      item->newMainParent = request->destinationDirectory;
      return true;
    }
    return false;  // the renamed object never takes an extra parent
  }
  if (object->extraParents == nullptr) return false;
  for (FSO** link = object->extraParents; *link != nullptr; link++) {
    if (RDIsValidMainParent(request, item, *link)) {
      item->newMainParent = *link;
      return true;
    }
  }
  return false;
}

}  // namespace

status_t RDFindMainParents(RenameRequest* request) {
  if (request == nullptr || request->workTree == nullptr) {
    kernel::dprintf("KOMU:RDFindMainParents Called with NULL arguments!\n");
    return B_ERROR;
  }
  EmptyPendingList(request);
  if (!WalkWorkTree(request, RDWorkAddOrphanToPendingList)) {
    kernel::dprintf("KOMU:RDFindMainParents Corruption detected while initialising orphan list.\n");
    return B_ERROR;
  }
  // The list is a ring: the search goes round until a whole round over the
  // remaining orphans resolved nothing, or nothing is left.
  RDWorkItem* current = request->pendingHead;
  RDWorkItem* mark = current;
  bool passFlag = false;
  while (current != nullptr) {
    if (!current->orphan) {
      kernel::dprintf("KOMU:RDFindMainParents Bug!  Items in orphan list like %s should have the orphan flag true!\n",
                      FSOAsString(current->object));
      return B_ERROR;
    }
    bool resolved = ResolveOrphan(request, current);
    RDWorkItem* next = current->next;
    if (resolved) {
      current->orphan = 0;
      RemoveFromMiddleOfPendingList(request, current);
      mark = next;
      passFlag = false;
    } else if (current == mark) {
      if (passFlag) break;
      passFlag = true;
    }
    current = next != nullptr ? next : request->pendingHead;
    if (mark == nullptr) mark = current;
  }
  RDWorkItem* first = request->pendingHead;
  if (first == nullptr) return B_OK;
  // The deleted object alone may lose its way to the root, unless links
  // still point at it (links that cannot take it in: they would be left
  // pointing at a removed object).
  if (first->next == nullptr && first->object == request->deletedObject && first->object->extraParents == nullptr) {
    return B_OK;
  }
  kernel::dprintf(
      "KOMU:RDFindMainParents There would be some orphaned files, with no link back to the root (usually due to a "
      "disconnected cycle).  The first one is %s, and %s.\n",
      FSOAsString(first->object), first->next != nullptr ? "there are more" : "that's all");
  return B_LINK_LIMIT;
}
