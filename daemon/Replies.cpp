// The reply layer (see Replies.h): the only code that answers libfuse's
// requests.
#include "daemon/Replies.h"

#include <utility>

#include "kernel/Kernel.h"

namespace komudaemon {

namespace {

// Starting from a zeroed struct keeps unset fields defined. With entry.node 0, libfuse sends a
// negative entry, which the kernel may cache for entry_timeout seconds.
fuse_entry_param EntryParamOf(const Entry& entry) {
  fuse_entry_param param{};
  param.ino = entry.node;
  param.generation = entry.generation;
  param.attr = entry.attr;
  param.attr_timeout = entry.attrTimeout;
  param.entry_timeout = entry.entryTimeout;
  return param;
}

// File data changes only through the kernel, so its page cache stays valid
// across opens.
void SetFileHandle(fuse_file_info* fi, uint64_t fh) {
  fi->fh = fh;
  // Without this flag the kernel drops the file's cached pages at the open.
  fi->keep_cache = 1;
}

uint64_t FhOf(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// Sends one answer; libfuse answers 0 when the kernel got it.
struct Encoder {
  fuse_req_t req;
  // May be null for most answers; those for create, open and opendir write through it and need the
  // request's own.
  fuse_file_info* fi;

  int operator()(const ErrnoReply& reply) const { return fuse_reply_err(req, reply.error); }
  int operator()(const EntryReply& reply) const {
    fuse_entry_param param = EntryParamOf(reply.entry);
    return fuse_reply_entry(req, &param);
  }
  int operator()(const CreateReply& reply) const {
    fuse_entry_param param = EntryParamOf(reply.entry);
    // The pointer itself serves as fh, so 0 can never be mistaken for a daemon handle.
    SetFileHandle(fi, reply.daemonHandle ? FhOf(reply.handle) : 0);
    return fuse_reply_create(req, &param, fi);
  }
  int operator()(const AttrReply& reply) const { return fuse_reply_attr(req, &reply.attr, reply.timeout); }
  int operator()(const DataReply& reply) const { return fuse_reply_buf(req, reply.bytes(), reply.length()); }
  int operator()(const WriteReply& reply) const { return fuse_reply_write(req, reply.count); }
  int operator()(const FileOpenReply& reply) const {
    SetFileHandle(fi, FhOf(reply.handle));
    return fuse_reply_open(req, fi);
  }
  int operator()(const DirectoryOpenReply& reply) const {
    fi->fh = FhOf(reply.handle);
    return fuse_reply_open(req, fi);
  }
  int operator()(const StatfsReply& reply) const { return fuse_reply_statfs(req, &reply.st); }
  int operator()(const XattrSizeReply& reply) const { return fuse_reply_xattr(req, reply.size); }
  int operator()(const LinkReply& reply) const { return fuse_reply_readlink(req, reply.text.c_str()); }
  int operator()(const ListingReply& reply) const { return fuse_reply_buf(req, reply.bytes.data(), reply.bytes.size()); }
  int operator()(const LseekReply& reply) const { return fuse_reply_lseek(req, reply.position); }
  int operator()(const IoctlReply& reply) const { return fuse_reply_ioctl(req, 0, reply.bytes.data(), reply.bytes.size()); }
  // Nothing is sent, but libfuse still has to free the request; 0 counts as delivered, so nothing
  // is undone.
  int operator()(const NoReply&) const {
    fuse_reply_none(req);
    return 0;
  }
};

// A handle-less new file (the kernel opens files itself) closes after the
// answer, while the program goes on.
void CloseCreatedFile(Session& session, FileHandle* handle, const char* name) {
  // Lives until the function returns, so it spans the close below; it must be made first, while
  // handle still exists.
  OwnStatChange closing(handle->file.vnid);
  status_t status = session.volume.Close(&handle->file);
  // Freed whatever the close answered. This handle was never registered in openFiles, so there is
  // nothing to remove there.
  delete handle;
  if (status != B_OK) {
    kernel::dprintf("komufs: closing the new file \"%s\" answered %d.\n", name, static_cast<int>(status));
  }
}

// Undoes what an answer the kernel never got handed over, then runs the
// steps after every answer. Handles are cleared: a reply finishes once.
struct Finisher {
  Session& session;
  bool delivered;

  // Runs whether or not the answer was delivered, since the request's work is done either way. The
  // close comes first, and its OwnStatChange ends with the block, before the attributes are
  // posted.
  void RunAfterwards(Afterwards& after) const {
    if (after.closeFile.cookie != nullptr) {
      OwnStatChange own(after.closeFile.vnid);
      session.volume.Close(&after.closeFile);
    }
    if (after.staleAttributes != 0) session.invalidator->PostAttributes(std::exchange(after.staleAttributes, 0));
  }
  void operator()(ErrnoReply& reply) const { RunAfterwards(reply.after); }
  void operator()(EntryReply& reply) const {
    // Takes back exactly the one lookup this reply carried. A negative entry (node 0) had none
    // counted, so a Forget for it would unbalance the table.
    if (!delivered && reply.entry.node != 0) session.nodes->Forget(reply.entry.vnid, 1);
  }
  void operator()(CreateReply& reply) const {
    FileHandle* handle = std::exchange(reply.handle, nullptr);
    if (handle == nullptr) return;
    // The kernel holds fh 0 and will never name this handle, so it is closed here even after a
    // successful send; only the lookup depends on delivery.
    if (!reply.daemonHandle) {
      if (!delivered) session.nodes->Forget(reply.entry.vnid, 1);
      CloseCreatedFile(session, handle, reply.name);
      return;
    }
    if (delivered) return;
    session.openFiles.Remove(handle);
    session.nodes->Forget(reply.entry.vnid, 1);
    session.volume.Close(&handle->file);
    delete handle;
  }
  void operator()(DataReply& reply) const { RunAfterwards(reply.after); }
  void operator()(WriteReply& reply) const { RunAfterwards(reply.after); }
  void operator()(FileOpenReply& reply) const {
    FileHandle* handle = std::exchange(reply.handle, nullptr);
    if (delivered || handle == nullptr) return;
    session.openFiles.Remove(handle);
    session.volume.Close(&handle->file);
    delete handle;
  }
  void operator()(DirectoryOpenReply& reply) const {
    DirectoryHandle* handle = std::exchange(reply.handle, nullptr);
    if (delivered || handle == nullptr) return;
    // Leaves the set before it is freed, so that the set never holds a dangling pointer.
    session.openDirectories.Remove(handle);
    session.volume.CloseListing(&handle->listing);
    delete handle;
  }
  // Nothing to undo or follow up.
  void operator()(const AttrReply&) const {}
  void operator()(const StatfsReply&) const {}
  void operator()(const XattrSizeReply&) const {}
  void operator()(const LinkReply&) const {}
  void operator()(const ListingReply&) const {}
  void operator()(const IoctlReply&) const {}
  void operator()(const LseekReply&) const {}
  void operator()(const NoReply&) const {}
};

}  // namespace

// libfuse's encoders of directory entries only format bytes: they do not
// look at the request, so the listing is made without one.
bool ListingBuffer::Add(const char* name, uint64_t node, off_t next) {
  // libfuse takes only the inode number and the file type bits of st_mode from this; the mode
  // stays 0, so the type is reported as unknown.
  struct stat st {};
  st.st_ino = node;
  size_t room = bytes_.size() - used_;
  // libfuse returns the padded size even when it exceeds room, and then writes nothing. For the
  // name "abc", 24 header bytes plus 3 round up to 32: room 32 takes it, room 31 answers false and
  // leaves used_ alone.
  size_t needed = fuse_add_direntry(nullptr, bytes_.data() + used_, room, name, &st, next);
  if (needed > room) return false;
  used_ += needed;
  return true;
}

// Each record also carries the full entry, so fewer fit: "abc" needs 152 + 3 bytes, rounded up to
// 160. The listed inode number comes from entry.attr, so a name with node 0 is still shown.
bool ListingBuffer::AddPlus(const char* name, const Entry& entry, off_t next) {
  fuse_entry_param param = EntryParamOf(entry);
  size_t room = bytes_.size() - used_;
  size_t needed = fuse_add_direntry_plus(nullptr, bytes_.data() + used_, room, name, &param, next);
  if (needed > room) return false;
  used_ += needed;
  return true;
}

// Trims the unused tail, which the kernel would otherwise parse as entries; an empty result means
// the end of the directory. The buffer is spent afterwards: with no room left, a further Add
// answers false.
ListingReply ListingBuffer::Take() {
  bytes_.resize(used_);
  used_ = 0;
  return ListingReply{std::move(bytes_)};
}

void SendReply(fuse_req_t req, Session& session, Reply&& reply, fuse_file_info* fi) {
  // libfuse frees req even when the send fails, so no second answer may be tried; finishing needs
  // only the session and the reply.
  bool delivered = std::visit(Encoder{req, fi}, reply) == 0;
  FinishReply(session, reply, delivered);
}

// std::visit needs an overload for each alternative, so a type added to Reply does not compile
// until both Encoder and Finisher handle it.
void FinishReply(Session& session, Reply& reply, bool delivered) { std::visit(Finisher{session, delivered}, reply); }

}  // namespace komudaemon
