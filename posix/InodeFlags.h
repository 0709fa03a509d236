// The inode flags chattr and lsattr use (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS),
// those tmpfs keeps, and what each one refuses. The mount keeps them in the
// volume attribute posix/XattrNamespaces.h names (kInodeFlagsAttribute),
// 4 bytes little-endian; an object without it has none.
//
//   flag         bit   who may set or clear it          what it refuses (EPERM)
//   immutable    0x10  the superuser (CAP_LINUX_        every change: data, size, mode, owner,
//                      IMMUTABLE)                       dates, xattrs, links to it, its removal
//                                                       or rename, entries made or removed in it
//   append-only  0x20  the superuser                    writes but at the end, truncation, mode,
//                                                       owner and dates set to a given value,
//                                                       xattrs, links to it, its removal or
//                                                       rename, entries removed from it
//   nodump       0x40  the owner or the superuser       nothing (dump programs read it)
//   noatime      0x80  the owner or the superuser       nothing; reads leave the access date
//
// Any other bit is EOPNOTSUPP, as on tmpfs.
//
// Thread safety: pure functions.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace komuposix {

constexpr uint32_t kImmutableFlag = 0x10;  // FS_IMMUTABLE_FL
constexpr uint32_t kAppendOnlyFlag = 0x20;  // FS_APPEND_FL
constexpr uint32_t kNoDumpFlag = 0x40;     // FS_NODUMP_FL
constexpr uint32_t kNoAtimeFlag = 0x80;    // FS_NOATIME_FL
constexpr uint32_t kKeptFlags = kImmutableFlag | kAppendOnlyFlag | kNoDumpFlag | kNoAtimeFlag;

// Whether the caller may change an object's flags from old to requested:
// 0, EOPNOTSUPP for a flag not kept, EPERM for a caller who is neither the
// owner nor the superuser, or who is not the superuser and changes
// immutable or append-only.
int CheckFlagsChange(uid_t caller, uid_t owner, uint32_t old, uint32_t requested);

// What an operation does to an object, as the flags judge it.
enum class FlagUse {
  kWrite,            // a write that does not go to the end (or a write anywhere into an immutable file)
  kAppend,           // a write to the end (O_APPEND)
  kTruncate,         // a change of size
  kChangeStatus,     // mode, owner, group, or dates set to given values
  kTouch,            // dates set to now
  kChangeXattrs,     // setxattr, removexattr, ACLs
  kLinkTo,           // a new name for it
  kRemoveOrRename,   // its name removed or renamed, or replaced by a rename
  kAddEntryIn,       // a directory: a name made in it
  kRemoveEntryIn,    // a directory: a name removed from it
};

// 0, or EPERM when flags refuse use.
int RefusedByFlags(uint32_t flags, FlagUse use);

}  // namespace komuposix
