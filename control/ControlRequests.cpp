// Control requests on a volume through the host's calls (see ControlRequests.h).
#include "control/ControlRequests.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "control/PathPermissions.h"
#include "posix/XattrNamespaces.h"
#include "host/Host.h"
#include "host/StatusErrno.h"
#include "kernel/Harness.h"
#include "kernel/IndexInfo.h"

namespace komuctl {

namespace {

using komuhost::Volume;

// The object a request names, resolved by the POSIX rules on the caller
// (PathPermissions.h) and required to give the caller `mask` (0: nothing
// beyond the path); its reference is given back on every way out. While it
// lives, the request's calls run as the superuser: POSIX has decided, and
// the file system's own test (primary group only) must not refuse what it
// allowed.
class CheckedObject {
 public:
  CheckedObject(const MountView& mount, const komuposix::Credentials& caller, const std::string& path, int mask)
      : volume_(mount.volume) {
    std::string refused;
    status_ = ResolveForCaller(mount, caller, path, true, &vnid_, &refused);
    if (status_ == B_PERMISSION_DENIED) {
      refusal_ = "no search permission on " + refused;
    } else if (status_ == B_OK && mask != 0 && !CallerMay(mount, caller, vnid_, mask)) {
      refusal_ = std::string("no ") + (mask == R_OK ? "read" : "write") + " permission on " +
                 PathOnMountOf(mount, path);
      volume_->Put(vnid_);
      status_ = B_PERMISSION_DENIED;
    }
    if (status_ == B_OK) superuser_.emplace(0, 0);
  }
  ~CheckedObject() {
    superuser_.reset();
    if (status_ == B_OK) volume_->Put(vnid_);
  }
  CheckedObject(const CheckedObject&) = delete;
  CheckedObject& operator=(const CheckedObject&) = delete;
  bool ok() const { return status_ == B_OK; }
  vnode_id vnid() const { return vnid_; }
  // The reply for a path that did not resolve or was refused.
  Reply Failure() const {
    if (!refusal_.empty()) return ErrorReply(EACCES, refusal_);
    return ErrorReply(komuhost::ErrnoForStatus(status_, "walk"));
  }

