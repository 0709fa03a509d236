// The FUSE side of every request: what the daemon asks of the connection
// when it starts, the glue that decodes each request, runs its handler
// (Handlers.h) as the request's caller and hands the answer to the reply
// layer (Replies.h), and the one table of them.
#include <algorithm>
#include <vector>

#include "daemon/Handlers.h"
#include "daemon/Replies.h"
#include "daemon/Session.h"

namespace komudaemon {

namespace {

// The supplementary groups of a request's caller, read from /proc by libfuse.
std::vector<gid_t> GroupsOf(fuse_req_t req) {
  std::vector<gid_t> groups(64);
  int count = fuse_req_getgroups(req, static_cast<int>(groups.size()), groups.data());
  if (count > static_cast<int>(groups.size())) {
    groups.resize(static_cast<size_t>(count));
    count = fuse_req_getgroups(req, count, groups.data());
  }
  if (count <= 0) return {};
  groups.resize(std::min(groups.size(), static_cast<size_t>(count)));
  return groups;
}

Session& SessionOf(fuse_req_t req) { return *static_cast<Session*>(fuse_req_userdata(req)); }

// The request's caller, made once per request; its groups are read only
// when a handler asks for them, while the request is being answered.
Caller CallerOfRequest(fuse_req_t req) {
  const fuse_ctx* context = fuse_req_ctx(req);
  Caller caller;
  caller.uid = context->uid;
  caller.gid = context->gid;
  caller.pid = context->pid;
  caller.umask = context->umask;
  caller.supplementaryGroups = [req] { return GroupsOf(req); };
  return caller;
}

// Large writes arrive whole: the volume takes a 1 MiB write in one call.
constexpr unsigned kMaxWrite = 1u << 20;

void Init(void* userdata, fuse_conn_info* conn) {
  Session& session = *static_cast<Session*>(userdata);
  conn->max_write = kMaxWrite;
  conn->max_read = 0;  // no limit beyond the kernel's
  // Splice moves request data without a copy through user space where the
  // kernel offers it.
  unsigned splice = FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
  conn->want |= conn->capable & splice;
  // File data changes only through the kernel, so its page cache stays valid
  // when the volume's dates move on: no dropping of cached pages at every
  // new modification date.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  conn->want |= conn->capable & FUSE_CAP_EXPLICIT_INVAL_DATA;
  // open(O_TRUNC) truncates in the open call itself; when the kernel opens
  // files without asking (see FileRequests.cpp) it truncates by setattr.
  if (session.options.kernelChecksPermissions) {
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  } else {
    conn->want |= conn->capable & FUSE_CAP_ATOMIC_O_TRUNC;
  }
  // The file system follows no Linux locking: the kernel keeps POSIX and
  // flock locks locally.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
  // The tools ask for the control socket's name by an ioctl on whatever
  // they work on, directories included.
  conn->want |= conn->capable & FUSE_CAP_IOCTL_DIR;
  // POSIX ACLs, enforced by the kernel, which then leaves the umask to the
  // daemon (a default ACL replaces it); only where the kernel checks
  // permissions anyway, since it turns its checks on with them.
  const unsigned acls = FUSE_CAP_POSIX_ACL | FUSE_CAP_DONT_MASK;
  if (session.options.kernelChecksPermissions && (conn->capable & acls) == acls) {
    conn->want |= acls;
    session.posixAcls = true;
  }
  // File handles (open_by_handle_at, NFS): the kernel asks for a node it no
  // longer holds by looking up "." in it.
  conn->want |= conn->capable & FUSE_CAP_EXPORT_SUPPORT;
  // Link texts of QELT links and link views follow renames: never cache them.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_CACHE_SYMLINKS);
}

// ---- Names -------------------------------------------------------------------------

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Lookup(session, CallerOfRequest(req), session.VnidOf(parent), name));
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t lookups) {
  Session& session = SessionOf(req);
  const handler::Forgotten node{session.VnidOf(ino), lookups};
  SendReply(req, session, handler::Forget(session, {&node, 1}));
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Session& session = SessionOf(req);
  std::vector<handler::Forgotten> nodes(count);
  for (size_t i = 0; i < count; ++i) nodes[i] = {session.VnidOf(forgets[i].ino), forgets[i].nlookup};
  SendReply(req, session, handler::Forget(session, nodes));
}

void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Mkdir(session, CallerOfRequest(req), session.VnidOf(parent), name, mode));
}

void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Mknod(session, CallerOfRequest(req), session.VnidOf(parent), name, mode, rdev));
}

void Symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Symlink(session, CallerOfRequest(req), link, session.VnidOf(parent), name));
}

void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::Link(session, CallerOfRequest(req), session.VnidOf(ino), session.VnidOf(newParent), newName));
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Unlink(session, CallerOfRequest(req), session.VnidOf(parent), name));
}

void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Rmdir(session, CallerOfRequest(req), session.VnidOf(parent), name));
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned int flags) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::Rename(session, CallerOfRequest(req), session.VnidOf(parent), name, session.VnidOf(newParent),
                            newName, flags));
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::ReadLink(session, CallerOfRequest(req), session.VnidOf(ino)));
}

