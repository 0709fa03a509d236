// Attributes of nodes: getattr, setattr and statfs, through the precise stat
// extension (microsecond dates, dates before 1970 and after 2038, 64-bit
// sizes), and the entries that every lookup hands the kernel.
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "daemon/Acls.h"
#include "daemon/FlagChecks.h"
#include "daemon/Handlers.h"
#include "posix/Rules.h"
#include "volume/HostFacing.h"

namespace komudaemon {

namespace {

constexpr int64_t kMicroseconds = 1000000;

timespec TimespecOf(int64_t microseconds) {
  int64_t seconds = microseconds / kMicroseconds;
  int64_t rest = microseconds % kMicroseconds;
  if (rest < 0) {  // dates before 1970 round towards minus infinity
    rest += kMicroseconds;
    --seconds;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 1000);
  return ts;
}

int64_t MicrosecondsOf(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * kMicroseconds + ts.tv_nsec / 1000;
}

// Linux counts a file's space in 512-byte blocks.
constexpr int64_t kStatBlock = 512;
// How long a change of contents that dropped set-id bits waits for the
// kernel to be told of the new mode before it answers.
constexpr std::chrono::milliseconds kModeNewsWait{200};
// df's unit: statfs counts in blocks of this size.
constexpr int64_t kStatfsBlock = 4096;

// The request's caller with its supplementary groups (asked for only here,
// where a rule needs them).
komuposix::Credentials CredentialsOf(const Caller& caller) {
  return komuposix::Credentials{caller.uid, caller.gid, caller.Groups()};
}

// With fs_permissions the kernel leaves the rules on owners and set-id bits
// to the daemon: chown by root alone, chgrp by the owner to his own groups,
// S_ISGID dropped from a non-member's chmod, and a writer who is not the
// owner may drop the set-id bits (what the kernel asks after a write or
// truncate). *checked tells that the change may go to the file system as a
// checked caller's. 0 or the errno.
int ApplyOwnershipRules(Session& session, const Caller& request, vnode_id vnid, struct stat* attr, int toSet,
                        bool* checked) {
  *checked = false;
  if (session.options.kernelChecksPermissions) return 0;  // the kernel applied them
  if ((toSet & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) == 0) return 0;
  komuhost::Volume::StatInfo now;
  status_t status;
  {
    kernel::ScopedIdentity superuser(0, 0);
    status = session.volume.Stat(vnid, &now);
  }
  if (status != B_OK) return Errno(status, "setattr");
  const komuposix::Ownership object{now.mode, now.uid, now.gid};
  const komuposix::Credentials caller = CredentialsOf(request);
  std::optional<uid_t> newUid, newGid;
  if (toSet & FUSE_SET_ATTR_UID) newUid = attr->st_uid;
  if (toSet & FUSE_SET_ATTR_GID) newGid = attr->st_gid;
  if (newUid || newGid) {
    int error = komuposix::CheckOwnerChange(caller, object, newUid, newGid);
    if (error != 0) return error;
  }
  if ((toSet & FUSE_SET_ATTR_MODE) == 0) return 0;
  // (a truncate comes with its size in the same request; the write
  // permission tested covers it)
  constexpr int kWithTheKill = FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_CTIME;
  if (!caller.IsSuperuser() && caller.uid != object.uid && (toSet & ~kWithTheKill) == FUSE_SET_ATTR_MODE &&
      komuposix::OnlyDropsSetIdBits(object.mode, attr->st_mode)) {
    status = session.volume.Access(vnid, W_OK);
    if (status != B_OK) return Errno(status, "setattr");
    *checked = true;
    return 0;
  }
  attr->st_mode = komuposix::ModeAfterChmod(caller, object, attr->st_mode);
  return 0;
}

// Drops vnid's set-id bits as a change of its contents by caller drops them
// (komuposix::ModeAfterWrite), as the superuser: the file system's own
// doing, whoever may chmod. *dropped tells whether the mode changed.
int DropSetIdBits(Session& session, const Caller& caller, vnode_id vnid, bool* dropped) {
  *dropped = false;
  if (caller.uid == 0) return 0;
  kernel::ScopedIdentity superuser(0, 0);
  komuhost::Volume::StatInfo now;
  if (status_t status = session.volume.Stat(vnid, &now); status != B_OK) return Errno(status, "set-id bits");
  if ((now.mode & (S_ISUID | S_ISGID)) == 0) return 0;  // the common case asks for no groups
  const komuposix::Ownership object{now.mode, now.uid, now.gid};
  const mode_t after = komuposix::ModeAfterWrite(CredentialsOf(caller), object);
  if (after == object.mode) return 0;
  komuhost::Volume::StatInfo values;
  values.mode = after;
  komuhost::Volume::PreciseTimes times;
  int error = Errno(session.volume.WStatPrecise(vnid, values, WSTAT_MODE | KOMU_WSTAT_CTIME_NOW, times), "set-id bits");
  *dropped = error == 0;
  return error;
}

// The kernel takes privileges away before a change of contents by asking
// for a mode without them, by FUSE's older rule (S_ISGID only with group
// execute). A mode that only drops set-id bits, from someone who may not
// chmod (neither root nor the owner), is such a request: it gets what Linux
// drops instead. 0 or the errno.
int DropPrivilegesAsLinuxDoes(Session& session, const Caller& request, vnode_id vnid, struct stat* attr, int toSet) {
  if ((toSet & FUSE_SET_ATTR_MODE) == 0 || request.uid == 0) return 0;
  komuhost::Volume::StatInfo now;
  {
    kernel::ScopedIdentity superuser(0, 0);
    if (status_t status = session.volume.Stat(vnid, &now); status != B_OK) return Errno(status, "setattr");
  }
  if (request.uid == now.uid || !komuposix::OnlyDropsSetIdBits(now.mode, attr->st_mode)) return 0;
  if ((attr->st_mode & S_ISGID) == 0) return 0;  // nothing left to drop; the caller's groups are not needed
  const komuposix::Ownership object{now.mode, now.uid, now.gid};
  attr->st_mode &= komuposix::ModeAfterWrite(CredentialsOf(request), object) | static_cast<mode_t>(S_IFMT);
  return 0;
}

int ChangeAttributes(Session& session, vnode_id vnid, const struct stat& attr, int toSet) {
  komuhost::Volume::StatInfo values;
  komuhost::Volume::PreciseTimes times;
  uint32_t mask = 0;
  if (toSet & FUSE_SET_ATTR_MODE) {
    mask |= WSTAT_MODE;
    values.mode = attr.st_mode;
  }
  if (toSet & FUSE_SET_ATTR_UID) {
    // chown to the owner it already has is no change of owner: allowed to the owner.
    komuhost::Volume::StatInfo now;
    status_t status = session.volume.Stat(vnid, &now);
    if (status != B_OK) return Errno(status, "setattr");
    if (now.uid != attr.st_uid) mask |= WSTAT_UID;
    values.uid = attr.st_uid;
  }
  if (toSet & FUSE_SET_ATTR_GID) {
    mask |= WSTAT_GID;
    values.gid = attr.st_gid;
  }
  if (toSet & FUSE_SET_ATTR_SIZE) {
    mask |= WSTAT_SIZE;
    values.size = attr.st_size;
  }
  if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
    mask |= KOMU_WSTAT_ATIME_NOW;
  } else if (toSet & FUSE_SET_ATTR_ATIME) {
    mask |= WSTAT_ATIME;
    times.accessDate = MicrosecondsOf(attr.st_atim);
  }
  if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
    mask |= KOMU_WSTAT_MTIME_NOW;
  } else if (toSet & FUSE_SET_ATTR_MTIME) {
    mask |= WSTAT_MTIME;
    times.modificationDate = MicrosecondsOf(attr.st_mtim);
  }
  // Any change but a size alone is a change of the status, also a chown to
  // the owner the object has (a size that moves dates the file in the
  // volume itself).
  constexpr int kStatusChanges = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_ATIME |
                                 FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
  if (toSet & kStatusChanges) mask |= KOMU_WSTAT_CTIME_NOW;
  if (mask == 0) return 0;
  return Errno(session.volume.WStatPrecise(vnid, values, mask, times), "setattr");
}

