// Extended attributes, in the namespaces posix/XattrNamespaces.h maps onto
// the volume's attributes (user.NAME is the attribute NAME; trusted.*,
// security.* and the ACLs live under the reserved prefix "posix:"); another
// namespace answers ENOTSUP.
//
//   getxattr     size 0 asks for the length; a smaller buffer is ERANGE
//   setxattr     the whole value is replaced in one call, also by a shorter
//                one; an existing attribute keeps its type, a new one is
//                'CSTR' when its bytes are UTF-8 text and 'RAWT' otherwise;
//                XATTR_CREATE and XATTR_REPLACE are decided inside that call
//   listxattr    the attribute directory, each name as the caller may see it
//                (size 0 and ERANGE as for getxattr)
//   removexattr
//
// A missing attribute is ENODATA. The reserved names ("name", "size",
// "last_modified") are refused for writing as the volume refuses them (EPERM)
// and never found.
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "avldup/AVLDupTree.h"
#include "daemon/Acls.h"
#include "daemon/FlagChecks.h"
#include "daemon/Handlers.h"
#include "daemon/Utf8Text.h"
#include "posix/XattrNamespaces.h"

namespace komudaemon {

namespace {

// The file capabilities a program runs with (setcap).
constexpr char kCapabilityXattr[] = "security.capability";

// An attribute status where "not found" means "no such attribute".
int XattrErrno(status_t status, const char* operation) {
  return komuhost::ErrnoForAttributeStatus(status, operation);
}

// What the namespace rules need of the object.
int OwnershipOf(Session& session, vnode_id vnid, const char* operation, komuposix::Ownership* object) {
  komuhost::Volume::StatInfo info;
  status_t status = session.volume.Stat(vnid, &info);
  if (status != B_OK) return Errno(status, operation);
  *object = {info.mode, info.uid, info.gid};
  return 0;
}

bool IsAcl(const std::string& name) {
  return name == komuposix::kAccessAclAttribute || name == komuposix::kDefaultAclAttribute;
}

// The volume attribute xattrName names for the caller, or the errno.
int VolumeNameOf(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName,
                 komuposix::XattrUse use, const char* operation, std::string* name) {
  komuposix::Ownership object;
  if (int error = OwnershipOf(session, vnid, operation, &object); error != 0) return error;
  if (int error = komuposix::VolumeAttributeOfXattr(xattrName, caller.uid, object, use, name); error != 0)
    return error;
  // The ACLs are attributes like any other only where the kernel enforces them.
  if (!session.posixAcls && IsAcl(*name)) return EOPNOTSUPP;
  return 0;
}

int SetAttribute(Session& session, vnode_id vnid, const char* name, const char* value, size_t size, int flags) {
  uint32_t whole = KOMU_ATTR_KEEP_TYPE;
  if (flags & XATTR_CREATE) whole |= KOMU_ATTR_CREATE_ONLY;
  if (flags & XATTR_REPLACE) whole |= KOMU_ATTR_REPLACE_ONLY;
  const uint32_t type = IsUtf8Text(value, size) ? B_STRING_TYPE : B_RAW_TYPE;  // for a new attribute
  static const char kNothing = 0;
  status_t status = session.volume.ReplaceAttr(vnid, name, type, size > 0 ? value : &kNothing, size, whole);
  if (status == B_FILE_EXISTS) return EEXIST;
  return XattrErrno(status, "setxattr");
}

// The names as listxattr lists them to the caller, each followed by a NUL.
int ListAttributes(Session& session, const Caller& caller, vnode_id vnid, std::string* list) {
  komuposix::Ownership object;
  if (int error = OwnershipOf(session, vnid, "listxattr", &object); error != 0) return error;
  komuhost::Volume::OpenListing listing;
  status_t status = session.volume.OpenAttributes(vnid, &listing);
  if (status != B_OK) return Errno(status, "listxattr");
  std::vector<komuhost::Volume::DirEntry> entries;
  status = session.volume.ReadRestOfListing(listing, &entries);
  session.volume.CloseListing(&listing);
  if (status != B_OK) return Errno(status, "listxattr");
  std::string xattrName;
  for (const auto& entry : entries) {
    if (!komuposix::XattrOfVolumeAttribute(entry.name.c_str(), caller.uid, object, &xattrName)) continue;
    if (!session.posixAcls && IsAcl(entry.name)) continue;  // a dump's ACLs on a mount without them
    list->append(xattrName);
    list->push_back('\0');
  }
  return 0;
}

}  // namespace

namespace handler {

Reply SetXattr(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName, const char* value,
               size_t size, int flags) {
  CallerOf as(session, caller);
  std::string name;
  if (int error = VolumeNameOf(session, caller, vnid, xattrName, komuposix::XattrUse::kWrite, "setxattr", &name);
      error != 0)
    return ErrorReply(error);
  if (int error = RefusedByFlagsOf(session, vnid, komuposix::FlagUse::kChangeXattrs); error != 0)
    return ErrorReply(error);
  // The mode follows an access ACL, which is not kept when the mode says it all.
  int error = name == komuposix::kAccessAclAttribute ? SetAccessAcl(session, caller, vnid, value, size, flags)
                                                      : SetAttribute(session, vnid, name.c_str(), value, size, flags);
  if (error == 0) StampDates(session, vnid, KOMU_WSTAT_CTIME_NOW);
  return ErrorReply(error);
}

Reply GetXattr(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName, size_t size) {
  CallerOf as(session, caller);
  std::string name;
  if (int error = VolumeNameOf(session, caller, vnid, xattrName, komuposix::XattrUse::kRead, "getxattr", &name);
      error != 0)
    return ErrorReply(error);
  komuhost::Volume::AttributeInfo info;
  if (int error = XattrErrno(session.volume.StatAttr(vnid, name.c_str(), &info), "getxattr"); error != 0)
    return ErrorReply(error);
  if (size == 0) return XattrSizeReply{static_cast<size_t>(info.size)};
  if (static_cast<int64_t>(size) < info.size) return ErrorReply(ERANGE);
  DataReply reply;
  reply.buffer.resize(static_cast<size_t>(info.size) + 1);
  size_t length = reply.buffer.size();  // one byte more: a value that grew meanwhile shows up
  status_t status = session.volume.ReadAttr(vnid, name.c_str(), 0, reply.buffer.data(), &length, 0);
  if (status != B_OK) return ErrorReply(XattrErrno(status, "getxattr"));
  if (length > size) return ErrorReply(ERANGE);
  reply.buffer.resize(length);
  return reply;
}

Reply RemoveXattr(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName) {
  CallerOf as(session, caller);
  // The kernel takes a file's capabilities away itself, as the caller, when
  // someone without privilege changes the file; a program's own removal has
  // passed the kernel's capability check (CAP_SETFCAP) before it comes here.
  Caller decider = caller;
  if (std::strcmp(xattrName, kCapabilityXattr) == 0) decider.uid = 0;
  std::string name;
  if (int error = VolumeNameOf(session, decider, vnid, xattrName, komuposix::XattrUse::kWrite, "removexattr", &name);
      error != 0)
    return error == EINVAL ? ErrorReply(ENODATA) : ErrorReply(error);
  if (int error = RefusedByFlagsOf(session, vnid, komuposix::FlagUse::kChangeXattrs); error != 0)
    return ErrorReply(error);
  int error = XattrErrno(session.volume.RemoveAttr(vnid, name.c_str()), "removexattr");
  if (error == 0) StampDates(session, vnid, KOMU_WSTAT_CTIME_NOW);
  return ErrorReply(error);
}

Reply ListXattr(Session& session, const Caller& caller, vnode_id vnid, size_t size) {
  CallerOf as(session, caller);
  std::string list;
  if (int error = ListAttributes(session, caller, vnid, &list); error != 0) return ErrorReply(error);
  if (size == 0) return XattrSizeReply{list.size()};
  if (size < list.size()) return ErrorReply(ERANGE);
  DataReply reply;
  reply.buffer.assign(list.begin(), list.end());
  return reply;
}

}  // namespace handler

}  // namespace komudaemon
