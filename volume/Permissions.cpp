// The permission test every operation applies before it reads or changes an
// object. The granted set is built class by class (others, root, group,
// owner), and any one requested bit in it is enough. A caller the host has
// already checked (kernel::CallerAccessChecked: the Linux kernel applies the
// POSIX rules, supplementary groups and all, before the daemon calls) is let
// through, but for writing a read-only volume.
#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

constexpr int ACCESS_READ = 4;
constexpr int ACCESS_WRITE = 2;
constexpr int ACCESS_EXECUTE = 1;
constexpr int ACCESS_ALL = ACCESS_READ | ACCESS_WRITE | ACCESS_EXECUTE;

}  // namespace

status_t PermissionAllowed(DiskVolume* volume, FSO* fso, int requestedAccess) {
  const int requested = requestedAccess & ACCESS_ALL;
  if (requested == 0) return B_OK;
  if (!IsValidVolume(volume) || !IsValidFSO(fso)) {
    kernel::dprintf("KOMU:PermissionAllowed Bug!  Bad volume $%X or object %s.\n", Low32(volume), FSOAsString(fso));
    return B_ERROR;
  }

  const int usable = VolumeIsReadOnly(volume) ? (ACCESS_READ | ACCESS_EXECUTE) : ACCESS_ALL;
  if (kernel::CallerAccessChecked() && (requested & ~usable) == 0) return B_OK;
  const uid_t user = kernel::geteuid();
  const gid_t group = kernel::getegid();
  const bool isRoot = user == 0;

  int granted = static_cast<int>(fso->mode) & ACCESS_ALL & usable;
  if (granted & requested) return B_OK;
  if (isRoot) {
    granted |= (ACCESS_READ | ACCESS_WRITE) & usable;
    if (granted & requested) return B_OK;
  }
  if (isRoot || group == fso->gid) {
    granted |= static_cast<int>(fso->mode >> 3) & ACCESS_ALL & usable;
    if (granted & requested) return B_OK;
  }
  if (isRoot || user == fso->uid) {
    granted |= static_cast<int>(fso->mode >> 6) & ACCESS_ALL & usable;
    if (granted & requested) return B_OK;
  }

  kernel::dprintf("KOMU:PermissionAllowed %s doesn't include requested permission $%X for user %d group %d.\n",
                  FSOAsString(fso), static_cast<unsigned>(requested), static_cast<int>(user),
                  static_cast<int>(group));
  return (VolumeIsReadOnly(volume) && (requested & ACCESS_WRITE)) ? B_READ_ONLY_DEVICE : B_PERMISSION_DENIED;
}
