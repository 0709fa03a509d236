// The POSIX rules on access, ownership and the set-id bits (see Rules.h).
#include "posix/Rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace komuposix {

namespace {
constexpr mode_t kAnyExecute = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t kPermissionBits = 07777;
}  // namespace

bool AccessAllowed(const Credentials& caller, const Ownership& object, int mask) {
  // Other bits are ignored, so a mask holding nothing else counts as 0 and is allowed.
  mask &= R_OK | W_OK | X_OK;
  if (mask == 0) return true;
  if (caller.IsSuperuser()) {
    if ((mask & X_OK) == 0) return true;
    return S_ISDIR(object.mode) || (object.mode & kAnyExecute) != 0;
  }
  int granted;
  // The first class that matches decides alone: the owner of a 0077 file gets 0 from the owner's
  // digit and is refused, though others would be let in.
  if (caller.uid == object.uid) {
    granted = static_cast<int>(object.mode >> 6) & 7;
  } else if (caller.InGroup(object.gid)) {
    granted = static_cast<int>(object.mode >> 3) & 7;
  } else {
    granted = static_cast<int>(object.mode) & 7;
  }
  // All requested bits must be granted: 0640 gives a group member 4, so R_OK (4) passes, but R_OK
  // | W_OK (6) fails because 4 & 6 is 4.
  return (granted & mask) == mask;
}

int CheckOwnerChange(const Credentials& caller, const Ownership& object, std::optional<uid_t> newUid,
                     std::optional<gid_t> newGid) {
  if (caller.IsSuperuser()) return 0;
  if (caller.uid != object.uid) return EPERM;
  if (newUid && *newUid != object.uid) return EPERM;
  // Membership matters only when the group really changes, so an owner outside the object's group
  // may still restate it.
  if (newGid && *newGid != object.gid && !caller.InGroup(*newGid)) return EPERM;
  return 0;
}

mode_t ModeAfterChmod(const Credentials& caller, const Ownership& object, mode_t requested) {
  mode_t mode = (object.mode & ~kPermissionBits) | (requested & kPermissionBits);
  if (!caller.IsSuperuser() && !caller.InGroup(object.gid)) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

// No caller is asked for, so a superuser's change strips the bits too: 06755 becomes 0755, while
// 02644 stays.
mode_t ModeAfterOwnerChange(const Ownership& object) {
  if (S_ISDIR(object.mode)) return object.mode;
  mode_t mode = object.mode & ~static_cast<mode_t>(S_ISUID);
  if (mode & S_IXGRP) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

mode_t ModeAfterWrite(const Credentials& caller, const Ownership& object) {
  if (caller.IsSuperuser() || !S_ISREG(object.mode)) return object.mode;
  mode_t mode = object.mode & ~static_cast<mode_t>(S_ISUID);
  if ((object.mode & S_IXGRP) || !caller.InGroup(object.gid)) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

bool OnlyDropsSetIdBits(mode_t oldMode, mode_t newMode) {
  constexpr mode_t kSetId = S_ISUID | S_ISGID;
  // Type bits are masked out, so either mode may lack them; the sticky bit must match.
  if ((oldMode & ~kSetId & kPermissionBits) != (newMode & ~kSetId & kPermissionBits)) return false;
  // Nothing may be added and something must go: 06755 to 0755 is true, equal modes are false.
  return (newMode & kSetId & ~oldMode) == 0 && (oldMode & kSetId) != (newMode & kSetId);
}

gid_t NewObjectGroup(const Credentials& caller, const Ownership& directory, bool directoryGroupAlways) {
  if (directoryGroupAlways || (directory.mode & S_ISGID)) return directory.gid;
  return caller.gid;
}

}  // namespace komuposix
