// Destroying a removed object when the kernel drops its last reference (the
// kernel's remove_vnode).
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
  if (ViewCodeOf(node) != VIEW_OBJECT) return B_OK;  // a view has nothing to destroy
  FSO* fso = static_cast<FSO*>(node);
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU_remove_vnode: Invalid node pointer because $%X isn't a pointer to a valid file system object!\n",
                    Low32(node));
    return B_ERROR;
  }
  // Out of every index first: the index entries hold the object by pointer.
  RemoveAllAttributesFromIndex(volume, fso);
  status_t deactivateStatus = DeactivateFSO(fso);
  int deallocateStatus = DeallocateAnyFSO(volume, fso);
  if (deallocateStatus < 0) return deallocateStatus;
  if (deactivateStatus < 0) return deactivateStatus;
  return B_OK;
}