// What a setattr does, as chattr's flags judge it: 0 or EPERM.
int RefusedByFlagsOfSetAttr(Session& session, vnode_id vnid, int toSet) {
  using komuposix::FlagUse;
  const uint32_t flags = InodeFlagsOf(session, vnid);
  if (flags == 0) return 0;
  if (toSet & FUSE_SET_ATTR_SIZE) {
    if (int error = komuposix::RefusedByFlags(flags, FlagUse::kTruncate); error != 0) return error;
  }
  const int status = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_ATIME |
                     FUSE_SET_ATTR_MTIME;
  const int now = FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
  // A date set to now comes as both bits; it is a touch, not a given value.
  const int given = (toSet & status) & ~((toSet & now) ? (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME) : 0);
  if (given != 0) {
    if (int error = komuposix::RefusedByFlags(flags, FlagUse::kChangeStatus); error != 0) return error;
  }
  if (toSet & now) return komuposix::RefusedByFlags(flags, FlagUse::kTouch);
  return 0;
}

}  // namespace

namespace handler {

Reply GetAttr(Session& session, const Caller& caller, vnode_id vnid) {
  CallerOf as(session, caller);
  AttrReply reply;
  if (int error = StatNode(session, vnid, &reply.attr); error != 0) return ErrorReply(error);
  reply.timeout = session.attrTimeout;
  return reply;
}

Reply SetAttr(Session& session, const Caller& caller, vnode_id vnid, struct stat attr, int toSet) {
  CallerOf as(session, caller);
  OwnStatChange own(vnid);  // the reply carries the new attributes
  if (int error = RefusedByFlagsOfSetAttr(session, vnid, toSet); error != 0) return ErrorReply(error);
  bool checked = false;
  if (int error = ApplyOwnershipRules(session, caller, vnid, &attr, toSet, &checked); error != 0)
    return ErrorReply(error);
  if (int error = DropPrivilegesAsLinuxDoes(session, caller, vnid, &attr, toSet); error != 0) return ErrorReply(error);
  int error;
  if (checked) {
    kernel::ScopedIdentity asChecked(caller.uid, caller.gid, kernel::AccessCheck::kHost);
    error = ChangeAttributes(session, vnid, attr, toSet);
  } else {
    error = ChangeAttributes(session, vnid, attr, toSet);
  }
  if (error != 0) return ErrorReply(error);
  // A truncate by someone without privilege: the kernel asks nothing when
  // FUSE's older rule has no S_ISUID to drop. The reply carries the mode.
  bool dropped = false;
  if ((toSet & FUSE_SET_ATTR_SIZE) && (error = DropSetIdBits(session, caller, vnid, &dropped)) != 0)
    return ErrorReply(error);
  // An access ACL follows the new mode (the kernel forgets its cached ACL after a setattr).
  if ((toSet & FUSE_SET_ATTR_MODE) && (error = ChmodAccessAcl(session, vnid, attr.st_mode)) != 0)
    return ErrorReply(error);
  AttrReply reply;
  error = StatNode(session, vnid, &reply.attr);
  if (error != 0) return ErrorReply(error);
  reply.timeout = session.attrTimeout;
  return reply;
}

Reply StatFs(Session& session, const Caller& caller) {
  CallerOf as(session, caller);
  komuhost::Volume::FSInfo info;
  if (status_t status = session.volume.FSStat(&info); status != B_OK) return ErrorReply(Errno(status, "statfs"));
  StatfsReply reply;
  struct statvfs& st = reply.st;
  int64_t total = info.totalBlocks * info.blockSize;
  int64_t free = info.freeBlocks > 0 ? info.freeBlocks * info.blockSize : 0;
  st.f_bsize = kStatfsBlock;
  st.f_frsize = kStatfsBlock;
  st.f_blocks = static_cast<fsblkcnt_t>(total / kStatfsBlock);
  st.f_bfree = static_cast<fsblkcnt_t>(free / kStatfsBlock);
  st.f_bavail = st.f_bfree;
  // The object limit and what is left of it; 0 and 0 without a limit, as tmpfs shows nr_inodes=0.
  st.f_files = info.totalNodes > 0 ? static_cast<fsfilcnt_t>(info.totalNodes) : 0;
  st.f_ffree = info.totalNodes > 0 && info.freeNodes > 0 ? static_cast<fsfilcnt_t>(info.freeNodes) : 0;
  st.f_favail = st.f_ffree;
  st.f_namemax = 255;
  if (info.flags & B_FS_IS_READONLY) st.f_flag |= ST_RDONLY;
  return reply;
}

}  // namespace handler

