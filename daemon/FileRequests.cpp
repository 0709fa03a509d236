// Files: create, open, read, write, fsync and release. A FUSE file handle
// holds a host OpenFile (its own vnode reference, node and cookie).
//
// When the kernel checks permissions itself (default_permissions), opening
// needs nothing of the volume: open answers ENOSYS, so that the kernel stops
// sending open and release at all and keeps file data cached across opens.
// The kernel's handles then carry no daemon handle (fh 0), and each read or
// write that reaches the daemon opens the file for itself, as the superuser
// (the kernel allowed the open already), and closes it again.
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "daemon/Acls.h"
#include "daemon/FlagChecks.h"
#include "daemon/Handlers.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komudaemon {

using OpenFile = komuhost::Volume::OpenFile;

namespace {

// Linux open flags in the file system's own numbering.
int OpenModeOf(int flags) {
  int mode = flags & O_ACCMODE;  // 0, 1, 2 in both
  if (flags & O_EXCL) mode |= KOMU_O_EXCL;
  if (flags & O_TRUNC) mode |= KOMU_O_TRUNC;
  if (flags & O_APPEND) mode |= KOMU_O_APPEND;
  return mode;
}

bool KernelOpensFiles(const Session& session) { return session.options.kernelChecksPermissions; }

// KOMU_O_NOATIME for an open whose reads are to leave the file's access
// date: by the mount's atime option (posix/AccessDates.h) or the file's
// noatime flag (chattr +A).
int AccessDateMode(Session& session, vnode_id vnid) {
  const komuposix::AtimePolicy policy = session.options.atime;
  if (policy == komuposix::AtimePolicy::kNever || (InodeFlagsOf(session, vnid) & komuposix::kNoAtimeFlag))
    return KOMU_O_NOATIME;
  if (policy == komuposix::AtimePolicy::kStrict) return 0;
  komuhost::Volume::PreciseStat dates;
  if (session.volume.StatPrecise(vnid, nullptr, &dates) != B_OK) return 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return komuposix::ReadMovesAccessDate(policy, dates.accessDate, dates.modificationDate, dates.statusChangeDate, now)
             ? 0
             : KOMU_O_NOATIME;
}

// An open file for one read or write through a kernel handle without a
// daemon handle behind it. Closing it publishes what the request left
// pending (the size after a write, the access date after a read).
class RequestFile {
 public:
  RequestFile(Session& session, vnode_id vnid, int openMode) : session_(session) {
    kernel::ScopedIdentity superuser(0, 0);
    status_ = session.volume.Open(vnid, openMode, &file_);
  }
  ~RequestFile() {
    if (status_ == B_OK) session_.volume.Close(&file_);
  }
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;
  status_t status() const { return status_; }
  const OpenFile& file() const { return file_; }
  // Hands the open file over (none when it did not open), to be closed
  // once the answer is out.
  OpenFile Release() {
    status_ = B_NO_INIT;
    return std::exchange(file_, OpenFile());
  }

 private:
  Session& session_;
  OpenFile file_;
  status_t status_;
};

// POSIX lets open(O_CREAT) write to the file it makes whatever its mode
// (git, tar and cp make read-only files so): the volume makes the file with
// its final mode and opens it for its creator in one call.
status_t CreateFile(Session& session, vnode_id dir, const char* name, int flags, int perms, OpenFile* handle) {
  return session.volume.Create(dir, name, OpenModeOf(flags), perms, handle, true);
}

// The kernel marks the open of a program it is about to run (execve): such
// an open needs execute permission, not read permission, so that an
// execute-only program (0711) runs.
constexpr int kOpenForExec = 0x20;  // the kernel's __FMODE_EXEC

// Opens ino for the caller; an open for running a program is checked for
// execute permission and then made as a checked caller.
status_t OpenForCaller(Session& session, const Caller& caller, vnode_id vnid, int flags, OpenFile* file) {
  const int openMode = OpenModeOf(flags) | AccessDateMode(session, vnid);
  if ((flags & kOpenForExec) == 0 || (flags & O_ACCMODE) != O_RDONLY) return session.volume.Open(vnid, openMode, file);
  status_t status = session.volume.Access(vnid, X_OK);
  if (status != B_OK) return status;
  kernel::ScopedIdentity checked(caller.uid, caller.gid, kernel::AccessCheck::kHost);
  return session.volume.Open(vnid, openMode, file);
}

// Reads and writes stop at the largest position a file reaches: the file
// system clamps positions, which must not turn a write far out into one at
// the limit.
constexpr off_t kLargestPosition = MAX_FILE_POSITION;

// How often a create makes the file again when each file it opened was
// removed at once (only a program removing the name in a loop does that).
constexpr int kCreateAttempts = 3;

}  // namespace

