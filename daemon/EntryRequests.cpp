// Names: lookup and the kernel's forgetting, making and removing entries,
// rename, readlink and access.
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/Session.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komufs {

namespace {

// The names of the indices every volume has, which nobody may remove.
constexpr const char* kStandardIndices[] = {"name", "size", "last_modified"};

// Replies with the entry of vnid, for which the caller holds one reference;
// found by name in dir, when given.
void ReplyEntry(fuse_req_t req, Session& session, vnode_id vnid, vnode_id dir = 0, const char* name = nullptr) {
  fuse_entry_param entry{};
  int error = MakeEntry(session, vnid, &entry, dir, name);
  if (ReplyIfError(req, error)) return;
  // An interrupted request never reaches the kernel, which then counts nothing.
  if (fuse_reply_entry(req, &entry) != 0) session.nodes->Forget(vnid, 1);
}

// After a call that made name in dir: the new object's entry, found by name.
void ReplyMadeEntry(fuse_req_t req, Session& session, vnode_id dir, const char* name) {
  vnode_id made = 0;
  status_t status = session.volume.Walk(dir, name, &made);
  if (ReplyIfError(req, Errno(status, "lookup after creation"))) return;
  ReplyEntry(req, session, made);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  vnode_id found = 0;
  status_t status = session.volume.Walk(session.VnidOf(parent), name, &found);
  if (status == B_ENTRY_NOT_FOUND) {
    // A negative entry: every creation is invalidated as it is made.
    fuse_entry_param entry{};
    entry.ino = 0;
    entry.entry_timeout = session.entryTimeout;
    fuse_reply_entry(req, &entry);
    return;
  }
  if (ReplyIfError(req, Errno(status, "lookup"))) return;
  ReplyEntry(req, session, found, session.VnidOf(parent), name);
}

// A node the kernel no longer knows at all may leave views it looked up
// behind, which would keep the object (Invalidator::PostForgotten).
void ForgetLookups(Session& session, vnode_id vnid, uint64_t lookups) {
  session.nodes->Forget(vnid, lookups);
  if (!session.nodes->Known(vnid)) session.invalidator->PostForgotten(vnid);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t lookups) {
  Session& session = SessionOf(req);
  ForgetLookups(session, session.VnidOf(ino), lookups);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Session& session = SessionOf(req);
  for (size_t i = 0; i < count; ++i) ForgetLookups(session, session.VnidOf(forgets[i].ino), forgets[i].nlookup);
  fuse_reply_none(req);
}

void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Session& session = SessionOf(req);
  vnode_id dir = session.VnidOf(parent);
  CreatorOf caller(req, dir);
  OwnChange own(dir, name);
  status_t status = session.volume.Mkdir(dir, name, static_cast<int>(mode & 07777));
  if (ReplyIfError(req, Errno(status, "mkdir"))) return;
  ReplyMadeEntry(req, session, dir, name);
}

// Only regular files: the volume holds no devices, pipes or sockets.
void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  Session& session = SessionOf(req);
  vnode_id dir = session.VnidOf(parent);
  if (ReplyIfError(req, RefuseInIndicesDirectory(session, dir))) return;
  CreatorOf caller(req, dir);
  OwnChange own(dir, name);
  komuhost::Volume::OpenFile file;
  status_t status = session.volume.Create(dir, name, KOMU_O_RDONLY | KOMU_O_EXCL,
                                          static_cast<int>(mode & 07777), &file);
  if (ReplyIfError(req, Errno(status, "mknod"))) return;
  session.volume.Close(&file);
  ReplyMadeEntry(req, session, dir, name);
}

void Symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  Session& session = SessionOf(req);
  vnode_id dir = session.VnidOf(parent);
  if (ReplyIfError(req, RefuseInIndicesDirectory(session, dir))) return;
  CreatorOf caller(req, dir);
  OwnChange own(dir, name);
  status_t status = session.volume.Symlink(dir, name, link);
  if (ReplyIfError(req, Errno(status, "symlink"))) return;
  ReplyMadeEntry(req, session, dir, name);
}

// A hard link becomes a QELT link. The kernel wants the target's own entry
// back; it comes with no time to live, so that the next lookup of the new
// name shows the link as what it is (a link to the target).
void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  Session& session = SessionOf(req);
  vnode_id target = session.VnidOf(ino);
  vnode_id dir = session.VnidOf(newParent);
  if (ReplyIfError(req, RefuseInIndicesDirectory(session, dir))) return;
  CreatorOf caller(req, dir);
  OwnChange own(dir, newName);
  status_t status = session.volume.Link(dir, newName, target);
  if (ReplyIfError(req, Errno(status, "link"))) return;
  void* node = nullptr;
  status = kernel::get_vnode(session.volume.nsid(), target, &node);
  if (ReplyIfError(req, Errno(status, "link"))) return;
  fuse_entry_param entry{};
  int error = MakeEntry(session, target, &entry);
  if (ReplyIfError(req, error)) return;
  entry.entry_timeout = 0;
  if (fuse_reply_entry(req, &entry) != 0) session.nodes->Forget(target, 1);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  OwnChange own(session.VnidOf(parent), name);
  status_t status = session.volume.Unlink(session.VnidOf(parent), name);
  if (status == B_OK) NoteRemoval(session);
  fuse_reply_err(req, Errno(status, "unlink"));
}