int DropSetIdBitsForChangeBy(Session& session, const Caller& caller, vnode_id vnid) {
  bool dropped = false;
  if (int error = DropSetIdBits(session, caller, vnid, &dropped); error != 0 || !dropped) return error;
  // The kernel keeps the mode it had and would show it for a while: it
  // hears of the new one before the answer, unless the invalidations queued
  // before it take longer than this (never a hang).
  session.invalidator->PostAttributes(vnid);
  session.invalidator->SentWithin(kModeNewsWait);
  return 0;
}

int StatNode(Session& session, vnode_id vnid, struct stat* st, int64_t* creationDate) {
  komuhost::Volume::StatInfo info;
  komuhost::Volume::PreciseStat precise;
  status_t status = session.volume.StatPrecise(vnid, &info, &precise);
  if (status != B_OK) return Errno(status, "getattr");
  *st = {};
  st->st_ino = session.InoOf(vnid);
  st->st_mode = info.mode;
  // A link view is no deleted object: it shows the one link of a symbolic link.
  st->st_nlink = (vnid & VIEW_CODE_MASK) != VIEW_OBJECT && info.nlink == 0 ? 1 : static_cast<nlink_t>(info.nlink);
  st->st_uid = info.uid;
  st->st_gid = info.gid;
  if (S_ISCHR(info.mode) || S_ISBLK(info.mode)) st->st_rdev = static_cast<dev_t>(static_cast<uint32_t>(info.rdev));
  st->st_size = static_cast<off_t>(precise.size);
  if (S_ISLNK(info.mode)) {
    // Linux programs size their readlink buffers by a link's st_size.
    size_t length = 0;
    if (session.volume.LinkLength(vnid, &length) == B_OK) st->st_size = static_cast<off_t>(length);
  }
  st->st_blksize = info.blksize;
  // What the file holds in memory, so that holes count nothing (du).
  st->st_blocks = static_cast<blkcnt_t>((precise.heldBytes + kStatBlock - 1) / kStatBlock);
  st->st_atim = TimespecOf(precise.accessDate);
  st->st_mtim = TimespecOf(precise.modificationDate);
  st->st_ctim = TimespecOf(precise.statusChangeDate);
  if (creationDate != nullptr) *creationDate = precise.creationDate;
  return 0;
}

