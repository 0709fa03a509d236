/*
 * Keeps an object's mode bits and its stored ACLs in step. Setting an access ACL derives the mode
 * from it and stores the ACL only when the mode cannot say it all; a chmod rewrites the access ACL
 * that is there. Creation takes two steps: InheritAcls turns the directory's default ACL into a
 * mode and encoded ACLs before the object exists, and ApplyInheritedAcls writes them once it does.
 * ReadAcl decodes ACLs from volume attributes and WriteAcl stores encoded ones, both answering
 * with errnos.
 */
#include "daemon/Acls.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <vector>

#include "avldup/AVLDupTree.h"
#include "daemon/Handlers.h"
#include "posix/AccessControlLists.h"
#include "posix/Rules.h"
#include "posix/XattrNamespaces.h"

namespace komudaemon {

namespace {

using komuposix::AclEntry;

// The entries of vnid's ACL kept under name: 0, ENODATA when it has none, or the errno.
int ReadAcl(Session& session, vnode_id vnid, const char* name, std::vector<AclEntry>* entries) {
  komuhost::Volume::AttributeInfo info;
  // Asked first for the size, to make the buffer. The attribute may be gone by the time it is
  // read, so both calls turn a missing one into ENODATA.
  status_t status = session.volume.StatAttr(vnid, name, &info);
  if (status == B_ENTRY_NOT_FOUND) return ENODATA;
  if (status != B_OK) return Errno(status, "read ACL");
  std::vector<char> value(static_cast<size_t>(info.size));
  size_t length = value.size();
  status = session.volume.ReadAttr(vnid, name, 0, value.data(), &length, 0);
  if (status == B_ENTRY_NOT_FOUND) return ENODATA;
  if (status != B_OK) return Errno(status, "read ACL");
  if (komuposix::DecodeAcl(value.data(), length, entries) != 0) {
    kernel::dprintf("komufs: the ACL \"%s\" of %lld does not decode; it counts as none.\n", name,
                    static_cast<long long>(vnid));
    // ENODATA makes the callers go on as if nothing were stored: a chmod leaves the attribute
    // alone, and a new object gets its mode from the umask.
    return ENODATA;
  }
  return 0;
}

int WriteAcl(Session& session, vnode_id vnid, const char* name, const std::string& value, uint32_t flags) {
  status_t status = session.volume.ReplaceAttr(vnid, name, B_RAW_TYPE, value.data(), value.size(), flags);
  // setxattr's callers expect exactly these errnos for a refused XATTR_CREATE or XATTR_REPLACE.
  if (status == B_FILE_EXISTS) return EEXIST;
  if (status == B_ENTRY_NOT_FOUND) return ENODATA;
  return Errno(status, "write ACL");
}

int SetMode(Session& session, vnode_id vnid, mode_t mode) {
  komuhost::Volume::StatInfo values;
  values.mode = mode;
  return Errno(session.volume.WStat(vnid, values, WSTAT_MODE), "set mode from ACL");
}

}  // namespace

int SetAccessAcl(Session& session, const Caller& setter, vnode_id vnid, const char* value, size_t size, int flags) {
  std::vector<AclEntry> entries;
  // Decoded before anything is touched, so a malformed value changes neither the ACL nor the mode.
  if (komuposix::DecodeAcl(value, size, &entries) != 0) return EINVAL;
  komuhost::Volume::StatInfo now;
  status_t status = session.volume.Stat(vnid, &now);
  if (status != B_OK) return Errno(status, "setxattr");
  bool equivalent = false;
  mode_t mode = komuposix::ModeOfAcl(entries, now.mode, &equivalent);
  if (mode & S_ISGID)  // the setter's groups are asked for only then
    mode = komuposix::ModeAfterChmod(komuposix::Credentials{setter.uid, setter.gid, setter.Groups()},
                                     komuposix::Ownership{now.mode, now.uid, now.gid}, mode);
  const char* name = komuposix::kAccessAclAttribute;
  if (equivalent) {
    // The mode says it all; what XATTR_CREATE and XATTR_REPLACE ask is decided on what is kept.
    komuhost::Volume::AttributeInfo info;
    const bool exists = session.volume.StatAttr(vnid, name, &info) == B_OK;
    if ((flags & XATTR_CREATE) && exists) return EEXIST;
    if ((flags & XATTR_REPLACE) && !exists) return ENODATA;
    if (exists) {
      status = session.volume.RemoveAttr(vnid, name);
      // An attribute that went away between the check and the removal is as good as removed.
      if (status != B_OK && status != B_ENTRY_NOT_FOUND) return Errno(status, "setxattr");
    }
  } else {
    uint32_t whole = 0;
    if (flags & XATTR_CREATE) whole |= KOMU_ATTR_CREATE_ONLY;
    if (flags & XATTR_REPLACE) whole |= KOMU_ATTR_REPLACE_ONLY;
    if (int error = WriteAcl(session, vnid, name, komuposix::EncodeAcl(entries), whole); error != 0) return error;
  }
  // The mode comes last, so a refused or failed ACL write leaves it as it was. Only the low twelve
  // bits are compared, as now.mode may carry the file type too: 0100640 and 0640 count as equal
  // and need no WStat.
  return (mode & 07777) == (now.mode & 07777) ? 0 : SetMode(session, vnid, mode & 07777);
}

int ChmodAccessAcl(Session& session, vnode_id vnid, mode_t mode) {
  if (!session.posixAcls) return 0;
  std::vector<AclEntry> entries;
  int error = ReadAcl(session, vnid, komuposix::kAccessAclAttribute, &entries);
  if (error == ENODATA) return 0;
  if (error != 0) return error;
  komuposix::ChmodAcl(&entries, mode);
  return WriteAcl(session, vnid, komuposix::kAccessAclAttribute, komuposix::EncodeAcl(entries), 0);
}

int InheritAcls(Session& session, vnode_id dir, bool directory, mode_t umask, mode_t* mode, InheritedAcls* acls) {
  *acls = {};
  if (!session.posixAcls) return 0;
  std::vector<AclEntry> defaults;
  int error = ReadAcl(session, dir, komuposix::kDefaultAclAttribute, &defaults);
  // The umask counts only without a default ACL: 0666 asked under 022 becomes 0644. With one,
  // InheritAcl settles *mode and the umask is left out.
  if (error == ENODATA) {
    *mode &= ~umask;
    return 0;
  }
  if (error != 0) return error;
  std::vector<AclEntry> access;
  komuposix::InheritAcl(defaults, mode, &access);
  if (!access.empty()) acls->access = komuposix::EncodeAcl(access);
  // Only a directory passes a default ACL on, since nothing is made inside other objects.
  if (directory) acls->defaults = komuposix::EncodeAcl(defaults);
  return 0;
}

int ApplyInheritedAcls(Session& session, vnode_id made, const InheritedAcls& acls) {
  // The pairs hold pointers, so no string is copied. The first failure ends the loop: when the
  // access ACL cannot be written, the default one is not tried.
  for (const auto& [name, value] : {std::pair{komuposix::kAccessAclAttribute, &acls.access},
                                    std::pair{komuposix::kDefaultAclAttribute, &acls.defaults}}) {
    if (value->empty()) continue;
    if (int error = WriteAcl(session, made, name, *value, 0); error != 0) {
      kernel::dprintf("komufs: a new object (%lld) did not get its inherited ACL \"%s\" (errno %d).\n",
                      static_cast<long long>(made), name, error);
      return error;
    }
  }
  return 0;
}

}  // namespace komudaemon
