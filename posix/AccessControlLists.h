// POSIX access control lists as Linux hands them to a file system: the
// xattr values of system.posix_acl_access and system.posix_acl_default, and
// the rules that tie an ACL to the file mode (what a file system does when
// the kernel enforces the ACLs and leaves their upkeep to it).
//
// The xattr value, little-endian throughout:
//
//   offset  size  field
//   0       4     version, 2
//   4 + 8n  2     tag of entry n: 0x01 owner, 0x02 a user, 0x04 the owning
//                 group, 0x08 a group, 0x10 the mask, 0x20 others
//   6 + 8n  2     permissions of entry n (r 4, w 2, x 1)
//   8 + 8n  4     the uid or gid of a user or group entry, else 0xFFFFFFFF
//
// Rules:
//   1. An access ACL of the owner, owning group and others alone (no mask)
//      says no more than the mode: the mode is kept and no ACL is stored.
//   2. Setting an access ACL sets the mode's owner bits from the owner
//      entry, its group bits from the mask (the owning group's entry when
//      there is no mask) and its other bits from the others' entry.
//   3. chmod sets those three entries from the new mode (the mask rather
//      than the owning group's entry when there is one).
//   4. A new object in a directory with a default ACL gets that ACL as its
//      access ACL, each class narrowed by the mode it was asked with (the
//      mask, or the owning group's entry, by the group bits), and the mode
//      the narrowed ACL shows; the umask does not apply. A new directory
//      also gets the default ACL as its own. Without a default ACL the
//      umask applies and there is no ACL.
//
// Thread safety: pure functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace komuposix {

struct AclEntry {
  uint16_t tag = 0;
  uint16_t permissions = 0;
  uint32_t id = 0;

  bool operator==(const AclEntry&) const = default;
};

constexpr uint16_t kAclOwner = 0x01;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclOwningGroup = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOthers = 0x20;

// The entries of an xattr value: 0, or EINVAL for a value that is no valid
// ACL (wrong version or length, a permission above 7, an unknown tag, the
// owner, owning group or others missing or twice, no mask beside user or
// group entries).
int DecodeAcl(const void* value, size_t size, std::vector<AclEntry>* entries);
std::string EncodeAcl(const std::vector<AclEntry>& entries);

// Rule 2: mode (its type and set-id bits kept) with the permission bits the
// ACL shows; *equivalent tells rule 1.
mode_t ModeOfAcl(const std::vector<AclEntry>& entries, mode_t mode, bool* equivalent);

// Rule 3, in place.
void ChmodAcl(std::vector<AclEntry>* entries, mode_t mode);

// Rule 4 for an object asked with mode in a directory whose default ACL is
// defaults: *mode narrowed, *access the new object's access ACL (empty when
// the result says no more than the mode).
void InheritAcl(const std::vector<AclEntry>& defaults, mode_t* mode, std::vector<AclEntry>* access);

}  // namespace komuposix