uint64_t GenerationOf(vnode_id vnid, int64_t creationDate) {
  // A view has no date of its own; it lives as long as its object.
  if ((vnid & VIEW_CODE_MASK) != VIEW_OBJECT) return 1;
  // The kernel keeps 32 bits of it: both halves of the date count.
  const auto date = static_cast<uint64_t>(creationDate);
  return (date ^ (date >> 32)) & 0xFFFFFFFFu;
}

int FillEntry(Session& session, vnode_id vnid, Entry* entry) {
  int64_t creationDate = 0;
  int error = StatNode(session, vnid, &entry->attr, &creationDate);
  if (error != 0) return error;
  entry->vnid = vnid;
  entry->node = session.InoOf(vnid);
  entry->generation = GenerationOf(vnid, creationDate);
  entry->attrTimeout = session.attrTimeout;
  entry->entryTimeout = session.entryTimeout;
  return 0;
}

int MakeEntry(Session& session, vnode_id vnid, Entry* entry, vnode_id dir, const char* name) {
  int error = FillEntry(session, vnid, entry);
  if (error != 0) {
    session.volume.Put(vnid);
    return error;
  }
  RememberEntry(session, vnid, dir, name);
  return 0;
}

void StampDates(Session& session, vnode_id vnid, uint32_t mask) {
  if ((vnid & VIEW_CODE_MASK) != VIEW_OBJECT) return;  // a view has no dates of its own
  kernel::ScopedIdentity superuser(0, 0);
  OwnStatChange own(vnid);
  komuhost::Volume::StatInfo none;
  komuhost::Volume::PreciseTimes times;
  Errno(session.volume.WStatPrecise(vnid, none, mask, times), "dates");
}

void RememberEntry(Session& session, vnode_id vnid, vnode_id dir, const char* name) {
  if (name != nullptr && (vnid & VIEW_CODE_MASK) == VIEW_FAKE_SYMBOLIC_LINK)
    session.nodes->Remember(vnid, dir, name);
  else
    session.nodes->Remember(vnid);
}

}  // namespace komudaemon
