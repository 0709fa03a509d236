// Listings: opendir, readdir, readdirplus, releasedir.
//
// A directory handle is the volume's listing cookie plus every entry
// read through it so far; an entry's offset is its place in that list plus 1.
// So an offset stays right when the kernel's buffer fills in the middle of a
// piece and after a seekdir to any offset handed out; offset 0 (a fresh
// readdir or rewinddir) starts a new listing, which sees the directory as it
// is now.
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/HardLinks.h"
#include "daemon/Handlers.h"

namespace komudaemon {

namespace {

using DirEntry = komuhost::Volume::DirEntry;

// Entries asked of the volume per call, and the room given for them.
constexpr int32_t kEntriesPerRead = 128;
constexpr size_t kListingBuffer = 128 * 300;

bool IsDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

// Makes sure entry `index` has been read, when the listing has it. Requires
// handle->mutex.
int ReadUpTo_locked(Session& session, DirectoryHandle* handle, size_t index) {
  while (index >= handle->entries.size() && !handle->ended) {
    std::vector<DirEntry> piece;
    status_t status = session.volume.ReadListing(handle->listing, kEntriesPerRead, kListingBuffer, &piece);
    if (status != B_OK) return Errno(status, "readdir");
    if (piece.empty()) handle->ended = true;
    handle->entries.insert(handle->entries.end(), piece.begin(), piece.end());
  }
  return 0;
}

// The node a plain listing shows for an entry: a hard link's target
// (HardLinks.h), else the entry's own.
vnode_id ListedNode(Session& session, vnode_id dir, const DirEntry& entry) {
  if (IsDotOrDotDot(entry.name)) return entry.ino;
  // One walk that answers a link's text tells files and directories apart
  // at once; only a link whose text is a path in the volume may be a QELT link.
  vnode_id found = 0;
  std::optional<std::string> text;
  if (session.volume.Walk(dir, entry.name.c_str(), &found, &text) != B_OK) return entry.ino;
  if (!text.has_value()) {
    session.volume.Put(found);
    return entry.ino;
  }
  if (text->compare(0, session.truePath.size(), session.truePath) != 0) return entry.ino;
  if (session.volume.Walk(dir, entry.name.c_str(), &found) != B_OK) return entry.ino;
  vnode_id shown = PresentedNode(session, found);
  session.volume.Put(shown);
  return shown == found ? entry.ino : shown;
}

// Fills *listing with the entries from offset on, as many as fit. Requires
// handle->mutex. An error with nothing added answers it; an error after some
// entries lets them go out (the next call meets the error again).
int FillDirectory_locked(Session& session, DirectoryHandle* handle, vnode_id dir, off_t offset, bool plus,
                         ListingBuffer* listing) {
  if (offset < 0) return EINVAL;
  if (offset == 0 && (!handle->entries.empty() || handle->ended)) {
    status_t status = session.volume.RewindListing(handle->listing);
    if (status != B_OK) return Errno(status, "rewinddir");
    handle->entries.clear();
    handle->ended = false;
  }
  for (size_t index = static_cast<size_t>(offset);; ++index) {
    int error = ReadUpTo_locked(session, handle, index);
    if (error != 0) {
      if (listing->empty()) return error;
      break;
    }
    if (index >= handle->entries.size()) break;
    const DirEntry& entry = handle->entries[index];
    const char* name = entry.name.c_str();
    off_t next = static_cast<off_t>(index + 1);
    bool added;
    if (!plus) {
      added = listing->Add(name, session.InoOf(ListedNode(session, dir, entry)), next);
    } else if (IsDotOrDotDot(entry.name)) {
      Entry dot;  // node 0: the kernel counts no lookup for these
      dot.attr.st_ino = session.InoOf(entry.ino);
      dot.attr.st_mode = S_IFDIR;
      added = listing->AddPlus(name, dot, next);
    } else {
      vnode_id found = 0;
      if (session.volume.Walk(dir, name, &found) != B_OK) continue;  // gone since it was listed
      found = PresentedNode(session, found);
      Entry looked;
      if (FillEntry(session, found, &looked) != 0) {
        session.volume.Put(found);
        continue;
      }
      added = listing->AddPlus(name, looked, next);
      if (added) {
        RememberEntry(session, found, dir, name);
      } else {
        session.volume.Put(found);
      }
    }
    if (!added) break;  // the entry waits for the next call at this offset
  }
  return 0;
}

}  // namespace

namespace handler {

Reply OpenDir(Session& session, const Caller& caller, vnode_id vnid) {
  CallerOf as(session, caller);
  auto handle = std::make_unique<DirectoryHandle>();
  status_t status = session.volume.OpenDirectory(vnid, &handle->listing);
  if (status != B_OK) return ErrorReply(Errno(status, "opendir"));
  session.openDirectories.Add(handle.get());
  return DirectoryOpenReply{handle.release()};
}

// Answers only after the handle's lock is given back: once the answer is
// out, releasedir may free the handle on another thread.
Reply ReadDir(Session& session, const Caller& caller, vnode_id dir, DirectoryHandle* handle, size_t size,
              off_t offset, bool plus) {
  CallerOf as(session, caller);
  ListingBuffer listing(size);
  int error;
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    error = FillDirectory_locked(session, handle, dir, offset, plus, &listing);
  }
  if (error != 0) return ErrorReply(error);
  return listing.Take();
}

Reply ReleaseDir(Session& session, const Caller& caller, DirectoryHandle* handle) {
  CallerOf as(session, caller);
  std::unique_ptr<DirectoryHandle> owned(handle);
  session.openDirectories.Remove(handle);
  status_t status = session.volume.CloseListing(&handle->listing);
  return ErrorReply(Errno(status, "releasedir"));
}

Reply FsyncDir(Session&, vnode_id) { return ErrorReply(0); }

}  // namespace handler

size_t CloseAbandonedDirectories(Session& session) {
  std::vector<DirectoryHandle*> left = session.openDirectories.TakeAll();
  for (DirectoryHandle* handle : left) {
    session.volume.CloseListing(&handle->listing);
    delete handle;
  }
  return left.size();
}

}  // namespace komudaemon
