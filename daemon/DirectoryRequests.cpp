// Listings: opendir, readdir, readdirplus, releasedir.
//
// A FUSE directory handle is the volume's listing cookie plus every entry
// read through it so far; an entry's offset is its place in that list plus 1.
// So an offset stays right when the kernel's buffer fills in the middle of a
// piece and after a seekdir to any offset handed out; offset 0 (a fresh
// readdir or rewinddir) starts a new listing, which sees the directory as it
// is now.
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/Session.h"

namespace komufs {

namespace {

using Entry = komuhost::Volume::DirEntry;

}  // namespace

namespace {

// Entries asked of the volume per call, and the room given for them.
constexpr int32_t kEntriesPerRead = 128;
constexpr size_t kListingBuffer = 128 * 300;

DirectoryHandle* HandleOf(const fuse_file_info* fi) { return reinterpret_cast<DirectoryHandle*>(fi->fh); }

bool IsDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  auto handle = std::make_unique<DirectoryHandle>();
  status_t status = session.volume.OpenDirectory(session.VnidOf(ino), &handle->listing);
  if (ReplyIfError(req, Errno(status, "opendir"))) return;
  fi->fh = reinterpret_cast<uint64_t>(handle.get());
  session.openDirectories.Add(handle.get());
  if (fuse_reply_open(req, fi) == 0) {
    handle.release();
  } else {
    session.openDirectories.Remove(handle.get());
    session.volume.CloseListing(&handle->listing);
  }
}

// Makes sure entry `index` has been read, when the listing has it. Requires
// handle->mutex.
int ReadUpTo_locked(Session& session, DirectoryHandle* handle, size_t index) {
  while (index >= handle->entries.size() && !handle->ended) {
    std::vector<Entry> piece;
    status_t status = session.volume.ReadListing(handle->listing, kEntriesPerRead, kListingBuffer, &piece);
    if (status != B_OK) return Errno(status, "readdir");
    if (piece.empty()) handle->ended = true;
    handle->entries.insert(handle->entries.end(), piece.begin(), piece.end());
  }
  return 0;
}

// Fills *buffer with the entries from offset on, as many as fit. Requires
// handle->mutex. An error with nothing made answers it; an error after some
// entries lets them go out (the next call meets the error again).
int FillDirectory_locked(fuse_req_t req, Session& session, DirectoryHandle* handle, vnode_id dir, off_t offset,
                         bool plus, std::vector<char>* buffer) {
  if (offset < 0) return EINVAL;
  if (offset == 0 && (!handle->entries.empty() || handle->ended)) {
    status_t status = session.volume.RewindListing(handle->listing);
    if (status != B_OK) return Errno(status, "rewinddir");
    handle->entries.clear();
    handle->ended = false;
  }
  size_t size = buffer->size();
  size_t used = 0;
  for (size_t index = static_cast<size_t>(offset);; ++index) {
    int error = ReadUpTo_locked(session, handle, index);
    if (error != 0) {
      if (used == 0) return error;
      break;
    }
    if (index >= handle->entries.size()) break;
    const Entry& entry = handle->entries[index];
    off_t next = static_cast<off_t>(index + 1);
    size_t room = size - used;
    char* at = buffer->data() + used;
    size_t needed;
    if (!plus) {
      struct stat st {};
      st.st_ino = session.InoOf(entry.ino);
      needed = fuse_add_direntry(req, at, room, entry.name.c_str(), &st, next);
    } else if (IsDotOrDotDot(entry.name)) {
      fuse_entry_param e{};  // ino 0: the kernel counts no lookup for these
      e.attr.st_ino = session.InoOf(entry.ino);
      e.attr.st_mode = S_IFDIR;
      needed = fuse_add_direntry_plus(req, at, room, entry.name.c_str(), &e, next);
    } else {
      vnode_id found = 0;
      fuse_entry_param e{};
      if (session.volume.Walk(dir, entry.name.c_str(), &found) != B_OK) continue;  // gone since it was listed
      if (StatNode(session, found, &e.attr) != 0) {
        session.volume.Put(found);
        continue;
      }
      e.ino = session.InoOf(found);
      e.generation = 1;
      e.attr_timeout = session.attrTimeout;
      e.entry_timeout = session.entryTimeout;
      needed = fuse_add_direntry_plus(req, at, room, entry.name.c_str(), &e, next);
      if (needed <= room) {
        RememberEntry(session, found, dir, entry.name.c_str());
      } else {
        session.volume.Put(found);
      }
    }
    if (needed > room) break;  // the entry waits for the next call at this offset
    used += needed;
  }
  buffer->resize(used);
  return 0;
}

// Replies only after the handle's lock is given back: once the reply is out,
// releasedir may free the handle on another thread.
void ReadDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  DirectoryHandle* handle = HandleOf(fi);
  std::vector<char> buffer(size);
  int error;
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    error = FillDirectory_locked(req, session, handle, session.VnidOf(ino), offset, plus, &buffer);
  }
  if (ReplyIfError(req, error)) return;
  fuse_reply_buf(req, buffer.data(), buffer.size());
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  ReadDirectory(req, ino, size, offset, fi, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  ReadDirectory(req, ino, size, offset, fi, true);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  std::unique_ptr<DirectoryHandle> handle(HandleOf(fi));
  session.openDirectories.Remove(handle.get());
  status_t status = session.volume.CloseListing(&handle->listing);
  fuse_reply_err(req, Errno(status, "releasedir"));
}

void FsyncDir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

}  // namespace

size_t CloseAbandonedDirectories(Session& session) {
  std::vector<DirectoryHandle*> left = session.openDirectories.TakeAll();
  for (DirectoryHandle* handle : left) {
    session.volume.CloseListing(&handle->listing);
    delete handle;
  }
  return left.size();
}

void AddDirectoryHandlers(fuse_lowlevel_ops* ops) {
  ops->opendir = OpenDir;
  ops->readdir = ReadDir;
  ops->readdirplus = ReadDirPlus;
  ops->releasedir = ReleaseDir;
  ops->fsyncdir = FsyncDir;
}

}  // namespace komufs
