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
#include <vector>

#include "daemon/Session.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komufs {

using OpenFile = komuhost::Volume::OpenFile;

// A FUSE file handle: the host's open file, and whether a read reached the
// volume through it (which sets the access date when the handle is closed).
struct FileHandle {
  OpenFile file;
  std::atomic<bool> readSome{false};
};

namespace {

// Linux open flags in the file system's own numbering.
int OpenModeOf(int flags) {
  int mode = flags & O_ACCMODE;  // 0, 1, 2 in both
  if (flags & O_EXCL) mode |= KOMU_O_EXCL;
  if (flags & O_TRUNC) mode |= KOMU_O_TRUNC;
  if (flags & O_APPEND) mode |= KOMU_O_APPEND;
  return mode;
}

FileHandle* HandleOf(const fuse_file_info* fi) { return reinterpret_cast<FileHandle*>(fi->fh); }

bool KernelOpensFiles(const Session& session) { return session.options.kernelChecksPermissions; }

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

 private:
  Session& session_;
  OpenFile file_;
  status_t status_;
};

// Data changes only through the kernel, so its page cache stays valid
// across opens.
void SetHandle(fuse_file_info* fi, FileHandle* handle) {
  fi->fh = reinterpret_cast<uint64_t>(handle);
  fi->keep_cache = 1;
}

// POSIX lets open(O_CREAT) write to the file it makes whatever its mode
// (git, tar and cp make read-only files so); the volume checks the new
// file's mode on opening it. So a new file whose mode would refuse its own
// creator is made with the owner bits the open needs and then given its
// mode. Only a new file: the exclusive first try tells.
status_t CreateFile(Session& session, vnode_id dir, const char* name, int flags, int perms, OpenFile* handle) {
  int openMode = OpenModeOf(flags);
  int accessMode = flags & O_ACCMODE;
  int needed = (accessMode != O_RDONLY ? S_IWUSR : 0) | (accessMode != O_WRONLY ? S_IRUSR : 0);
  if ((perms & needed) == needed || kernel::geteuid() == 0 || kernel::CallerAccessChecked())
    return session.volume.Create(dir, name, openMode, perms, handle);
  status_t status = session.volume.Create(dir, name, openMode | KOMU_O_EXCL, perms | needed, handle);
  if (status == B_FILE_EXISTS && (flags & O_EXCL) == 0) return session.volume.Create(dir, name, openMode, perms, handle);
  if (status != B_OK) return status;
  komuhost::Volume::StatInfo values;
  values.mode = static_cast<uint32_t>(perms);
  status = session.volume.WStat(handle->vnid, values, WSTAT_MODE);
  if (status != B_OK) {
    kernel::dprintf("komufs: the new file \"%s\" keeps mode 0%o, its final mode 0%o was refused (%d).\n", name,
                    static_cast<unsigned>(perms | needed), static_cast<unsigned>(perms), static_cast<int>(status));
  }
  return B_OK;
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  if (ReplyIfError(req, RefuseInIndicesDirectory(session, session.VnidOf(parent)))) return;
  CreatorOf caller(req, session.VnidOf(parent));
  auto* handle = new FileHandle;
  OwnChange own(session.VnidOf(parent), name);
  status_t status =
      CreateFile(session, session.VnidOf(parent), name, fi->flags, static_cast<int>(mode & 07777), &handle->file);
  if (status != B_OK) {
    delete handle;
    fuse_reply_err(req, Errno(status, "create"));
    return;
  }
  // The handle keeps the reference create left; the entry needs its own.
  void* node = nullptr;
  fuse_entry_param entry{};
  int error = Errno(kernel::get_vnode(session.volume.nsid(), handle->file.vnid, &node), "create");
  if (error == 0) error = MakeEntry(session, handle->file.vnid, &entry);
  if (error != 0) {
    session.volume.Close(&handle->file);
    delete handle;
    fuse_reply_err(req, error);
    return;
  }
  if (KernelOpensFiles(session)) {
    // No release may ever come for this handle (none comes once an open
    // answered ENOSYS): the kernel's handle gets no daemon handle.
    // It closes after the answer, while the program goes on.
    vnode_id made = handle->file.vnid;
    fi->fh = 0;
    fi->keep_cache = 1;
    if (fuse_reply_create(req, &entry, fi) != 0) session.nodes->Forget(made, 1);
    OwnStatChange closing(made);
    status = session.volume.Close(&handle->file);
    delete handle;
    if (status != B_OK) {
      kernel::dprintf("komufs: closing the new file \"%s\" answered %d.\n", name, static_cast<int>(status));
    }
    return;
  }
  SetHandle(fi, handle);
  session.openFiles.Add(handle);
  if (fuse_reply_create(req, &entry, fi) != 0) {  // interrupted: the kernel took nothing
    session.openFiles.Remove(handle);
    session.nodes->Forget(handle->file.vnid, 1);
    session.volume.Close(&handle->file);
    delete handle;
  }
}

// The kernel marks the open of a program it is about to run (execve): such
// an open needs execute permission, not read permission, so that an
// execute-only program (0711) runs.
constexpr int kOpenForExec = 0x20;  // the kernel's __FMODE_EXEC

