/*
 * Converts ACLs between their xattr bytes and a vector of entries, and carries permissions between
 * such a vector and a file mode. DecodeAcl alone checks the shape of a list; the functions that
 * take entries test nothing again, so they count on a list it accepted or one derived from that.
 * Permissions move as three-bit groups, shifted by 6 for the owner, 3 for the group class and 0
 * for others.
 */
#include "posix/AccessControlLists.h"

#include <sys/stat.h>

#include <cerrno>

namespace komuposix {

namespace {

constexpr uint32_t kAclVersion = 2;
constexpr size_t kHeaderBytes = 4;
constexpr size_t kEntryBytes = 8;

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more never reaches
// the sign bit of an int.
uint32_t Little32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Little16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(std::string* out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(v >> shift & 0xFF));
}
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

}  // namespace

int DecodeAcl(const void* value, size_t size, std::vector<AclEntry>* entries) {
  const auto* bytes = static_cast<const unsigned char*>(value);
  // The length test must come first: it keeps the unsigned subtraction from wrapping and Little32
  // from reading past the value. 28 bytes hold three entries; 30 are refused.
  if (size < kHeaderBytes || (size - kHeaderBytes) % kEntryBytes != 0 || Little32(bytes) != kAclVersion)
    return EINVAL;
  // A refusal after this point leaves the entries read so far in *entries, so only a result of 0
  // makes them usable.
  entries->clear();
  int owners = 0, owningGroups = 0, others = 0, masks = 0, named = 0;
  for (size_t at = kHeaderBytes; at < size; at += kEntryBytes) {
    AclEntry entry{Little16(bytes + at), Little16(bytes + at + 2), Little32(bytes + at + 4)};
    if (entry.permissions > 7) return EINVAL;
    switch (entry.tag) {
      case kAclOwner: ++owners; break;
      case kAclOwningGroup: ++owningGroups; break;
      case kAclOthers: ++others; break;
      case kAclMask: ++masks; break;
      case kAclUser:
      case kAclGroup: ++named; break;
      default: return EINVAL;
    }
    entries->push_back(entry);
  }
  if (owners != 1 || owningGroups != 1 || others != 1 || masks > 1 || (named > 0 && masks == 0)) return EINVAL;
  return 0;
}

std::string EncodeAcl(const std::vector<AclEntry>& entries) {
  std::string out;
  Put32(&out, kAclVersion);
  for (const AclEntry& entry : entries) {
    Put16(&out, entry.tag);
    Put16(&out, entry.permissions);
    Put32(&out, entry.id);
  }
  return out;
}

mode_t ModeOfAcl(const std::vector<AclEntry>& entries, mode_t mode, bool* equivalent) {
  *equivalent = true;
  mode_t group = 0;
  bool masked = false;
  for (const AclEntry& entry : entries) {
    switch (entry.tag) {
      case kAclOwner: mode = (mode & ~S_IRWXU) | (mode_t{entry.permissions} << 6); break;
      case kAclOthers: mode = (mode & ~S_IRWXO) | entry.permissions; break;
      case kAclOwningGroup:
        // The mask wins whichever of the two entries comes first. With owner 7, owning group 5,
        // mask 4 and others 0, mode 0644 becomes 0740.
        if (!masked) group = entry.permissions;
        break;
      case kAclMask:
        masked = true;
        group = entry.permissions;
        *equivalent = false;
        break;
      default: *equivalent = false; break;
    }
  }
  return (mode & ~S_IRWXG) | (group << 3);
}

void ChmodAcl(std::vector<AclEntry>* entries, mode_t mode) {
  AclEntry* owningGroup = nullptr;
  AclEntry* mask = nullptr;
  for (AclEntry& entry : *entries) {
    if (entry.tag == kAclOwner) entry.permissions = static_cast<uint16_t>((mode & S_IRWXU) >> 6);
    if (entry.tag == kAclOthers) entry.permissions = static_cast<uint16_t>(mode & S_IRWXO);
    if (entry.tag == kAclOwningGroup) owningGroup = &entry;
    if (entry.tag == kAclMask) mask = &entry;
  }
  // With a mask present the owning group's own entry keeps its permissions.
  AclEntry* group = mask != nullptr ? mask : owningGroup;
  if (group != nullptr) group->permissions = static_cast<uint16_t>((mode & S_IRWXG) >> 3);
}

void InheritAcl(const std::vector<AclEntry>& defaults, mode_t* mode, std::vector<AclEntry>* access) {
  *access = defaults;
  mode_t m = *mode;
  bool equivalent = true;
  AclEntry* owningGroup = nullptr;
  AclEntry* mask = nullptr;
  for (AclEntry& entry : *access) {
    switch (entry.tag) {
      case kAclOwner:
        entry.permissions &= static_cast<uint16_t>(m >> 6 & 7);
        // OR-ing in ~S_IRWXU lets this AND narrow the owner bits alone. Asked with 0666, defaults
        // of 7, 5 and 5 end as 6, 4 and 4, so the mode becomes 0644.
        m &= (mode_t{entry.permissions} << 6) | ~S_IRWXU;
        break;
      case kAclOthers:
        entry.permissions &= static_cast<uint16_t>(m & 7);
        m &= mode_t{entry.permissions} | ~S_IRWXO;
        break;
      case kAclOwningGroup: owningGroup = &entry; break;
      case kAclMask:
        mask = &entry;
        equivalent = false;
        break;
      default: equivalent = false; break;
    }
  }
  // Chosen after the loop because the mask may follow the owning group's entry.
  AclEntry* group = mask != nullptr ? mask : owningGroup;
  if (group != nullptr) {
    group->permissions &= static_cast<uint16_t>(m >> 3 & 7);
    m &= (mode_t{group->permissions} << 3) | ~S_IRWXG;
  }
  *mode = m;
  if (equivalent) access->clear();
}

}  // namespace komuposix