namespace handler {

Reply Create(Session& session, const Caller& caller, vnode_id dir, const char* name, mode_t mode, int flags) {
  if (int error = RefuseInIndicesDirectory(session, dir); error != 0) return ErrorReply(error);
  CreatorOf as(session, caller, dir);
  if (int error = RefusedByFlagsOf(session, dir, komuposix::FlagUse::kAddEntryIn); error != 0)
    return ErrorReply(error);
  mode_t perms = mode & 07777;
  InheritedAcls acls;
  if (int error = InheritAcls(session, dir, false, caller.umask, &perms, &acls); error != 0) return ErrorReply(error);
  auto* handle = new FileHandle;
  OwnChange own(dir, name);
  const int64_t before = kernel::real_time_clock_usecs();
  // Only a file this call makes inherits: an exclusive first try tells.
  const bool inherits = !acls.access.empty();
  auto makeOrOpen = [&] {
    status_t made = CreateFile(session, dir, name, inherits ? flags | O_EXCL : flags, static_cast<int>(perms),
                               &handle->file);
    if (inherits && made == B_FILE_EXISTS && (flags & O_EXCL) == 0) {
      acls = {};
      made = CreateFile(session, dir, name, flags, static_cast<int>(mode & 07777), &handle->file);
    }
    return made;
  };
  status_t status = makeOrOpen();
  // A file that was there already and lost its last name (and its data) to
  // a removal before its handle was counted: the create comes after the
  // removal, and makes the file afresh.
  for (int attempt = 0; status == B_OK && !KernelOpensFiles(session) &&
                        !session.openCounts.TakeHandle(handle->file.vnid);
       ++attempt) {
    session.volume.Close(&handle->file);
    status = attempt < kCreateAttempts ? makeOrOpen() : B_ENTRY_NOT_FOUND;
  }
  if (status != B_OK) {
    delete handle;
    return ErrorReply(Errno(status, "create"));
  }
  // A file that was there already (made by another program since the
  // kernel's lookup) left the directory as it was.
  komuhost::Volume::PreciseStat made;
  if (session.volume.StatPrecise(handle->file.vnid, nullptr, &made) == B_OK && made.creationDate >= before)
    StampDates(session, dir, KOMU_WSTAT_CTIME_NOW);
  ApplyInheritedAcls(session, handle->file.vnid, acls);
  // The handle keeps the reference create left; the entry needs its own.
  CreateReply reply;
  int error = Errno(session.volume.Get(handle->file.vnid), "create");
  if (error == 0) error = MakeEntry(session, handle->file.vnid, &reply.entry);
  if (error != 0) {
    const vnode_id vnid = handle->file.vnid;
    session.volume.Close(&handle->file);
    if (!KernelOpensFiles(session)) session.openCounts.GiveBackHandle(vnid);
    delete handle;
    return ErrorReply(error);
  }
  reply.handle = handle;
  reply.name = name;
  // No release may ever come for the handle while the kernel opens files
  // itself (none comes once an open answered ENOSYS): the kernel's handle
  // then gets no daemon handle, and the file closes after the answer.
  reply.daemonHandle = !KernelOpensFiles(session);
  if (reply.daemonHandle) session.openFiles.Add(handle);
  return reply;
}

Reply Open(Session& session, const Caller& caller, vnode_id vnid, int flags) {
  if (KernelOpensFiles(session)) return ErrorReply(ENOSYS);  // the kernel opens files itself from now on
  CallerOf as(session, caller);
  // A file removed (and emptied) since the kernel looked its name up: as if
  // the open came after the removal.
  if (!session.openCounts.TakeHandle(vnid)) return ErrorReply(ENOENT);
  auto* handle = new FileHandle;
  status_t status = OpenForCaller(session, caller, vnid, flags, &handle->file);
  if (status != B_OK) {
    session.openCounts.GiveBackHandle(vnid);
    delete handle;
    return ErrorReply(Errno(status, "open"));
  }
  session.openFiles.Add(handle);
  return FileOpenReply{handle};
}

// The bytes read are in a buffer of the request's thread, valid until the
// thread's next read.
Reply Read(Session& session, const Caller& caller, vnode_id vnid, FileHandle* handle, size_t size, off_t offset) {
  CallerOf as(session, caller);
  if (offset < 0) return ErrorReply(EINVAL);
  if (offset >= kLargestPosition) return DataReply{};
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  size_t length = size;
  DataReply reply;
  if (handle == nullptr) {
    status_t status;
    {
      OwnStatChange own(vnid);
      RequestFile file(session, vnid, KOMU_O_RDONLY | AccessDateMode(session, vnid));
      status = file.status();
      if (status == B_OK) status = session.volume.Read(file.file(), offset, buffer.data(), &length);
    }
    if (status != B_OK) return ErrorReply(Errno(status, "read"));
    reply.data = buffer.data();
    reply.size = length;
    reply.after.staleAttributes = vnid;  // closing after the read set the access date
    return reply;
  }
  if (!handle->readSome.exchange(true)) session.handlesThatRead.fetch_add(1);
  status_t status = session.volume.Read(handle->file, offset, buffer.data(), &length);
  if (status != B_OK) return ErrorReply(Errno(status, "read"));
  reply.data = buffer.data();
  reply.size = length;
  return reply;
}

Reply Write(Session& session, const Caller& caller, vnode_id vnid, FileHandle* handle, const char* data, size_t size,
            off_t offset, int flags) {
  CallerOf as(session, caller);
  if (offset < 0) return ErrorReply(EINVAL);
  const auto use = (flags & O_APPEND) ? komuposix::FlagUse::kAppend : komuposix::FlagUse::kWrite;
  if (int error = RefusedByFlagsOf(session, vnid, use); error != 0) return ErrorReply(error);
  if (size > 0) {
    if (int error = DropSetIdBitsForChangeBy(session, caller, vnid); error != 0) return ErrorReply(error);
  }
  // The kernel fetches a file's size and dates again after every write.
  OwnStatChange own(vnid);
  if (offset >= kLargestPosition && size > 0) return ErrorReply(EFBIG);
  size_t length = size;
  if (static_cast<off_t>(size) > kLargestPosition - offset) length = static_cast<size_t>(kLargestPosition - offset);
  if (handle != nullptr) {
    status_t status = WriteWaitingForRemovals(session, handle->file, offset, data, &length);
    if (status != B_OK) return ErrorReply(Errno(status, "write"));
    return WriteReply{length, {}};
  }
  // The file closes (and publishes its new size) after the answer, while
  // the program goes on.
  RequestFile file(session, vnid, KOMU_O_WRONLY | ((flags & O_APPEND) ? KOMU_O_APPEND : 0));
  status_t status = file.status();
  if (status == B_OK) status = WriteWaitingForRemovals(session, file.file(), offset, data, &length);
  if (status != B_OK) {
    ErrnoReply failed{Errno(status, "write"), {}};
    failed.after.closeFile = file.Release();
    return failed;
  }
  WriteReply reply{length, {}};
  reply.after.closeFile = file.Release();
  return reply;
}

// Data is in the volume as soon as a write returns: fsync has nothing to
// do, and flush is not offered at all, so that the kernel stops sending one
// with every close (its first one answers ENOSYS).
Reply Fsync(Session&, vnode_id) { return ErrorReply(0); }

Reply Release(Session& session, const Caller& caller, FileHandle* handle) {
  CallerOf as(session, caller);
  if (handle == nullptr) return ErrorReply(0);  // made by create while the kernel opens files itself
  session.openFiles.Remove(handle);
  vnode_id vnid = handle->file.vnid;
  bool readSome = handle->readSome.load(std::memory_order_relaxed);
  status_t status;
  {
    // The size the volume publishes now the kernel knows from its writes.
    OwnStatChange own(vnid);
    status = session.volume.Close(&handle->file);
  }
  session.openCounts.GiveBackHandle(vnid);
  delete handle;
  // The first close after reads through any handle sets the access date,
  // without a notification.
  bool accessDateMoved = readSome || session.handlesThatRead.load() > 0;
  if (readSome) session.handlesThatRead.fetch_sub(1);
  ErrnoReply reply{Errno(status, "release"), {}};
  if (accessDateMoved) reply.after.staleAttributes = vnid;
  return reply;
}

}  // namespace handler

size_t CloseAbandonedFiles(Session& session) {
  std::vector<FileHandle*> left = session.openFiles.TakeAll();
  for (FileHandle* handle : left) {
    if (handle->readSome.load()) session.handlesThatRead.fetch_sub(1);
    const vnode_id vnid = handle->file.vnid;
    session.volume.Close(&handle->file);
    session.openCounts.GiveBackHandle(vnid);
    delete handle;
  }
  return left.size();
}

}  // namespace komudaemon
