#include "posix/XattrNamespaces.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace komuposix {

namespace {

// One namespace: how its xattr names map to volume attributes and who may use them.
struct Namespace {
  const char* xattrPrefix;       // the Linux name, or its prefix
  const char* volumePrefix;      // what the volume attribute's name starts with, or is
  bool wholeName;                // the name is exactly xattrPrefix (the ACLs), not a prefix
  bool superuserOnly;            // trusted.*: CAP_SYS_ADMIN, which the daemon sees as uid 0
  bool superuserWrites;          // security.*: the kernel's capability rules ask CAP_SYS_ADMIN to write
  bool filesAndDirectoriesOnly;  // user.*: Linux keeps them off links, devices, FIFOs, sockets
  bool directoriesOnly;          // the default ACL
};

constexpr Namespace kNamespaces[] = {
    {"user.", "", false, false, false, true, false},
    {"trusted.", "posix:trusted.", false, true, true, false, false},
    {"security.", "posix:security.", false, false, true, false, false},
    {kAccessAclXattr, kAccessAclAttribute, true, false, false, false, false},
    {kDefaultAclXattr, kDefaultAclAttribute, true, false, false, false, true},
};

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The namespace of a Linux name and the part after its prefix, or nullptr.
const Namespace* NamespaceOfXattr(const char* xattrName, const char** rest) {
  for (const Namespace& ns : kNamespaces) {
    if (ns.wholeName ? std::strcmp(xattrName, ns.xattrPrefix) == 0 : StartsWith(xattrName, ns.xattrPrefix)) {
      *rest = xattrName + std::strlen(ns.xattrPrefix);
      return &ns;
    }
  }
  return nullptr;
}

// The namespace a volume attribute belongs to and the part after its prefix,
// or nullptr for one kept for other purposes (the inode flags).
const Namespace* NamespaceOfVolumeAttribute(const char* volumeName, const char** rest) {
  if (!IsLinuxOnlyAttribute(volumeName)) {
    *rest = volumeName;
    return &kNamespaces[0];
  }
  for (const Namespace& ns : kNamespaces) {
    if (*ns.volumePrefix == 0) continue;
    if (ns.wholeName ? std::strcmp(volumeName, ns.volumePrefix) == 0 : StartsWith(volumeName, ns.volumePrefix)) {
      *rest = volumeName + std::strlen(ns.volumePrefix);
      return &ns;
    }
  }
  return nullptr;
}

// 0, or why the caller may not use an attribute of ns on object.
int Refusal(const Namespace& ns, uid_t caller, const Ownership& object, XattrUse use) {
  const int refused = use == XattrUse::kWrite ? EPERM : ENODATA;
  if (ns.superuserOnly && caller != 0) return refused;
  if (ns.superuserWrites && use == XattrUse::kWrite && caller != 0) return EPERM;
  if (ns.filesAndDirectoriesOnly && !S_ISREG(object.mode) && !S_ISDIR(object.mode)) return refused;
  if (ns.directoriesOnly && !S_ISDIR(object.mode)) return use == XattrUse::kWrite ? EACCES : ENODATA;
  // A sticky directory's user attributes are its owner's (as its entries are).
  if (ns.filesAndDirectoriesOnly && use == XattrUse::kWrite && S_ISDIR(object.mode) && (object.mode & S_ISVTX) &&
      caller != 0 && caller != object.uid)
    return EPERM;
  return 0;
}

}  // namespace

int VolumeAttributeOfXattr(const char* xattrName, uid_t caller, const Ownership& object, XattrUse use,
                           std::string* volumeName) {
  const char* rest = nullptr;
  const Namespace* ns = NamespaceOfXattr(xattrName, &rest);
  if (ns == nullptr) return EOPNOTSUPP;
  if (!ns->wholeName && *rest == 0) return use == XattrUse::kWrite ? EINVAL : ENODATA;
  // user.posix:X would reach what only Linux's own namespaces may.
  if (*ns->volumePrefix == 0 && IsLinuxOnlyAttribute(rest)) return use == XattrUse::kWrite ? EPERM : ENODATA;
  if (int error = Refusal(*ns, caller, object, use); error != 0) return error;
  volumeName->assign(ns->volumePrefix);
  volumeName->append(rest);
  return 0;
}

bool XattrOfVolumeAttribute(const char* volumeName, uid_t caller, const Ownership& object, std::string* xattrName) {
  const char* rest = nullptr;
  const Namespace* ns = NamespaceOfVolumeAttribute(volumeName, &rest);
  if (ns == nullptr || Refusal(*ns, caller, object, XattrUse::kRead) != 0) return false;
  xattrName->assign(ns->xattrPrefix);
  xattrName->append(rest);
  return true;
}

bool IsLinuxOnlyAttribute(const char* volumeName) { return StartsWith(volumeName, kLinuxOnlyAttributePrefix); }

}  // namespace komuposix
