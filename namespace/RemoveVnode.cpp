// Destroying a removed object when the kernel drops its last reference (the
// kernel's remove_vnode).
//
// The object leaves every index before its record is freed; a marked object
// is swept out of every index, and one the sweep cannot clear is kept dead
// until unmount (stale entries and dead records: attrindex/IndexMaintenance.h).
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

int KOMU_remove_vnode(void* ns, void* node, char /*reenter*/) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_remove_vnode: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  if (ViewCodeOf(node) == VIEW_FAKE_SYMBOLIC_LINK) return ReleaseViewedObject(volume, node);  // nothing to destroy
  if (ViewCodeOf(node) != VIEW_OBJECT) return B_OK;
  FSO* fso = static_cast<FSO*>(node);
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU_remove_vnode: Invalid node pointer because $%X isn't a pointer to a valid file system object!\n",
                    Low32(node));
    return B_ERROR;
  }
  // A link merged away (its name unindexed at the merge) still has a target
  // only while it holds it: the object that took its name, given back once
  // the link is gone (the layer runs that release after this removal).
  FSO* heldTarget = nullptr;
  if (fso->kind == FSO_KIND_QELT_LINK && fso->nameUnindexed != 0) heldTarget = LoadQELTTarget(fso);
  RemoveAllAttributesFromIndex(volume, fso);
  bool mayBeNamedByAnIndex =
      fso->indexUpkeepIncomplete != 0 && RemoveStaleIndexEntriesOfFSO(volume, fso, nullptr) != B_OK;
  status_t deactivateStatus = DeactivateFSO(fso);
  int deallocateStatus;
  if (mayBeNamedByAnIndex) {
    kernel::dprintf("KOMU_remove_vnode: Keeping the memory of %s until unmount, marked dead, because an index that could not be searched may still name it.\n",
                    FSOAsString(fso));
    deallocateStatus = ReleaseFSOContentsKeepingRecord(volume, fso);
  } else {
    deallocateStatus = DeallocateAnyFSO(volume, fso);
  }
  if (heldTarget != nullptr) kernel::put_vnode(volume->nsid, VnodeIDOf(heldTarget));
  if (deallocateStatus < 0) return deallocateStatus;
  if (deactivateStatus < 0) return deactivateStatus;
  return B_OK;
}
