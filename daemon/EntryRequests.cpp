// Names: lookup and the kernel's forgetting, making and removing entries,
// rename, readlink and access (the handlers of Handlers.h).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <variant>

#include "daemon/Acls.h"
#include "daemon/FlagChecks.h"
#include "daemon/HardLinks.h"
#include "daemon/Handlers.h"
#include "posix/Presentation.h"
#include "kernel/Kernel.h"
#include "kernel/Harness.h"
#include "volume/HostFacing.h"

namespace komudaemon {

namespace {

// A directory whose entries changed: POSIX moves its modification and
// status-change dates (the volume's removal and rename date its access and
// status change).
constexpr uint32_t kEntriesChanged = KOMU_WSTAT_MTIME_NOW | KOMU_WSTAT_CTIME_NOW;

// The names of the indices every volume has, which nobody may remove.
constexpr const char* kStandardIndices[] = {"name", "size", "last_modified"};

// The entry of vnid, for which the caller holds one reference; found by
// name in dir, when given.
Reply EntryOf(Session& session, vnode_id vnid, vnode_id dir = 0, const char* name = nullptr) {
  EntryReply reply;
  int error = MakeEntry(session, vnid, &reply.entry, dir, name);
  if (error != 0) return ErrorReply(error);
  return reply;
}

// After a call that made name in dir: the new object's entry, found by name.
Reply MadeEntry(Session& session, vnode_id dir, const char* name) {
  vnode_id made = 0;
  status_t status = session.volume.Walk(dir, name, &made);
  if (status != B_OK) return ErrorReply(Errno(status, "lookup after creation"));
  return EntryOf(session, made);
}

// The node a file handle names (open_by_handle_at, an NFS export), which
// the kernel asks for by the name "." once it no longer holds the node: an
// object the volume handed out and has not removed, shown as itself (a QELT
// link never is a node of its own). Anything else is a stale handle.
Reply NodeOfHandle(Session& session, vnode_id vnid) {
  if ((vnid & VIEW_CODE_MASK) != VIEW_OBJECT || !session.volume.WasHandedOut(vnid) ||
      session.volume.IsRemoved(vnid) || session.volume.Get(vnid) != B_OK)
    return ErrorReply(ESTALE);
  vnode_id shown = PresentedNode(session, vnid);
  if (shown != vnid) {
    session.volume.Put(shown);
    return ErrorReply(ESTALE);
  }
  return EntryOf(session, vnid);
}

using komuposix::FlagUse;

// A name made in dir: refused when dir is immutable.
int RefuseNewEntryIn(Session& session, vnode_id dir) { return RefusedByFlagsOf(session, dir, FlagUse::kAddEntryIn); }

// A name removed from dir (also by a rename over it): refused when dir or the object is immutable or append-only.
int RefuseRemoval(Session& session, vnode_id dir, const char* name) {
  if (int error = RefusedByFlagsOf(session, dir, FlagUse::kRemoveEntryIn); error != 0) return error;
  return RefusedByFlagsOfEntry(session, dir, name, FlagUse::kRemoveOrRename);
}

// A rename onto newName in dir: when the name exists, its removal.
int RefuseReplacement(Session& session, vnode_id dir, const char* newName) {
  vnode_id existing = 0;
  status_t status;
  {
    kernel::ScopedIdentity superuser(0, 0);
    status = session.volume.Walk(dir, newName, &existing);
  }
  if (status != B_OK) return 0;  // nothing is replaced
  session.volume.Put(existing);
  return RefuseRemoval(session, dir, newName);
}

// The new object of an entry reply gets the ACLs its directory hands down.
void GiveInheritedAcls(Session& session, Reply& reply, const InheritedAcls& acls) {
  if (auto* entry = std::get_if<EntryReply>(&reply)) ApplyInheritedAcls(session, entry->entry.vnid, acls);
}

// A node the kernel no longer knows at all may leave views it looked up
// behind, which would keep the object (Invalidator::PostForgotten).
void ForgetLookups(Session& session, vnode_id vnid, uint64_t lookups) {
  session.nodes->Forget(vnid, lookups);
  if (!session.nodes->Known(vnid)) {
    ForgetHusk(session, vnid);
    session.invalidator->PostForgotten(vnid);
  }
}

// The flags are decided inside the rename, under its locks: RENAME_NOREPLACE
// so that two renames onto one free name cannot both pass, RENAME_EXCHANGE
// and RENAME_WHITEOUT so that no program sees half of the change (the
// kernel lets only a caller with CAP_MKNOD ask for a whiteout). The volume's
// flags have Linux's values.
static_assert(RENAME_NOREPLACE == KOMU_RENAME_NOREPLACE && RENAME_EXCHANGE == KOMU_RENAME_EXCHANGE &&
              RENAME_WHITEOUT == KOMU_RENAME_WHITEOUT);

int RenameEntry(Session& session, vnode_id from, const char* name, vnode_id to, const char* newName,
                unsigned int flags) {
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return EINVAL;
  if ((flags & RENAME_EXCHANGE) && flags != RENAME_EXCHANGE) return EINVAL;
  if (int error = RefuseRemoval(session, from, name); error != 0) return error;
  if (int error = RefuseNewEntryIn(session, to); error != 0) return error;
  if (flags & RENAME_EXCHANGE) {
    // Each name loses its object and gets the other one.
    if (int error = RefuseRemoval(session, to, newName); error != 0) return error;
    if (int error = RefuseNewEntryIn(session, from); error != 0) return error;
  } else if (int error = RefuseReplacement(session, to, newName); error != 0) {
    return error;
  }
  OwnChange own(from, name, to, newName);
  status_t status = session.volume.RenameWithFlags(from, name, to, newName, flags);
  if (status == B_FILE_EXISTS && (flags & RENAME_NOREPLACE)) return EEXIST;
  int error = Errno(status, "rename");
  if (error != 0) return error;
  StampDates(session, from, kEntriesChanged);
  if (to != from) StampDates(session, to, kEntriesChanged);
  return 0;
}

// How long a readlink of a link merged away waits for the kernel to be told
// that the link's name changed.
constexpr std::chrono::milliseconds kStaleNameWait{200};

// A link the volume removed while the kernel still had it under a name: a
// QELT link merged into its target when the target's own name went, or a
// deleted one. A merged link's text leads to its target under the name the
// link had, and a walk of it finds what that name holds now, once the
// kernel has dropped its entry for the name (before that, the walk would
// come back to the same link until it gave up with ELOOP): so the answer
// waits, for a bounded time, until the invalidations posted so far are sent.
// A deleted link, or one whose name's invalidation is late, answers ESTALE,
// on which the kernel walks the path once more asking for every name afresh.
int ReadLinkText(Session& session, vnode_id vnid, std::string* text) {
  std::string buffer;
  status_t status = session.volume.ReadLink(vnid, &buffer);
  if (session.volume.IsRemoved(vnid)) {
    if (status != B_OK || !session.invalidator->SentWithin(kStaleNameWait)) return ESTALE;
  }
  if (status != B_OK) return Errno(status, "readlink");
  *text = komuposix::PathOnLinux(buffer, session.truePath, session.mountPoint);
  return 0;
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

}  // namespace

namespace handler {

// The longest name an entry can have: a longer one is ENAMETOOLONG, as
// Linux answers it, not a name that is merely missing.
constexpr size_t kLongestName = 255;

Reply Lookup(Session& session, const Caller& caller, vnode_id dir, const char* name) {
  if (std::strlen(name) > kLongestName) return ErrorReply(ENAMETOOLONG);
  CallerOf as(session, caller);
  // The kernel's other question for file handles, ".." of a directory it
  // holds, is the volume's own walk.
  if (std::strcmp(name, ".") == 0) return NodeOfHandle(session, dir);
  vnode_id found = 0;
  status_t status = session.volume.Walk(dir, name, &found);
  if (status == B_ENTRY_NOT_FOUND) {
    // A negative entry: every creation is invalidated as it is made.
    EntryReply negative;
    negative.entry.entryTimeout = session.entryTimeout;
    return negative;
  }
  if (status != B_OK) return ErrorReply(Errno(status, "lookup"));
  return EntryOf(session, PresentedNode(session, found), dir, name);
}

Reply Forget(Session& session, std::span<const Forgotten> forgotten) {
  for (const Forgotten& node : forgotten) ForgetLookups(session, node.vnid, node.lookups);
  return NoReply{};
}

Reply Mkdir(Session& session, const Caller& caller, vnode_id dir, const char* name, mode_t mode) {
  CreatorOf as(session, caller, dir);
  if (int error = RefuseNewEntryIn(session, dir); error != 0) return ErrorReply(error);
  mode_t perms = mode & 07777;
  InheritedAcls acls;
  if (int error = InheritAcls(session, dir, true, caller.umask, &perms, &acls); error != 0) return ErrorReply(error);
  OwnChange own(dir, name);
  status_t status = session.volume.Mkdir(dir, name, static_cast<int>(perms));
  if (status != B_OK) return ErrorReply(Errno(status, "mkdir"));
  StampDates(session, dir, KOMU_WSTAT_CTIME_NOW);
  Reply made = MadeEntry(session, dir, name);
  GiveInheritedAcls(session, made, acls);
  return made;
}

// Every kind mknod makes: the volume keeps FIFOs, sockets and devices as
// files of that type, and the kernel gives them their behaviour.
Reply Mknod(Session& session, const Caller& caller, vnode_id dir, const char* name, mode_t mode, dev_t rdev) {
  bool isDevice = S_ISCHR(mode) || S_ISBLK(mode);
  if (!S_ISREG(mode) && !isDevice && !S_ISFIFO(mode) && !S_ISSOCK(mode)) return ErrorReply(EINVAL);
  if (isDevice && rdev > UINT32_MAX) return ErrorReply(EINVAL);
  if (int error = RefuseInIndicesDirectory(session, dir); error != 0) return ErrorReply(error);
  CreatorOf as(session, caller, dir);
  if (int error = RefuseNewEntryIn(session, dir); error != 0) return ErrorReply(error);
  mode_t perms = mode & 07777;
  InheritedAcls acls;
  if (int error = InheritAcls(session, dir, false, caller.umask, &perms, &acls); error != 0) return ErrorReply(error);
  OwnChange own(dir, name);
  uint32_t deviceNumber = isDevice ? static_cast<uint32_t>(rdev) : 0;
  vnode_id made = 0;
  status_t status = session.volume.CreateSpecial(dir, name, static_cast<uint32_t>(mode & S_IFMT) | perms,
                                                 deviceNumber, &made);
  if (status != B_OK) return ErrorReply(Errno(status, "mknod"));
  StampDates(session, dir, KOMU_WSTAT_CTIME_NOW);
  Reply entry = EntryOf(session, made, dir, name);
  GiveInheritedAcls(session, entry, acls);
  return entry;
}

Reply Symlink(Session& session, const Caller& caller, const char* link, vnode_id dir, const char* name) {
  if (int error = RefuseInIndicesDirectory(session, dir); error != 0) return ErrorReply(error);
  CreatorOf as(session, caller, dir);
  if (int error = RefuseNewEntryIn(session, dir); error != 0) return ErrorReply(error);
  OwnChange own(dir, name);
  status_t status = session.volume.Symlink(dir, name, link);
  if (status != B_OK) return ErrorReply(Errno(status, "symlink"));
  StampDates(session, dir, KOMU_WSTAT_CTIME_NOW);
  return MadeEntry(session, dir, name);
}

// A hard link becomes a QELT link, which the new name shows as the target
// itself (HardLinks.h); the kernel wants the target's entry back, with the
// link count that now includes the new name. A link to what the kernel
// showed as a symbolic link view (a directory's link) stays a link view.
Reply Link(Session& session, const Caller& caller, vnode_id target, vnode_id dir, const char* name) {
  if (int error = RefuseInIndicesDirectory(session, dir); error != 0) return ErrorReply(error);
  CreatorOf as(session, caller, dir);
  if (int error = RefuseNewEntryIn(session, dir); error != 0) return ErrorReply(error);
  if (int error = RefusedByFlagsOf(session, target, FlagUse::kLinkTo); error != 0) return ErrorReply(error);
  OwnChange own(dir, name);
  status_t status = session.volume.Link(dir, name, target);
  if (status != B_OK) return ErrorReply(Errno(status, "link"));
  StampDates(session, dir, KOMU_WSTAT_CTIME_NOW);
  StampDates(session, target, KOMU_WSTAT_CTIME_NOW);  // it gained a name
  vnode_id made = 0;
  status = session.volume.Walk(dir, name, &made);
  if (status != B_OK) return ErrorReply(Errno(status, "lookup after link"));
  return EntryOf(session, PresentedNode(session, made), dir, name);
}

Reply Unlink(Session& session, const Caller& caller, vnode_id dir, const char* name) {
  CallerOf as(session, caller);
  if (int error = RefuseRemoval(session, dir, name); error != 0) return ErrorReply(error);
  OwnChange own(dir, name);
  const vnode_id removed = NodeBeforeRemoval(session, dir, name);
  status_t status = session.volume.Unlink(dir, name);
  GiveBackRemovedData(session, removed);
  if (status == B_OK) {
    NoteRemoval(session);
    StampDates(session, dir, kEntriesChanged);
  }
  return ErrorReply(Errno(status, "unlink"));
}

Reply Rmdir(Session& session, const Caller& caller, vnode_id dir, const char* name) {
  if (int error = RefuseStandardIndexRemoval(session, dir, name); error != 0) return ErrorReply(error);
  CallerOf as(session, caller);
  if (int error = RefuseRemoval(session, dir, name); error != 0) return ErrorReply(error);
  OwnChange own(dir, name);
  int error = Errno(session.volume.Rmdir(dir, name), "rmdir");
  if (error == 0) StampDates(session, dir, kEntriesChanged);
  return ErrorReply(error);
}

Reply Rename(Session& session, const Caller& caller, vnode_id dir, const char* name, vnode_id newDir,
             const char* newName, unsigned int flags) {
  CallerOf as(session, caller);
  const vnode_id replaced = NodeBeforeRemoval(session, newDir, newName);
  int error = RenameEntry(session, dir, name, newDir, newName, flags);
  GiveBackRemovedData(session, replaced);
  if (error == 0) NoteRemoval(session);  // it may have replaced a file
  return ErrorReply(error);
}

Reply ReadLink(Session& session, const Caller& caller, vnode_id vnid) {
  CallerOf as(session, caller);
  LinkReply reply;
  if (int error = ReadLinkText(session, vnid, &reply.text); error != 0) return ErrorReply(error);
  return reply;
}

Reply Access(Session& session, const Caller& caller, vnode_id vnid, int mask) {
  CallerOf as(session, caller);
  return ErrorReply(CheckAccess(session, vnid, mask));
}

}  // namespace handler

gid_t CreatorOf::GroupFor(Session& session, const Caller& caller, vnode_id dir) {
  if (!session.options.directoryGroupAlways) return caller.gid;
  komuhost::Volume::StatInfo directory;
  kernel::ScopedIdentity superuser(0, 0);
  return session.volume.Stat(dir, &directory) == B_OK ? directory.gid : caller.gid;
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

}  // namespace komudaemon
