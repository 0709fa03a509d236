// The name rules and the common opening of the create operations.
#include "namespace/CreateCommon.h"

#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "namespace/CreateOperations.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {
// Same value as W_OK in the POSIX access call; PermissionAllowed takes it as the access mode
// wanted.
constexpr int WRITE_ACCESS = 2;
// Octal 02000. It lies inside NEW_ENTRY_PERMISSION_BITS, so a caller of mkdir can also ask for it
// directly.
constexpr uint32_t SET_GROUP_ID_BIT = 0x400;
}

void GiveNewObjectItsGroup(const FSO* directory, FSO* created) {
  if ((directory->mode & SET_GROUP_ID_BIT) == 0) return;
  created->gid = directory->gid;
  // Reads the type bits, so created->mode must be set before this call. With permissions 0x1ED, a
  // new subdirectory of a set-group-id directory ends up with 0x5ED; a new symbolic link takes the
  // group but not the bit.
  if ((created->mode & S_IFMT_BITS) == S_IFDIR_BITS) created->mode |= SET_GROUP_ID_BIT;
}

status_t CheckCreateArguments(const CreateOperationTexts& texts, void* ns, void* dir, const char* name,
                              DiskVolume** volumeOut, FSO** directoryOut) {
  // The name is tested first, so a bad name decides the answer even when the volume or directory
  // is bad too. The two outputs are written only once every test has passed, and no lock is taken
  // here.
  status_t status = CheckNewEntryName(texts.operation, name);
  if (status != B_OK) return status;
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("%s: invalid input disk volume pointer $%X.\n", texts.operation, Low32(volume));
    return B_ERROR;
  }
  bool isView = false;
  FSO* directory = ValidFSOOfNode(dir, &isView);
  // A view can still resolve to an object, so testing for nullptr alone would let one through.
  if (directory == nullptr || isView) {
    kernel::dprintf(texts.invalidDirectory, Low32(dir));
    return B_ERROR;
  }
  *volumeOut = volume;
  *directoryOut = directory;
  return B_OK;
}

status_t CheckBaseIsDirectory(const CreateOperationTexts& texts, FSO* directory) {
  if (directory->kind != FSO_KIND_DIRECTORY) {
    kernel::dprintf(texts.notADirectory, FSOAsString(directory));
    return B_NOT_A_DIRECTORY;
  }
  return B_OK;
}

status_t WriteLockForCreation(const CreateOperationTexts& texts, FSO* fso) {
  // Threads that create in one directory take its lock in turn, each briefly.
  status_t status = WriteLockTryingFirst(fso);
  // A failed status means the caller holds nothing and must return without unlocking.
  if (status != B_OK) kernel::dprintf(texts.lockFailed, FSOAsString(fso), static_cast<int>(status));
  return status;
}

bool IsDeletedObject(const DiskVolume* volume, const FSO* fso) {
  // The root is exempt because a missing main parent does not mark it as deleted.
  return fso->mainParent == nullptr && fso != volume->rootDirectory;
}

status_t CheckDirectoryTakesNewEntries(const CreateOperationTexts& texts, DiskVolume* volume, FSO* directory) {
  // A deleted directory that is still open or held: an entry made in it could
  // never be reached again, and its object would stay until unmount.
  if (IsDeletedObject(volume, directory)) {
    kernel::dprintf("%s: %s has been deleted, so nothing new can be made in it.\n", texts.operation,
                    FSOAsString(directory));
    return B_ENTRY_NOT_FOUND;
  }
  status_t status = PermissionAllowed(volume, directory, WRITE_ACCESS);
  if (status != B_OK) kernel::dprintf(texts.noPermission, FSOAsString(directory));
  return status;
}

void NotifyEntryCreated(const char* operation, DiskVolume* volume, FSO* directory, FSO* created) {
  status_t status = kernel::notify_listener(B_ENTRY_CREATED, volume->nsid, VnodeIDOf(directory), 0,
                                            VnodeIDOf(created), created->trueName);
  if (status != B_OK) {
    kernel::dprintf("%s: B_ENTRY_CREATED notification for creating %s in %s, error code %d.\n", operation,
                    FSOAsString(created), FSOAsString(directory), static_cast<int>(status));
  }
}

namespace {

// Carries the arguments of NotifyEntryCreated through the single void pointer that the index
// upkeep hands to its callback.
struct Announcement {
  const char* operation;
  DiskVolume* volume;
  FSO* directory;
  FSO* created;
};

void Announce(void* context) {
  const Announcement* a = static_cast<const Announcement*>(context);
  NotifyEntryCreated(a->operation, a->volume, a->directory, a->created);
}

}  // namespace

void EnterAndAnnounceNewEntry(const char* operation, DiskVolume* volume, FSO* directory, FSO* created) {
  // Lives on this stack frame, so Announce may use it only until EnterNewEntryInStandardIndices
  // returns.
  Announcement announcement = {operation, volume, directory, created};
  EnterNewEntryInStandardIndices(volume, directory, created, Announce, &announcement);
}
