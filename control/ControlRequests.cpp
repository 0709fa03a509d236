// Control requests on a volume through the host's calls (see ControlRequests.h).
#include "control/ControlRequests.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/Host.h"
#include "host/StatusErrno.h"
#include "kernel/IndexInfo.h"

namespace komuctl {

namespace {

using komuhost::Volume;

// A resolved object's reference, given back on every way out.
class ResolvedPath {
 public:
  ResolvedPath(Volume* volume, const std::string& path) : volume_(volume) {
    status_ = volume->Resolve(path, true, &vnid_);
  }
  ~ResolvedPath() {
    if (status_ == B_OK) volume_->Put(vnid_);
  }
  ResolvedPath(const ResolvedPath&) = delete;
  ResolvedPath& operator=(const ResolvedPath&) = delete;
  status_t status() const { return status_; }
  vnode_id vnid() const { return vnid_; }

 private:
  Volume* volume_;
  vnode_id vnid_ = 0;
  status_t status_;
};

// An error whose text says it all.
Reply Refusal(int error, const std::string& text) {
  Reply reply = ErrorReply(error);
  reply.text = text;
  return reply;
}

int ErrnoOf(status_t status, const char* operation) { return komuhost::ErrnoForStatus(status, operation); }

// A status of an attribute call, where "not found" means the attribute.
Reply AttributeError(status_t status, const char* operation, const std::string& name) {
  if (status == B_ENTRY_NOT_FOUND) return Refusal(ENODATA, "no attribute \"" + name + "\"");
  return ErrorReply(ErrnoOf(status, operation));
}

Reply Done() { return Reply{}; }

Reply Entry() {
  Reply reply;
  reply.kind = Kind::kEntry;
  return reply;
}

Reply MakeIndex(Volume* volume, const Request& request) {
  int flags = (request.flags & kMultipleKeywords) != 0 ? 2 : 0;  // the create_index slot's multiple-keywords bit
  status_t status = volume->CreateIndex(request.name.c_str(), request.type, flags);
  if (status == B_FILE_EXISTS) return Refusal(EEXIST, "index \"" + request.name + "\" exists");
  return status == B_OK ? Done() : ErrorReply(ErrnoOf(status, "create_index"));
}

Reply RemoveIndex(Volume* volume, const Request& request) {
  status_t status = volume->RemoveIndex(request.name.c_str());
  if (status == B_ENTRY_NOT_FOUND) return Refusal(ENOENT, "no index \"" + request.name + "\"");
  return status == B_OK ? Done() : ErrorReply(ErrnoOf(status, "remove_index"));
}

// Every name a listing gives, read to its end and closed.
status_t ListNames(Volume* volume, Volume::OpenListing* listing, std::vector<std::string>* names) {
  std::vector<Volume::DirEntry> entries;
  status_t status = volume->ReadRestOfListing(*listing, &entries);
  volume->CloseListing(listing);
  for (const Volume::DirEntry& entry : entries) names->push_back(entry.name);
  return status;
}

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
      if (status != B_OK) return ErrorReply(ErrnoOf(status, "stat_index"), "index \"" + name + "\"");
      entry.type = info.type;
      entry.size = info.size;
      entry.modified = info.modification_time;
      entry.created = info.creation_time;
      entry.uid = info.uid;
      entry.gid = info.gid;
    }
    if (!sink(entry)) return Done();
  }
  return Done();
}

Reply WriteAttr(Volume* volume, const Request& request) {
  ResolvedPath object(volume, request.path);
  if (object.status() != B_OK) return ErrorReply(ErrnoOf(object.status(), "walk"));
  const char* name = request.name.c_str();
  // A write never shortens a value nor changes its type: such a value
  // replaces the old one whole.
  Volume::AttributeInfo existing;
  status_t status = volume->StatAttr(object.vnid(), name, &existing);
  if (status == B_OK && (existing.type != request.type || existing.size > static_cast<int64_t>(request.value.size()))) {
    status = volume->RemoveAttr(object.vnid(), name);
    if (status != B_OK) return AttributeError(status, "remove_attr", request.name);
  } else if (status != B_OK && status != B_ENTRY_NOT_FOUND) {
    return AttributeError(status, "stat_attr", request.name);
  }
  static const char kNothing = 0;
  size_t length = request.value.size();
  status = volume->WriteAttr(object.vnid(), name, request.type, length > 0 ? request.value.data() : &kNothing,
                             &length, 0);
  return status == B_OK ? Done() : AttributeError(status, "write_attr", request.name);
}

Reply ReadAttr(Volume* volume, const Request& request, const ReplySink& sink) {
  ResolvedPath object(volume, request.path);
  if (object.status() != B_OK) return ErrorReply(ErrnoOf(object.status(), "walk"));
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

Reply ListAttrs(Volume* volume, const Request& request, const ReplySink& sink) {
  ResolvedPath object(volume, request.path);
  if (object.status() != B_OK) return ErrorReply(ErrnoOf(object.status(), "walk"));
  Volume::OpenListing listing;
  status_t status = volume->OpenAttributes(object.vnid(), &listing);
  if (status != B_OK) return ErrorReply(ErrnoOf(status, "open_attrdir"));
  std::vector<std::string> names;
  status = ListNames(volume, &listing, &names);
  if (status != B_OK) return ErrorReply(ErrnoOf(status, "read_attrdir"));
  for (const std::string& name : names) {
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

Reply RemoveAttr(Volume* volume, const Request& request) {
  ResolvedPath object(volume, request.path);
  if (object.status() != B_OK) return ErrorReply(ErrnoOf(object.status(), "walk"));
  status_t status = volume->RemoveAttr(object.vnid(), request.name.c_str());
  return status == B_OK ? Done() : AttributeError(status, "remove_attr", request.name);
}

}  // namespace

Reply ErrorReply(int error, const std::string& what) {
  Reply reply;
  reply.kind = Kind::kError;
  reply.error = error;
  reply.text = what.empty() ? std::strerror(error) : what + ": " + std::strerror(error);
  return reply;
}

void RunRequest(const MountView& mount, const komuposix::Credentials& caller, const Request& request,
                const ReplySink& sink) {
  (void)caller;
  Volume* volume = mount.volume;
  Reply last;
  switch (request.kind) {
    case Kind::kMakeIndex: last = MakeIndex(volume, request); break;
    case Kind::kRemoveIndex: last = RemoveIndex(volume, request); break;
    case Kind::kListIndices: last = ListIndices(volume, request, sink); break;
    case Kind::kWriteAttr: last = WriteAttr(volume, request); break;
    case Kind::kReadAttr: last = ReadAttr(volume, request, sink); break;
    case Kind::kListAttrs: last = ListAttrs(volume, request, sink); break;
    case Kind::kRemoveAttr: last = RemoveAttr(volume, request); break;
    default: last = ErrorReply(EOPNOTSUPP, "this request is not served here"); break;
  }
  sink(last);
}

}  // namespace komuctl
