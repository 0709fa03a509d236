// The kernel's access test for an object.
#include "kernel/Kernel.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

int KOMU_access(void* ns, void* node, int mode) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_access: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  // A fake symbolic link view has no permissions of its own and is refused.
  FSO* fso = static_cast<FSO*>(node);
  if (ViewCodeOf(node) != VIEW_OBJECT || !IsValidFSO(fso)) {
    kernel::dprintf("KOMU_access: invalid input FSO pointer $%X.\n", Low32(node));
    return B_ERROR;
  }
  status_t status = PermissionAllowed(volume, fso, mode);
  if (status != B_OK) {
    kernel::dprintf("KOMU_access: Don't have permission $%X to access %s\n", static_cast<unsigned>(mode),
                    FSOAsString(fso));
  }
  return status;
}
