// A file's space: fallocate (reserving, punching and zeroing ranges),
// lseek's SEEK_DATA and SEEK_HOLE, and copy_file_range within the volume.
// They work on an open file: the daemon's handle, or, when the kernel opened
// the file itself, one opened for the request alone (as the superuser: the
// kernel checked the open).
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "daemon/FlagChecks.h"
#include "daemon/Handlers.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komudaemon {

namespace {

using OpenFile = komuhost::Volume::OpenFile;

// The handle's open file, or one opened for this request and closed after it.
class SpaceFile {
 public:
  SpaceFile(Session& session, vnode_id vnid, FileHandle* handle, int openMode) : session_(session) {
    if (handle != nullptr) {
      file_ = handle->file;
      status_ = B_OK;
      return;
    }
    kernel::ScopedIdentity superuser(0, 0);
    status_ = session.volume.Open(vnid, openMode, &own_);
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
// gone, normally within milliseconds, but only after dropping the file's
// cached pages (a quarter of a second for 2 GiB), and the volume then frees
// the data (as long again). While a removed file is still awaiting its
// forget (RemovedFiles.h) the wait may go on to kWaitForForget (enough for
// files of several GiB); a removed file that is still open keeps such a
// write waiting that long before its ENOSPC.
constexpr std::chrono::seconds kRemovalRecent{2};
constexpr std::chrono::milliseconds kWaitForRemoval{500};
constexpr std::chrono::milliseconds kWaitForForget{2000};
constexpr std::chrono::milliseconds kRetryEvery{1};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool RemovalWasRecent(const Session& session) {
  int64_t last = session.lastRemovalNanos.load(std::memory_order_relaxed);
  return last != 0 && NowNanos() - last < std::chrono::nanoseconds(kRemovalRecent).count();
}

// Whether a write that began waiting at `start` waits on: a while after any
// removal, and up to kWaitForForget while a removed file awaits its forget or
// one came within that time. A forget is not yet the space: the data goes
// with the object's last reference, which another thread may hold a little
// longer; and a forget of an earlier object at the same address may have
// taken a later removal's note with it.
bool StillWaitingForRemovals(const Session& session, std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  const auto waited = now - start;
  if (waited < kWaitForRemoval) return true;
  if (waited >= kWaitForForget) return false;
  return session.openCounts.AnyAwaitingForget() || now - session.openCounts.LastAwaitedForget() < kWaitForForget;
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

// Copies up to count bytes of data from [from, ...) of in to the same place
// relative to to in out, holes left out; answers the bytes done (the range
// up to the last data copied) or an error before any.
status_t CopyData(Session& session, const OpenFile& in, off_t from, const OpenFile& out, off_t to, uint64_t count,
                  uint64_t* done) {
  constexpr size_t kPiece = 1 << 20;
  thread_local std::vector<char> buffer;
  if (buffer.size() < kPiece) buffer.resize(kPiece);
  uint64_t position = 0;
  *done = 0;
  // A hole of the source reads as zeros: the same range of the target
  // becomes a hole too, whatever it held.
  auto punchTarget = [&](uint64_t start, uint64_t end) {
    if (end <= start) return B_OK;
    return session.volume.Allocate(out, KOMU_ALLOCATE_PUNCH, to + static_cast<off_t>(start),
                                   static_cast<off_t>(end - start));
  };
  while (position < count) {
    off_t data = from + static_cast<off_t>(position);
    status_t status = session.volume.SeekHoleOrData(in, false, &data);
    if (status != B_OK) return *done > 0 ? B_OK : status;
    const uint64_t holeEnd = data < 0 ? count : std::min(count, static_cast<uint64_t>(data - from));
    status = punchTarget(position, holeEnd);
    if (status != B_OK) return *done > 0 ? B_OK : status;
    if (data < 0) break;  // only a hole up to the end
    off_t hole = data;
    status = session.volume.SeekHoleOrData(in, true, &hole);
    if (status != B_OK || hole < 0) return *done > 0 ? B_OK : status;
    position = static_cast<uint64_t>(data - from);
    const uint64_t end = std::min(count, static_cast<uint64_t>(hole - from));
    while (position < end) {
      size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, end - position));
      status = session.volume.Read(in, from + static_cast<off_t>(position), buffer.data(), &length);
      if (status != B_OK || length == 0) return *done > 0 ? B_OK : status;
      size_t written = length;
      status = WriteWaitingForRemovals(session, out, to + static_cast<off_t>(position), buffer.data(), &written);
      if (status != B_OK) return *done > 0 ? B_OK : status;
      position += written;
      *done = position;
      if (written < length) return B_OK;
    }
  }
  *done = count;
  return B_OK;
}

}  // namespace

void NoteRemoval(Session& session) { session.lastRemovalNanos.store(NowNanos(), std::memory_order_relaxed); }

status_t WriteWaitingForRemovals(Session& session, const OpenFile& file, off_t offset, const void* data,
                                 size_t* length) {
  const size_t asked = *length;
  status_t status = session.volume.Write(file, offset, data, length);
  size_t done = status == B_OK ? *length : 0;
  if (done == asked || (status != B_OK && status != B_DEVICE_FULL) || !RemovalWasRecent(session)) return status;
  const auto start = std::chrono::steady_clock::now();
  while (done < asked && StillWaitingForRemovals(session, start)) {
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


namespace handler {

Reply Fallocate(Session& session, const Caller& caller, vnode_id vnid, FileHandle* handle, int mode, off_t offset,
                off_t length) {
  CallerOf as(session, caller);
  int ownMode = AllocateModeOf(mode);
  if (ownMode < 0) return ErrorReply(EOPNOTSUPP);
  if (offset < 0 || length <= 0) return ErrorReply(EINVAL);
  if (static_cast<uint64_t>(length) > MAX_FILE_POSITION - static_cast<uint64_t>(offset)) return ErrorReply(EFBIG);
  // chattr's flags, as Linux judges a fallocate: an append-only file may
  // only grow its reservation, an immutable one nothing.
  const auto use = (mode & ~FALLOC_FL_KEEP_SIZE) != 0 ? komuposix::FlagUse::kWrite : komuposix::FlagUse::kAppend;
  if (int error = RefusedByFlagsOf(session, vnid, use); error != 0) return ErrorReply(error);
  if (int error = DropSetIdBitsForChangeBy(session, caller, vnid); error != 0) return ErrorReply(error);
  // The kernel fetches the file's size and blocks again itself.
  OwnStatChange own(vnid);
  SpaceFile file(session, vnid, handle, KOMU_O_WRONLY);
  status_t status = file.status();
  if (status == B_OK) status = session.volume.Allocate(file.file(), ownMode, offset, length);
  if (status == B_DEVICE_FULL && RemovalWasRecent(session)) {
    const auto start = std::chrono::steady_clock::now();
    while (status == B_DEVICE_FULL && StillWaitingForRemovals(session, start)) {
      std::this_thread::sleep_for(kRetryEvery);
      status = session.volume.Allocate(file.file(), ownMode, offset, length);
    }
  }
  return ErrorReply(Errno(status, "fallocate"));
}

Reply Lseek(Session& session, const Caller& caller, vnode_id vnid, FileHandle* handle, off_t offset, int whence) {
  CallerOf as(session, caller);
  if (whence != SEEK_DATA && whence != SEEK_HOLE) return ErrorReply(EINVAL);  // the kernel keeps the others
  SpaceFile file(session, vnid, handle, KOMU_O_RDONLY);
  status_t status = file.status();
  off_t position = offset;
  if (status == B_OK) status = session.volume.SeekHoleOrData(file.file(), whence == SEEK_HOLE, &position);
  if (status != B_OK) return ErrorReply(Errno(status, "lseek"));
  if (position < 0) return ErrorReply(ENXIO);
  return LseekReply{position};
}

Reply CopyFileRange(Session& session, const Caller& caller, vnode_id inVnid, FileHandle* inHandle, off_t offIn,
                    vnode_id outVnid, FileHandle* outHandle, off_t offOut, size_t length, int flags) {
  CallerOf as(session, caller);
  if (flags != 0 || offIn < 0 || offOut < 0) return ErrorReply(EINVAL);
  // A copy writes inside the target: refused by an immutable or append-only one.
  if (int error = RefusedByFlagsOf(session, outVnid, komuposix::FlagUse::kWrite); error != 0) return ErrorReply(error);
  OwnStatChange own(outVnid);
  SpaceFile in(session, inVnid, inHandle, KOMU_O_RDONLY);
  SpaceFile out(session, outVnid, outHandle, KOMU_O_WRONLY);
  status_t status = in.status() != B_OK ? in.status() : out.status();
  komuhost::Volume::PreciseStat source;
  if (status == B_OK) status = session.volume.StatPrecise(in.file().vnid, nullptr, &source);
  if (status != B_OK) return ErrorReply(Errno(status, "copy_file_range"));
  // What lies within the source's size; a hole at its end still counts.
  uint64_t count = 0;
  if (static_cast<uint64_t>(offIn) < source.size) count = std::min<uint64_t>(length, source.size - offIn);
  uint64_t done = 0;
  if (count > 0) status = CopyData(session, in.file(), offIn, out.file(), offOut, count, &done);
  if (status != B_OK) return ErrorReply(Errno(status, "copy_file_range"));
  if (done == count && count > 0) {
    // A hole at the end of the range makes the target at least that long.
    komuhost::Volume::PreciseStat target;
    if (session.volume.StatPrecise(out.file().vnid, nullptr, &target) == B_OK &&
        target.size < static_cast<uint64_t>(offOut) + count) {
      komuhost::Volume::StatInfo values;
      values.size = offOut + static_cast<off_t>(count);
      status = session.volume.WStat(out.file().vnid, values, WSTAT_SIZE);
      if (status != B_OK) return ErrorReply(Errno(status, "copy_file_range"));
    }
  }
  return WriteReply{static_cast<size_t>(done), {}};
}

}  // namespace handler

}  // namespace komudaemon