void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session& session = SessionOf(req);
  if (ReplyIfError(req, RefuseStandardIndexRemoval(session, session.VnidOf(parent), name))) return;
  CallerOf caller(req);
  OwnChange own(session.VnidOf(parent), name);
  fuse_reply_err(req, Errno(session.volume.Rmdir(session.VnidOf(parent), name), "rmdir"));
}

// RENAME_NOREPLACE is a test of the new name before the rename: two renames
// onto one free name at once may both pass it (the later one replaces).
int RenameEntry(Session& session, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                const char* newName, unsigned int flags) {
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return EINVAL;  // RENAME_EXCHANGE, RENAME_WHITEOUT
  vnode_id to = session.VnidOf(newParent);
  if (flags & RENAME_NOREPLACE) {
    vnode_id existing = 0;
    status_t status = session.volume.Walk(to, newName, &existing);
    if (status == B_OK) {
      session.volume.Put(existing);
      return EEXIST;
    }
    if (status != B_ENTRY_NOT_FOUND) return Errno(status, "rename");
  }
  OwnChange own(session.VnidOf(parent), name, to, newName);
  return Errno(session.volume.Rename(session.VnidOf(parent), name, to, newName), "rename");
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned int flags) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  int error = RenameEntry(session, parent, name, newParent, newName, flags);
  if (error == 0) NoteRemoval(session);  // it may have replaced a file
  fuse_reply_err(req, error);
}

int ReadLinkText(Session& session, vnode_id vnid, std::string* text) {
  std::string buffer;
  status_t status = session.volume.ReadLink(vnid, &buffer);
  if (status != B_OK) return Errno(status, "readlink");
  *text = LinkTextOnLinux(buffer, session.truePath, session.mountPoint);
  return 0;
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  std::string text;
  if (ReplyIfError(req, ReadLinkText(session, session.VnidOf(ino), &text))) return;
  fuse_reply_readlink(req, text.c_str());
}

// The file system grants when any one asked bit is allowed; access(2) wants
// all of them, so each bit is asked on its own. A link view has no
// permissions of its own (a symbolic link's are rwx for everybody).
int CheckAccess(Session& session, vnode_id vnid, int mask) {
  if ((vnid & VIEW_CODE_MASK) != VIEW_OBJECT || mask == F_OK) return 0;
  for (int bit : {R_OK, W_OK, X_OK}) {
    if ((mask & bit) == 0) continue;
    status_t status = session.volume.Access(vnid, bit);
    if (status != B_OK) return Errno(status, "access");
  }
  return 0;
}

void Access(fuse_req_t req, fuse_ino_t ino, int mask) {
  Session& session = SessionOf(req);
  CallerOf caller(req);
  fuse_reply_err(req, CheckAccess(session, session.VnidOf(ino), mask));
}

}  // namespace

gid_t CreatorOf::GroupFor(fuse_req_t req, vnode_id dir) {
  Session& session = SessionOf(req);
  gid_t own = fuse_req_ctx(req)->gid;
  if (!session.options.directoryGroupAlways) return own;
  komuhost::Volume::StatInfo directory;
  kernel::ScopedIdentity superuser(0, 0);
  return session.volume.Stat(dir, &directory) == B_OK ? directory.gid : own;
}

int RefuseInIndicesDirectory(const Session& session, vnode_id dir) {
  return dir == session.indicesVnid ? EPERM : 0;
}

int RefuseStandardIndexRemoval(const Session& session, vnode_id dir, const char* name) {
  if (dir != session.indicesVnid) return 0;
  for (const char* standard : kStandardIndices)
    if (std::strcmp(name, standard) == 0) return EPERM;
  return 0;
}

void AddEntryHandlers(fuse_lowlevel_ops* ops) {
  ops->lookup = Lookup;
  ops->forget = Forget;
  ops->forget_multi = ForgetMulti;
  ops->mkdir = Mkdir;
  ops->mknod = Mknod;
  ops->symlink = Symlink;
  ops->link = Link;
  ops->unlink = Unlink;
  ops->rmdir = Rmdir;
  ops->rename = Rename;
  ops->readlink = ReadLink;
  ops->access = Access;
}

}  // namespace komufs
