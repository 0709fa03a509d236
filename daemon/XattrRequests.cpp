// Extended attributes: user.NAME is the volume's attribute NAME; every other
// namespace answers ENOTSUP.
//
//   getxattr     size 0 asks for the length; a smaller buffer is ERANGE
//   setxattr     the whole value is replaced, also by a shorter one; an
//                existing attribute keeps its type, a new one is 'CSTR' when
//                its bytes are UTF-8 text and 'RAWT' otherwise;
//                XATTR_CREATE and XATTR_REPLACE are honoured
//   listxattr    the attribute directory, each name as user.NAME (size 0
//                and ERANGE as for getxattr)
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
#include "daemon/Handlers.h"
#include "daemon/Utf8Text.h"

namespace komufs {

namespace {

constexpr char kUserPrefix[] = "user.";
constexpr size_t kUserPrefixLength = sizeof kUserPrefix - 1;

// NAME of user.NAME, or nullptr for another namespace.
const char* AttributeName(const char* xattrName) {
  if (std::strncmp(xattrName, kUserPrefix, kUserPrefixLength) != 0) return nullptr;
  return xattrName + kUserPrefixLength;
}

// An attribute status where "not found" means "no such attribute".
int XattrErrno(status_t status, const char* operation) {
  if (status == B_ENTRY_NOT_FOUND) return ENODATA;
  return Errno(status, operation);
}

int SetAttribute(Session& session, vnode_id vnid, const char* name, const char* value, size_t size, int flags) {
  komuhost::Volume::AttributeInfo existing;
  status_t status = session.volume.StatAttr(vnid, name, &existing);
  bool exists = status == B_OK;
  if (!exists && status != B_ENTRY_NOT_FOUND) return XattrErrno(status, "setxattr");
  if ((flags & XATTR_CREATE) && exists) return EEXIST;
  if ((flags & XATTR_REPLACE) && !exists) return ENODATA;
  uint32_t type = exists ? existing.type
                         : IsUtf8Text(value, size) ? B_STRING_TYPE : B_RAW_TYPE;
  // A write never shortens a value: a shorter one replaces the old one whole.
  if (exists && static_cast<int64_t>(size) < existing.size) {
    status = session.volume.RemoveAttr(vnid, name);
    if (status != B_OK) return XattrErrno(status, "setxattr");
  }
  static const char kNothing = 0;
  size_t length = size;
  status = session.volume.WriteAttr(vnid, name, type, size > 0 ? value : &kNothing, &length, 0);
  return XattrErrno(status, "setxattr");
}

// The names as listxattr lists them: "user.NAME\0" for each attribute.
int ListAttributes(Session& session, vnode_id vnid, std::string* list) {
  komuhost::Volume::OpenListing listing;
  status_t status = session.volume.OpenAttributes(vnid, &listing);
  if (status != B_OK) return Errno(status, "listxattr");
  std::vector<komuhost::Volume::DirEntry> entries;
  status = session.volume.ReadRestOfListing(listing, &entries);
  session.volume.CloseListing(&listing);
  if (status != B_OK) return Errno(status, "listxattr");
  for (const auto& entry : entries) {
    list->append(kUserPrefix);
    list->append(entry.name);
    list->push_back('\0');
  }
  return 0;
}

// The attribute name of user.NAME, or the errno for a name the volume has
// no attribute for (missing: the errno when NAME is empty).
int AttributeNameOf(const char* xattrName, int missing, const char** name) {
  *name = AttributeName(xattrName);
  if (*name == nullptr) return ENOTSUP;
  return **name == 0 ? missing : 0;
}

}  // namespace

namespace handler {

Reply SetXattr(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName, const char* value,
               size_t size, int flags) {
  const char* name = nullptr;
  if (int error = AttributeNameOf(xattrName, EINVAL, &name); error != 0) return ErrorReply(error);
  CallerOf as(session, caller);
  int error = SetAttribute(session, vnid, name, value, size, flags);
  if (error == 0) StampDates(session, vnid, KOMU_WSTAT_CTIME_NOW);
  return ErrorReply(error);
}

Reply GetXattr(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName, size_t size) {
  const char* name = nullptr;
  if (int error = AttributeNameOf(xattrName, ENODATA, &name); error != 0) return ErrorReply(error);
  CallerOf as(session, caller);
  komuhost::Volume::AttributeInfo info;
  if (int error = XattrErrno(session.volume.StatAttr(vnid, name, &info), "getxattr"); error != 0)
    return ErrorReply(error);
  if (size == 0) return XattrSizeReply{static_cast<size_t>(info.size)};
  if (static_cast<int64_t>(size) < info.size) return ErrorReply(ERANGE);
  DataReply reply;
  reply.buffer.resize(static_cast<size_t>(info.size) + 1);
  size_t length = reply.buffer.size();  // one byte more: a value that grew meanwhile shows up
  status_t status = session.volume.ReadAttr(vnid, name, 0, reply.buffer.data(), &length, 0);
  if (status != B_OK) return ErrorReply(XattrErrno(status, "getxattr"));
  if (length > size) return ErrorReply(ERANGE);
  reply.buffer.resize(length);
  return reply;
}

Reply RemoveXattr(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName) {
  const char* name = nullptr;
  if (int error = AttributeNameOf(xattrName, ENODATA, &name); error != 0) return ErrorReply(error);
  CallerOf as(session, caller);
  int error = XattrErrno(session.volume.RemoveAttr(vnid, name), "removexattr");
  if (error == 0) StampDates(session, vnid, KOMU_WSTAT_CTIME_NOW);
  return ErrorReply(error);
}

Reply ListXattr(Session& session, const Caller& caller, vnode_id vnid, size_t size) {
  CallerOf as(session, caller);
  std::string list;
  if (int error = ListAttributes(session, vnid, &list); error != 0) return ErrorReply(error);
  if (size == 0) return XattrSizeReply{list.size()};
  if (size < list.size()) return ErrorReply(ERANGE);
  DataReply reply;
  reply.buffer.assign(list.begin(), list.end());
  return reply;
}

}  // namespace handler

}  // namespace komufs
