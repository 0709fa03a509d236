// The POSIX rules on access, ownership and the set-id bits (the table in
// Credentials.h says which rule is whose and where each is applied).
//
// Modes here are Linux st_mode values (type bits included where a rule
// depends on the kind); masks are access(2)'s R_OK, W_OK and X_OK.
//
// Thread safety: pure functions.
#pragma once

#include <sys/types.h>

#include <optional>

#include "posix/Credentials.h"

namespace komuposix {

// What the rules need of an object.
struct Ownership {
  mode_t mode = 0;  // with the type bits
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether the caller may access the object with every bit of mask: the
// owner's bits for the owner, else the group's for a member of its group
// (supplementary groups count), else the others' bits; the superuser may
// read and write anything, and execute a directory, or a file that someone
// may execute. mask 0 (F_OK) is always allowed.
bool AccessAllowed(const Credentials& caller, const Ownership& object, int mask);

// Whether the caller may change the owner to newUid and/or the group to
// newGid (nullopt: not changed): the superuser may do both; the owner may
// "change" the owner to himself and the group to one he is in (or the one it
// has). 0 or EPERM.
int CheckOwnerChange(const Credentials& caller, const Ownership& object, std::optional<uid_t> newUid,
                     std::optional<gid_t> newGid);

// The mode a chmod to requested leaves: S_ISGID is dropped when the caller
// is neither the superuser nor in the object's group. Only the permission
// bits (07777) of requested count; the type bits are the object's.
mode_t ModeAfterChmod(const Credentials& caller, const Ownership& object, mode_t requested);

// The mode after a change of owner or group of a file that is not a
// directory: S_ISUID goes, and S_ISGID goes when the group may execute
// (without group execute the bit means mandatory locking and stays).
// Directories keep both.
mode_t ModeAfterOwnerChange(const Ownership& object);

// The mode after a write, truncate or fallocate by the caller: a caller who
// is not the superuser drops S_ISUID, and S_ISGID when the group may execute
// or the caller is not in the file's group (without group execute the bit
// would mean mandatory locking, which a member may keep); only regular
// files. Answers object.mode when nothing changes.
mode_t ModeAfterWrite(const Credentials& caller, const Ownership& object);

// Whether newMode only takes set-id bits away from object.mode (what the
// kernel asks for when a write or truncate drops privileges), so that anyone
// who may write the file may ask it.
bool OnlyDropsSetIdBits(mode_t oldMode, mode_t newMode);

// The group of a new object made by the caller in a directory: the
// directory's when it is setgid or when directoryGroupAlways (the grpid
// mount option), else the caller's own.
gid_t NewObjectGroup(const Credentials& caller, const Ownership& directory, bool directoryGroupAlways);

}  // namespace komuposix
