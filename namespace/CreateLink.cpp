// KOMU_link: a QELT link, an object of its own in the directory that points
// at a target and gives that target an extra parent.
//
// Steps under the directory's and the target's write locks (only one lock
// when the target is the directory), taken in the lock order: allocate ->
// enter in the directory -> list the link in the target's extraParents,
// undone in reverse order on failure. Then, with only the directory still
// locked: its modification date, B_ENTRY_CREATED and the standard indices.
// The target is let go first because that upkeep locks the indices directory
// and indices, and the target may be one of them: holding it would make the
// upkeep wait for itself. The back reference comes before the date so that
// a failure leaves the directory exactly as it was.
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

// Requires both write locks; gives the target's back (unless it is the
// directory) before the upkeep, and leaves the directory's held.
status_t MakeLinkLocked(DiskVolume* volume, FSO* directory, const char* name, FSO* target) {
  bool targetLocked = target != directory;
  status_t status = CheckDirectoryTakesNewEntries(LINK_TEXTS, volume, directory);
  // A link to a deleted object would keep pointing at it after its last
  // reference goes and it is freed.
  if (status == B_OK && IsDeletedObject(volume, target)) {
    kernel::dprintf("KOMU_link: target %s has been deleted, so no link to it can be made.\n", FSOAsString(target));
    status = B_ENTRY_NOT_FOUND;
  }
  FSO* link = nullptr;
  if (status == B_OK) {
    status_t failure = B_NO_MEMORY;
    link = AllocateQELTLinkFSO(volume, name, target, &failure);
    if (link == nullptr) {
      kernel::dprintf("KOMU_link: unable to allocate new QELT link FSO when making link \"%s\" in parent %s.\n",
                      name, FSOAsString(directory));
      status = failure;
    }
  }
  if (status == B_OK) {
    link->mode = S_IFLNK_BITS | LINK_PERMISSIONS;
    GiveNewObjectItsGroup(directory, link);
    status = AddFreshFSOToDirectory(volume, link, directory);
    if (status != B_OK) {
      kernel::dprintf("KOMU_link: unable to add link name \"%s\" to parent %s, code %d.\n", name,
                      FSOAsString(directory), static_cast<int>(status));
      DeallocateAnyFSO(volume, link);
    }
  }
  if (status == B_OK && !AddQELTLinkReferenceToFSO(volume, target, link)) {
    kernel::dprintf("KOMU_link: Unable to add back reference to %s for %s.\n", FSOAsString(target),
                    FSOAsString(link));
    RemoveFSOFromDirectory(volume, link, directory);
    DeallocateAnyFSO(volume, link);
    status = B_ERROR;
  }
  // The upkeep below locks the indices directory and indices, which the
  // target may be: it must not be held any more.
  if (targetLocked) WriteUnlock(target);
  if (status != B_OK) return status;
  EnterAndAnnounceNewEntry("KOMU_link", volume, directory, link);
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
  // The target node is read only when it is the start of a live block of
  // this volume's pool: an object of another volume is no target.
  bool targetIsView = false;
  FSO* target = kernel::PoolHoldsLiveBlock(volume->poolHandle, FSOOfNode(targetNode))
                    ? ValidFSOOfNode(targetNode, &targetIsView)
                    : nullptr;
  if (target == nullptr || targetIsView) {
    kernel::dprintf("KOMU_link: invalid target file system object pointer $%X.\n", Low32(targetNode));
    return B_ERROR;
  }
  status = CheckBaseIsDirectory(LINK_TEXTS, directory);
  if (status != B_OK) return status;

  // Behind the conversion gate: a rename or delete attempt, which reads
  // objects in the order it finds them, never waits for a link creation's
  // locks (taken in address order) while it holds one the creation needs,
  // and the extra parents it read stay as they were until it is done.
  status = EnterConversionGate(volume);
  if (status != B_OK) return status;
  FSO* failed = nullptr;
  status = WriteLockTwo(directory, target, &failed);
  if (status != B_OK) {
    kernel::dprintf(LINK_TEXTS.lockFailed, FSOAsString(failed), static_cast<int>(status));
    LeaveConversionGate(volume);
    return status;
  }
  status = MakeLinkLocked(volume, directory, name, target);
  WriteUnlock(directory);
  LeaveConversionGate(volume);
  return status;
}