// Opens ino for the caller; an open for running a program is checked for
// execute permission and then made as a checked caller.
status_t OpenForCaller(Session& session, fuse_req_t req, vnode_id vnid, int flags, OpenFile* file) {
  if ((flags & kOpenForExec) == 0 || (flags & O_ACCMODE) != O_RDONLY)
    return session.volume.Open(vnid, OpenModeOf(flags), file);
  status_t status = session.volume.Access(vnid, X_OK);
  if (status != B_OK) return status;
  kernel::ScopedIdentity checked(fuse_req_ctx(req)->uid, fuse_req_ctx(req)->gid, kernel::AccessCheck::kHost);
  return session.volume.Open(vnid, OpenModeOf(flags), file);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  if (KernelOpensFiles(session)) {
    fuse_reply_err(req, ENOSYS);  // the kernel opens files itself from now on
    return;
  }
  CallerOf caller(req);
  auto* handle = new FileHandle;
  status_t status = OpenForCaller(session, req, session.VnidOf(ino), fi->flags, &handle->file);
  if (status != B_OK) {
    delete handle;
    fuse_reply_err(req, Errno(status, "open"));
    return;
  }
  SetHandle(fi, handle);
  session.openFiles.Add(handle);
  if (fuse_reply_open(req, fi) != 0) {
    session.openFiles.Remove(handle);
    session.volume.Close(&handle->file);
    delete handle;
  }
}

// Reads and writes stop at the largest position a file reaches: the file
// system clamps positions, which must not turn a write far out into one at
// the limit.
constexpr off_t kLargestPosition = MAX_FILE_POSITION;

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  if (offset < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (offset >= kLargestPosition) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  size_t length = size;
  FileHandle* handle = HandleOf(fi);
  if (handle == nullptr) {
    vnode_id vnid = session.VnidOf(ino);
    status_t status;
    {
      OwnStatChange own(vnid);
      RequestFile file(session, vnid, KOMU_O_RDONLY);
      status = file.status();
      if (status == B_OK) status = session.volume.Read(file.file(), offset, buffer.data(), &length);
    }
    if (ReplyIfError(req, Errno(status, "read"))) return;
    fuse_reply_buf(req, buffer.data(), length);
    session.invalidator->PostAttributes(vnid);  // closing after the read set the access date
    return;
  }
  if (!handle->readSome.exchange(true)) session.handlesThatRead.fetch_add(1);
  status_t status = session.volume.Read(handle->file, offset, buffer.data(), &length);
  if (ReplyIfError(req, Errno(status, "read"))) return;
  fuse_reply_buf(req, buffer.data(), length);
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  // The kernel fetches a file's size and dates again after every write.
  OwnStatChange own(session.VnidOf(ino));
  if (offset < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (offset >= kLargestPosition && size > 0) {
    fuse_reply_err(req, EFBIG);
    return;
  }
  size_t length = size;
  if (static_cast<off_t>(size) > kLargestPosition - offset) length = static_cast<size_t>(kLargestPosition - offset);
  if (FileHandle* handle = HandleOf(fi); handle != nullptr) {
    status_t status = WriteWaitingForRemovals(session, handle->file, offset, data, &length);
    if (ReplyIfError(req, Errno(status, "write"))) return;
    fuse_reply_write(req, length);
    return;
  }
  // The file closes (and publishes its new size) after the answer, while
  // the program goes on.
  RequestFile file(session, session.VnidOf(ino), KOMU_O_WRONLY | ((fi->flags & O_APPEND) ? KOMU_O_APPEND : 0));
  status_t status = file.status();
  if (status == B_OK) status = WriteWaitingForRemovals(session, file.file(), offset, data, &length);
  if (ReplyIfError(req, Errno(status, "write"))) return;
  fuse_reply_write(req, length);
}

// Data is in the volume as soon as a write returns: fsync has nothing to
// do, and flush is not offered at all, so that the kernel stops sending one
// with every close (its first one answers ENOSYS).
void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  FileHandle* handle = HandleOf(fi);
  if (handle == nullptr) {  // made by create while the kernel opens files itself
    fuse_reply_err(req, 0);
    return;
  }
  session.openFiles.Remove(handle);
  vnode_id vnid = handle->file.vnid;
  bool readSome = handle->readSome.load(std::memory_order_relaxed);
  status_t status;
  {
    // The size the volume publishes now the kernel knows from its writes.
    OwnStatChange own(vnid);
    status = session.volume.Close(&handle->file);
  }
  delete handle;
  // The first close after reads through any handle sets the access date,
  // without a notification.
  bool accessDateMoved = readSome || session.handlesThatRead.load() > 0;
  if (readSome) session.handlesThatRead.fetch_sub(1);
  fuse_reply_err(req, Errno(status, "release"));
  if (accessDateMoved) session.invalidator->PostAttributes(vnid);
}

}  // namespace

const OpenFile* OpenFileOfHandle(const fuse_file_info* fi) {
  FileHandle* handle = HandleOf(fi);
  return handle != nullptr ? &handle->file : nullptr;
}

size_t CloseAbandonedFiles(Session& session) {
  std::vector<FileHandle*> left = session.openFiles.TakeAll();
  for (FileHandle* handle : left) {
    if (handle->readSome.load()) session.handlesThatRead.fetch_sub(1);
    session.volume.Close(&handle->file);
    delete handle;
  }
  return left.size();
}

void AddFileHandlers(fuse_lowlevel_ops* ops) {
  ops->create = Create;
  ops->open = Open;
  ops->read = Read;
  ops->write = Write;
  ops->fsync = Fsync;
  ops->release = Release;
}

}  // namespace komufs