 private:
  static std::string PathOnMountOf(const MountView& mount, const std::string& path) {
    return mount.mountPoint + (path.empty() || path[0] != '/' ? "/" : "") + path;
  }
  Volume* volume_;
  vnode_id vnid_ = 0;
  status_t status_;
  std::string refusal_;
  std::optional<kernel::ScopedIdentity> superuser_;
};

// An error whose text says it all.
Reply Refusal(int error, const std::string& text) {
  // The errno still reaches the peer in the error field; only the strerror text that ErrorReply
  // wrote is replaced.
  Reply reply = ErrorReply(error);
  reply.text = text;
  return reply;
}

int ErrnoOf(status_t status, const char* operation) { return komuhost::ErrnoForStatus(status, operation); }

// A status of an attribute call, where "not found" means the attribute.
Reply AttributeError(status_t status, const char* operation, const std::string& name) {
  int error = komuhost::ErrnoForAttributeStatus(status, operation);
  if (error == ENODATA) return Refusal(ENODATA, "no attribute \"" + name + "\"");
  return ErrorReply(error);
}

Reply Done() { return Reply{}; }

Reply Entry() {
  Reply reply;
  reply.kind = Kind::kEntry;
  return reply;
}

// Indices are the volume's, not one user's: an index nobody else may remove
// would block every other user's index of that name, and every index slows
// every write of its attribute. So only the superuser and the mount's owner
// make and remove them, and the three standard ones stay.
bool ManagesIndices(const MountView& mount, const komuposix::Credentials& caller) {
  return caller.IsSuperuser() || caller.uid == mount.owner;
}

bool IsStandardIndex(const std::string& name) { return name == "name" || name == "size" || name == "last_modified"; }

Reply IndicesRefused() { return Refusal(EPERM, "only the mount's owner manages indices"); }

Reply MakeIndex(const MountView& mount, const komuposix::Credentials& caller, const Request& request) {
  if (!ManagesIndices(mount, caller)) return IndicesRefused();
  // An index directory would list the keys of Linux's own attributes.
  if (komuposix::IsLinuxOnlyAttribute(request.name.c_str()))
    return Refusal(EPERM, "attributes named posix:... belong to Linux's xattr namespaces and cannot be indexed");
  int flags = (request.flags & kMultipleKeywords) != 0 ? 2 : 0;  // the create_index slot's multiple-keywords bit
  status_t status = mount.volume->CreateIndex(request.name.c_str(), request.type, flags);
  if (status == B_FILE_EXISTS) return Refusal(EEXIST, "index \"" + request.name + "\" exists");
  return status == B_OK ? Done() : ErrorReply(ErrnoOf(status, "create_index"));
}

Reply RemoveIndex(const MountView& mount, const komuposix::Credentials& caller, const Request& request) {
  if (IsStandardIndex(request.name))
    return Refusal(EPERM, "the standard index \"" + request.name + "\" cannot be removed");
  if (!ManagesIndices(mount, caller)) return IndicesRefused();
  status_t status = mount.volume->RemoveIndex(request.name.c_str());
  if (status == B_ENTRY_NOT_FOUND) return Refusal(ENOENT, "no index \"" + request.name + "\"");
  return status == B_OK ? Done() : ErrorReply(ErrnoOf(status, "remove_index"));
}

// Every name a listing gives, read to its end and closed.
status_t ListNames(Volume* volume, Volume::OpenListing* listing, std::vector<std::string>* names) {
  std::vector<Volume::DirEntry> entries;
  // The status is only returned after the listing is closed, so a failed read closes it too and
  // callers must not close it again. On failure names may hold part of the listing; both callers
  // then drop it.
  status_t status = volume->ReadRestOfListing(*listing, &entries);
  volume->CloseListing(listing);
  for (const Volume::DirEntry& entry : entries) names->push_back(entry.name);
  return status;
}

// All names are gathered and the listing is closed before the first entry goes out, so a slow peer
// does not keep it open. With kLong each index is then looked up by name, which is why one may
// have vanished in between.
Reply ListIndices(Volume* volume, const Request& request, const ReplySink& sink) {
  Volume::OpenListing listing;
  status_t status = volume->OpenIndices(&listing);
  if (status != B_OK) return ErrorReply(ErrnoOf(status, "open_indexdir"));
  std::vector<std::string> names;
  status = ListNames(volume, &listing, &names);
  if (status != B_OK) return ErrorReply(ErrnoOf(status, "read_indexdir"));
  for (const std::string& name : names) {
    Reply entry = Entry();
    entry.text = name;
    if ((request.flags & kLong) != 0) {
      index_info info{};
      status = volume->StatIndex(name.c_str(), &info);
      if (status == B_ENTRY_NOT_FOUND) continue;  // removed since the listing saw it
      // Entries already sent stay sent: the peer sees them followed by this kError instead of a
      // kDone.
      if (status != B_OK) return ErrorReply(ErrnoOf(status, "stat_index"), "index \"" + name + "\"");
      entry.type = info.type;
      entry.size = info.size;
      entry.modified = info.modification_time;
      entry.created = info.creation_time;
      entry.uid = info.uid;
      entry.gid = info.gid;
    }
    // The peer is gone, so the rest is skipped. RunRequest still hands the returned kDone to the
    // sink and ignores its answer.
    if (!sink(entry)) return Done();
  }
  return Done();
}

// Names kept for Linux's xattr namespaces (posix/XattrNamespaces.h) are
// reached through the mount alone: a tool could otherwise write a trusted
// attribute or an ACL past the rules that guard them.
bool IsLinuxOnly(const Request& request) { return komuposix::IsLinuxOnlyAttribute(request.name.c_str()); }

Reply LinuxOnlyRefused(const Request& request) {
  return Refusal(EPERM, "attribute \"" + request.name + "\" belongs to Linux's xattr namespaces (use getfattr/setfattr)");
}

// The attribute requests need what setxattr, getxattr, listxattr and
// removexattr of user.* need on Linux: search permission along the path,
// and write permission on the object to change, read permission to read.
Reply WriteAttr(const MountView& mount, const komuposix::Credentials& caller, const Request& request) {
  if (IsLinuxOnly(request)) return LinuxOnlyRefused(request);
  Volume* volume = mount.volume;
  CheckedObject object(mount, caller, request.path, W_OK);
  if (!object.ok()) return object.Failure();
  // The value and its type replace the old ones whole, in one call.
  status_t status = volume->ReplaceAttr(object.vnid(), request.name.c_str(), request.type, request.value.data(),
                                        request.value.size(), 0);
  return status == B_OK ? Done() : AttributeError(status, "write_attr", request.name);
}

Reply ReadAttr(const MountView& mount, const komuposix::Credentials& caller, const Request& request,
               const ReplySink& sink) {
  if (IsLinuxOnly(request)) return LinuxOnlyRefused(request);
  Volume* volume = mount.volume;
  CheckedObject object(mount, caller, request.path, R_OK);
  if (!object.ok()) return object.Failure();
  const char* name = request.name.c_str();
  Volume::AttributeInfo info;
  status_t status = volume->StatAttr(object.vnid(), name, &info);
  if (status != B_OK) return AttributeError(status, "stat_attr", request.name);
  if (info.size < 0 || static_cast<uint64_t>(info.size) > kMaxValueBytes)
    return ErrorReply(EFBIG, "attribute \"" + request.name + "\" is larger than a control reply may be");
  Reply entry = Entry();
  entry.type = info.type;
  entry.value.resize(static_cast<size_t>(info.size));
  size_t length = entry.value.size();
  status = volume->ReadAttr(object.vnid(), name, info.type, entry.value.data(), &length, 0);
  if (status != B_OK) return AttributeError(status, "read_attr", request.name);
  entry.value.resize(length);
  entry.size = static_cast<int64_t>(length);
  if (!sink(entry)) return Done();
  return Done();
}

Reply ListAttrs(const MountView& mount, const komuposix::Credentials& caller, const Request& request,
                const ReplySink& sink) {
  Volume* volume = mount.volume;
  CheckedObject object(mount, caller, request.path, 0);
  if (!object.ok()) return object.Failure();
  Volume::OpenListing listing;
  status_t status = volume->OpenAttributes(object.vnid(), &listing);
  if (status != B_OK) return ErrorReply(ErrnoOf(status, "open_attrdir"));
  std::vector<std::string> names;
  status = ListNames(volume, &listing, &names);
  if (status != B_OK) return ErrorReply(ErrnoOf(status, "read_attrdir"));
  for (const std::string& name : names) {
    if (komuposix::IsLinuxOnlyAttribute(name.c_str())) continue;  // shown through the mount alone
    Volume::AttributeInfo info;
    status = volume->StatAttr(object.vnid(), name.c_str(), &info);
    if (status == B_ENTRY_NOT_FOUND) continue;  // removed since the listing saw it
    if (status != B_OK) return AttributeError(status, "stat_attr", name);
    Reply entry = Entry();
    entry.text = name;
    entry.type = info.type;
    entry.size = info.size;
    if (!sink(entry)) return Done();
  }
  return Done();
}

Reply RemoveAttr(const MountView& mount, const komuposix::Credentials& caller, const Request& request) {
  if (IsLinuxOnly(request)) return LinuxOnlyRefused(request);
  Volume* volume = mount.volume;
  CheckedObject object(mount, caller, request.path, W_OK);
  if (!object.ok()) return object.Failure();
  status_t status = volume->RemoveAttr(object.vnid(), request.name.c_str());
  return status == B_OK ? Done() : AttributeError(status, "remove_attr", request.name);
}

}  // namespace

Reply ErrorReply(int error, const std::string& what) {
  Reply reply;
  reply.kind = Kind::kError;
  reply.error = error;
  // For EFBIG, a `what` of "big" gives "big: File too large", and an empty one gives "File too
  // large".
  reply.text = what.empty() ? std::strerror(error) : what + ": " + std::strerror(error);
  return reply;
}

void RunCheckpointRequest(const MountView& mount, const komuposix::Credentials& caller, const ReplySink& sink) {
  if (!ManagesIndices(mount, caller)) {
    sink(Refusal(EPERM, "only the mount's owner asks for checkpoints"));
    return;
  }
  if (!mount.checkpoint) {
    sink(Refusal(EOPNOTSUPP, "this mount keeps no state (mount it with state=PATH)"));
    return;
  }
  std::string why = mount.checkpoint();
  sink(why.empty() ? Done() : Refusal(EIO, why));
}

void RunRequest(const MountView& mount, const komuposix::Credentials& caller, const Request& request,
                const ReplySink& sink) {
  Volume* volume = mount.volume;
  Reply last;
  switch (request.kind) {
    case Kind::kMakeIndex: last = MakeIndex(mount, caller, request); break;
    case Kind::kRemoveIndex: last = RemoveIndex(mount, caller, request); break;
    case Kind::kListIndices: last = ListIndices(volume, request, sink); break;
    case Kind::kWriteAttr: last = WriteAttr(mount, caller, request); break;
    case Kind::kReadAttr: last = ReadAttr(mount, caller, request, sink); break;
    case Kind::kListAttrs: last = ListAttrs(mount, caller, request, sink); break;
    case Kind::kRemoveAttr: last = RemoveAttr(mount, caller, request); break;
    default: last = ErrorReply(EOPNOTSUPP, "this request is not served here"); break;
  }
  sink(last);
}

}  // namespace komuctl
