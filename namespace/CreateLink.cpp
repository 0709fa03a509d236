// KOMU_link: a QELT link, an object of its own in the directory that points
// at a target and gives that target an extra parent.
//
// Steps under the directory's and the target's write locks (only one lock
// when the target is the directory): allocate -> enter in the directory ->
// list the link in the target's extraParents, undone in reverse order on
// failure; then the directory's modification date, B_ENTRY_CREATED and the
// standard indices. The back reference comes before the date so that a
// failure leaves the directory exactly as it was.
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "namespace/CreateCommon.h"
#include "namespace/CreateOperations.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

const CreateOperationTexts LINK_TEXTS = {
    "KOMU_link",
    "KOMU_link: invalid input dir pointer $%X.\n",
    "KOMU_link: base %s isn't a directory object!\n",
    "KOMU_link unable to get write lock for %s, code %d.\n",
    "KOMU_link: %s doesn't have write access permission for contents (need the w flag).\n",
};

// Requires both write locks.
status_t MakeLinkLocked(DiskVolume* volume, FSO* directory, const char* name, FSO* target) {
  status_t status = CheckDirectoryWritable(LINK_TEXTS, volume, directory);
  if (status != B_OK) return status;
  FSO* link = AllocateQELTLinkFSO(volume, name, target);
  if (link == nullptr) {
    kernel::dprintf("KOMU_link: unable to allocate new QELT link FSO when making link \"%s\" in parent %s.\n", name,
                    FSOAsString(directory));
    return B_NO_MEMORY;
  }
  link->mode = S_IFLNK_BITS | LINK_PERMISSIONS;
  link->gid = directory->gid;
  status = AddFreshFSOToDirectory(volume, link, directory);
  if (status != B_OK) {
    kernel::dprintf("KOMU_link: unable to add link name \"%s\" to parent %s, code %d.\n", name,
                    FSOAsString(directory), static_cast<int>(status));
    DeallocateAnyFSO(volume, link);
    return status;
  }
  if (!AddQELTLinkReferenceToFSO(volume, target, link)) {
    kernel::dprintf("KOMU_link: Unable to add back reference to %s for %s.\n", FSOAsString(target),
                    FSOAsString(link));
    RemoveFSOFromDirectory(volume, link, directory);
    DeallocateAnyFSO(volume, link);
    return B_ERROR;
  }
  ChangeFSODates(volume, directory, DATE_MASK_MODIFICATION, DATE_NOW);
  NotifyEntryCreated("KOMU_link", volume, directory, link);
  AddFreshThingToStandardIndices(volume, link);
  return B_OK;
}

}  // namespace

int KOMU_link(void* ns, void* dir, const char* name, void* targetNode) {
  if (name == nullptr) {
    kernel::dprintf("KOMU_link: invalid input NULL name.\n");
    return B_ERROR;
  }
  DiskVolume* volume = nullptr;
  FSO* directory = nullptr;
  status_t status = CheckCreateArguments(LINK_TEXTS, ns, dir, name, &volume, &directory);
  if (status != B_OK) return status;
  bool targetIsView = false;
  FSO* target = ValidFSOOfNode(targetNode, &targetIsView);
  if (target == nullptr || targetIsView) {
    kernel::dprintf("KOMU_link: invalid target file system object pointer $%X.\n", Low32(targetNode));
    return B_ERROR;
  }
  status = CheckBaseIsDirectory(LINK_TEXTS, directory);
  if (status != B_OK) return status;

  status = WriteLockForCreation(LINK_TEXTS, directory);
  if (status != B_OK) return status;
  bool lockTarget = target != directory;
  if (lockTarget) {
    status = WriteLockForCreation(LINK_TEXTS, target);
    if (status != B_OK) {
      WriteUnlock(directory);
      return status;
    }
  }
  status = MakeLinkLocked(volume, directory, name, target);
  if (lockTarget) WriteUnlock(target);
  WriteUnlock(directory);
  return status;
}
