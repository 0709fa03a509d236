// A file's space: fallocate (reserving, punching and zeroing ranges) and
// lseek's SEEK_DATA and SEEK_HOLE. Both work on an open file: the daemon's
// handle, or, when the kernel opened the file itself, one opened for the
// request alone (as the superuser: the kernel checked the open).
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "daemon/Invalidator.h"
#include "daemon/Session.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komufs {

namespace {

using OpenFile = komuhost::Volume::OpenFile;

// The handle's open file, or one opened for this request and closed after it.
class SpaceFile {
 public:
  SpaceFile(Session& session, fuse_ino_t ino, const fuse_file_info* fi, int openMode) : session_(session) {
    if (const OpenFile* file = OpenFileOfHandle(fi); file != nullptr) {
      file_ = *file;
      status_ = B_OK;
      return;
    }
    kernel::ScopedIdentity superuser(0, 0);
    status_ = session.volume.Open(session.VnidOf(ino), openMode, &own_);
    if (status_ == B_OK) file_ = own_;
  }
  ~SpaceFile() {
    if (own_.cookie != nullptr) session_.volume.Close(&own_);
  }
  SpaceFile(const SpaceFile&) = delete;
  SpaceFile& operator=(const SpaceFile&) = delete;
  status_t status() const { return status_; }
  const OpenFile& file() const { return file_; }

 private:
  Session& session_;
  OpenFile own_;
  OpenFile file_;
  status_t status_ = B_ERROR;
};

// How soon after a removal a full volume makes a write wait, and for how long
// at most: the kernel sends its forget once the removed file's last use is
// gone, normally within milliseconds.
constexpr std::chrono::seconds kRemovalRecent{2};
constexpr std::chrono::milliseconds kWaitForRemoval{500};
constexpr std::chrono::milliseconds kRetryEvery{1};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool RemovalWasRecent(const Session& session) {
  int64_t last = session.lastRemovalNanos.load(std::memory_order_relaxed);
  return last != 0 && NowNanos() - last < std::chrono::nanoseconds(kRemovalRecent).count();
}

// Linux fallocate modes in the file system's own; -1 for those it lacks.
int AllocateModeOf(int mode) {
  switch (mode) {
    case 0: return KOMU_ALLOCATE_RESERVE;
    case FALLOC_FL_KEEP_SIZE: return KOMU_ALLOCATE_RESERVE | KOMU_ALLOCATE_KEEP_SIZE;
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE: return KOMU_ALLOCATE_PUNCH;
    case FALLOC_FL_ZERO_RANGE: return KOMU_ALLOCATE_ZERO;
    case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE: return KOMU_ALLOCATE_ZERO | KOMU_ALLOCATE_KEEP_SIZE;
    default: return -1;
  }
}

void Fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  int ownMode = AllocateModeOf(mode);
  if (ownMode < 0) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  if (offset < 0 || length <= 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (static_cast<uint64_t>(length) > MAX_FILE_POSITION - static_cast<uint64_t>(offset)) {
    fuse_reply_err(req, EFBIG);
    return;
  }
  // The kernel fetches the file's size and blocks again itself.
  OwnStatChange own(session.VnidOf(ino));
  SpaceFile file(session, ino, fi, KOMU_O_WRONLY);
  status_t status = file.status();
  if (status == B_OK) status = session.volume.Allocate(file.file(), ownMode, offset, length);
  if (status == B_DEVICE_FULL && RemovalWasRecent(session)) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitForRemoval;
    while (status == B_DEVICE_FULL && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kRetryEvery);
      status = session.volume.Allocate(file.file(), ownMode, offset, length);
    }
  }
  fuse_reply_err(req, Errno(status, "fallocate"));
}

void Lseek(fuse_req_t req, fuse_ino_t ino, off_t offset, int whence, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  if (whence != SEEK_DATA && whence != SEEK_HOLE) {
    fuse_reply_err(req, EINVAL);  // the kernel keeps the others to itself
    return;
  }
  SpaceFile file(session, ino, fi, KOMU_O_RDONLY);
  status_t status = file.status();
  off_t position = offset;
  if (status == B_OK) status = session.volume.SeekHoleOrData(file.file(), whence == SEEK_HOLE, &position);
  if (ReplyIfError(req, Errno(status, "lseek"))) return;
  if (position < 0) {
    fuse_reply_err(req, ENXIO);
    return;
  }
  fuse_reply_lseek(req, position);
}

}  // namespace

void NoteRemoval(Session& session) { session.lastRemovalNanos.store(NowNanos(), std::memory_order_relaxed); }

status_t WriteWaitingForRemovals(Session& session, const OpenFile& file, off_t offset, const void* data,
                                 size_t* length) {
  const size_t asked = *length;
  status_t status = session.volume.Write(file, offset, data, length);
  size_t done = status == B_OK ? *length : 0;
  if (done == asked || (status != B_OK && status != B_DEVICE_FULL) || !RemovalWasRecent(session)) return status;
  const auto deadline = std::chrono::steady_clock::now() + kWaitForRemoval;
  while (done < asked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kRetryEvery);
    size_t rest = asked - done;
    status = session.volume.Write(file, offset + static_cast<off_t>(done), static_cast<const char*>(data) + done,
                                  &rest);
    if (status == B_OK) {
      done += rest;
    } else if (status != B_DEVICE_FULL) {
      break;
    }
  }
  *length = done;
  return done > 0 ? B_OK : status;
}

void AddSpaceHandlers(fuse_lowlevel_ops* ops) {
  ops->fallocate = Fallocate;
  ops->lseek = Lseek;
}

}  // namespace komufs
