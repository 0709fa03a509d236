// Linux's extended attribute namespaces and how each is kept among a
// volume's attributes: one table, as a Linux file system keeps one handler
// per namespace, used by the mount (listxattr, getxattr, setxattr,
// removexattr) and by the control socket (which keeps the tools off the
// names that only Linux's calls may touch).
//
//   Linux name                volume attribute          who may read / list          who may write
//   user.NAME                 NAME                      regular files and            the same, and not in
//                                                       directories only (others:    another's sticky
//                                                       ENODATA, not listed)         directory (EPERM)
//   trusted.NAME              "posix:trusted.NAME"      the superuser only (others:  the superuser only
//                                                       ENODATA, not listed)         (EPERM)
//   security.NAME             "posix:security.NAME"     anyone (an LSM may refuse)   the superuser only, as
//                                                                                    the kernel's capability
//                                                                                    rules have it (EPERM)
//   system.posix_acl_access   "posix:acl_access"        anyone                       the owner or root
//   system.posix_acl_default  "posix:acl_default"       directories only             (the kernel checks)
//   (chattr's inode flags)    "posix:flags"             never as an xattr
//
// "posix:" is a prefix kept for these: a user attribute cannot start with
// it (user.posix:X is refused with EPERM, as the volume refuses its reserved
// names), so the namespaces can never collide with each other or with the
// attributes the tools make. The komu tools neither list nor read, write or
// remove a name with the prefix, and queries cannot name one (what a
// trusted attribute holds is not every reader's business).
//
// Access beyond the table (read permission, write permission) is the
// kernel's and the file system's, as for any xattr call.
//
// Thread safety: pure functions over a constant table.
#pragma once

#include <sys/types.h>

#include <string>

#include "posix/Rules.h"

namespace komuposix {

// The prefix of every volume attribute that only Linux's calls reach.
constexpr char kLinuxOnlyAttributePrefix[] = "posix:";
// Where chattr's inode flags are kept (a 4-byte little-endian FS_*_FL mask).
constexpr char kInodeFlagsAttribute[] = "posix:flags";
// Where the POSIX ACLs are kept, in the kernel's xattr format.
constexpr char kAccessAclAttribute[] = "posix:acl_access";
constexpr char kDefaultAclAttribute[] = "posix:acl_default";
constexpr char kAccessAclXattr[] = "system.posix_acl_access";
constexpr char kDefaultAclXattr[] = "system.posix_acl_default";

enum class XattrUse { kRead, kWrite };

// The volume attribute that xattrName names, for caller (uid) on object,
// into *volumeName: 0, or the errno Linux answers: EOPNOTSUPP for a
// namespace the volume does not keep; for an empty NAME, EINVAL to a write
// and ENODATA to a read; ENODATA (read) or EPERM (write) where the table
// refuses the caller or the object's kind.
int VolumeAttributeOfXattr(const char* xattrName, uid_t caller, const Ownership& object, XattrUse use,
                           std::string* volumeName);

// The xattr name listxattr shows caller for the volume attribute
// volumeName of object, into *xattrName; false when it is not listed (a
// name only the superuser sees, a user attribute of a kind that has none,
// the inode flags).
bool XattrOfVolumeAttribute(const char* volumeName, uid_t caller, const Ownership& object, std::string* xattrName);

// Whether volumeName is kept for Linux's calls alone (starts with "posix:").
bool IsLinuxOnlyAttribute(const char* volumeName);

}  // namespace komuposix
