// The handles the kernel holds for open files and directories (its fh), and
// the sets that keep them until their release.
//
// A handle belongs to the handler that made it until a reply hands it to the
// kernel; from then on to the kernel, which gives it back with release or
// releasedir; when the reply never reaches the kernel the reply layer
// (Replies.cpp) closes and frees it.
//
// Thread safety: HandleSet is safe from any thread. A FileHandle's readSome
// is atomic; a DirectoryHandle's listing state is guarded by its mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "host/Host.h"

namespace komudaemon {

// A file's handle: the host's open file (its own vnode reference, node and
// cookie), and whether a read reached the volume through it (which sets the
// access date when the handle is closed).
struct FileHandle {
  komuhost::Volume::OpenFile file;
  std::atomic<bool> readSome{false};
};

// A directory's handle: the volume's listing cookie plus every entry read
// through it so far (DirectoryRequests.cpp says why).
struct DirectoryHandle {
  std::mutex mutex;
  komuhost::Volume::OpenListing listing;               // guarded by mutex
  std::vector<komuhost::Volume::DirEntry> entries;     // guarded by mutex: everything read so far
  bool ended = false;                                  // guarded by mutex: the listing has no more
};

// Handles the kernel holds. Releases that are still on their way when the
// session ends never arrive, so what is left here is closed at the end.
template <typename Handle>
class HandleSet {
 public:
  void Add(Handle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.insert(handle);
  }
  void Remove(Handle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.erase(handle);
  }
  std::vector<Handle*> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Handle*> all(handles_.begin(), handles_.end());
    handles_.clear();
    return all;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<Handle*> handles_;  // guarded by mutex_
};

}  // namespace komudaemon