void Access(fuse_req_t req, fuse_ino_t ino, int mask) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Access(session, CallerOfRequest(req), session.VnidOf(ino), mask));
}

// ---- Files -------------------------------------------------------------------------

FileHandle* FileHandleOf(const fuse_file_info* fi) { return reinterpret_cast<FileHandle*>(fi->fh); }

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::Create(session, CallerOfRequest(req), session.VnidOf(parent), name, mode, fi->flags), fi);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Open(session, CallerOfRequest(req), session.VnidOf(ino), fi->flags), fi);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::Read(session, CallerOfRequest(req), session.VnidOf(ino), FileHandleOf(fi), size, offset));
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::Write(session, CallerOfRequest(req), session.VnidOf(ino), FileHandleOf(fi), data, size, offset,
                           fi->flags));
}

void Fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Fsync(session, session.VnidOf(ino)));
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::Release(session, CallerOfRequest(req), FileHandleOf(fi)));
}

// ---- Directories ---------------------------------------------------------------------

DirectoryHandle* DirectoryHandleOf(const fuse_file_info* fi) { return reinterpret_cast<DirectoryHandle*>(fi->fh); }

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::OpenDir(session, CallerOfRequest(req), session.VnidOf(ino)), fi);
}

// readdir and readdirplus: one handler, with or without each entry's attributes.
template <bool kPlus>
void ReadDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::ReadDir(session, CallerOfRequest(req), session.VnidOf(ino), DirectoryHandleOf(fi), size, offset,
                             kPlus));
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::ReleaseDir(session, CallerOfRequest(req), DirectoryHandleOf(fi)));
}

void FsyncDir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::FsyncDir(session, session.VnidOf(ino)));
}

// ---- Attributes ----------------------------------------------------------------------

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::GetAttr(session, CallerOfRequest(req), session.VnidOf(ino)));
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::SetAttr(session, CallerOfRequest(req), session.VnidOf(ino), *attr, toSet));
}

void StatFs(fuse_req_t req, fuse_ino_t) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::StatFs(session, CallerOfRequest(req)));
}

// ---- Extended attributes -------------------------------------------------------------

void SetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::SetXattr(session, CallerOfRequest(req), session.VnidOf(ino), name, value, size, flags));
}

void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::GetXattr(session, CallerOfRequest(req), session.VnidOf(ino), name, size));
}

void RemoveXattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::RemoveXattr(session, CallerOfRequest(req), session.VnidOf(ino), name));
}

void ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  Session& session = SessionOf(req);
  SendReply(req, session, handler::ListXattr(session, CallerOfRequest(req), session.VnidOf(ino), size));
}

// ---- Control commands ------------------------------------------------------------------

void Ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int command, void*, fuse_file_info*, unsigned, const void* in,
           size_t inSize, size_t outSize) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::Ioctl(session, CallerOfRequest(req), session.VnidOf(ino), command, in, inSize, outSize));
}

// ---- A file's space ------------------------------------------------------------------

void Fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::Fallocate(session, CallerOfRequest(req), session.VnidOf(ino), FileHandleOf(fi), mode, offset,
                               length));
}

void Lseek(fuse_req_t req, fuse_ino_t ino, off_t offset, int whence, fuse_file_info* fi) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::Lseek(session, CallerOfRequest(req), session.VnidOf(ino), FileHandleOf(fi), offset, whence));
}

void CopyFileRange(fuse_req_t req, fuse_ino_t inoIn, off_t offIn, fuse_file_info* fiIn, fuse_ino_t inoOut,
                   off_t offOut, fuse_file_info* fiOut, size_t length, int flags) {
  Session& session = SessionOf(req);
  SendReply(req, session,
            handler::CopyFileRange(session, CallerOfRequest(req), session.VnidOf(inoIn), FileHandleOf(fiIn), offIn,
                                   session.VnidOf(inoOut), FileHandleOf(fiOut), offOut, length, flags));
}

fuse_lowlevel_ops MakeTable() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.forget_multi = ForgetMulti;
  ops.mkdir = Mkdir;
  ops.mknod = Mknod;
  ops.symlink = Symlink;
  ops.link = Link;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.rename = Rename;
  ops.readlink = ReadLink;
  ops.access = Access;
  ops.create = Create;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = Fsync;
  ops.release = Release;
  ops.opendir = OpenDir;
  ops.readdir = ReadDirectory<false>;
  ops.readdirplus = ReadDirectory<true>;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FsyncDir;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.statfs = StatFs;
  ops.setxattr = SetXattr;
  ops.getxattr = GetXattr;
  ops.removexattr = RemoveXattr;
  ops.listxattr = ListXattr;
  ops.ioctl = Ioctl;
  ops.fallocate = Fallocate;
  ops.lseek = Lseek;
  ops.copy_file_range = CopyFileRange;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& RequestHandlers() {
  static const fuse_lowlevel_ops table = MakeTable();
  return table;
}

}  // namespace komudaemon
