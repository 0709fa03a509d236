// ioctl: the control socket's name (control/Discovery.h), on any node of
// the volume, directories included, to whoever may open the node; and
// chattr's inode flags (FS_IOC_GETFLAGS and FS_IOC_SETFLAGS, and their
// extended form FS_IOC_FSGETXATTR and FS_IOC_FSSETXATTR, which xfs_io uses
// and through which the kernel also reads the old flags before it sets new
// ones; see daemon/FlagChecks.h). As on tmpfs, an extended record that asks
// for more than those flags (an extent size, a project, another flag) is
// EOPNOTSUPP. Every other command is ENOTTY, as from a file that has no such
// ioctl.
#include <linux/fs.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "control/Discovery.h"
#include "daemon/FlagChecks.h"
#include "daemon/Handlers.h"

namespace komudaemon::handler {

namespace {

// The kernel hands the flags over as an int whatever size the command's
// number says (a long on 64-bit machines).
constexpr size_t kFlagsSize = sizeof(uint32_t);

// How long a change of flags waits for the kernel to be told of the new
// status change date before it answers.
constexpr std::chrono::milliseconds kDateNewsWait{200};

bool IsGetFlags(unsigned command) { return command == FS_IOC_GETFLAGS || command == FS_IOC32_GETFLAGS; }
bool IsSetFlags(unsigned command) { return command == FS_IOC_SETFLAGS || command == FS_IOC32_SETFLAGS; }

// The extended flags of the fsxattr record that match the flags kept.
uint32_t ExtendedFlagsOf(uint32_t flags) {
  uint32_t xflags = 0;
  if (flags & komuposix::kImmutableFlag) xflags |= FS_XFLAG_IMMUTABLE;
  if (flags & komuposix::kAppendOnlyFlag) xflags |= FS_XFLAG_APPEND;
  if (flags & komuposix::kNoDumpFlag) xflags |= FS_XFLAG_NODUMP;
  if (flags & komuposix::kNoAtimeFlag) xflags |= FS_XFLAG_NOATIME;
  return xflags;
}

// The flags kept that an fsxattr record's extended flags ask for; false when
// the record asks for anything the volume does not keep.
bool FlagsOfExtended(const fsxattr& record, uint32_t* flags) {
  constexpr uint32_t kKept = FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND | FS_XFLAG_NODUMP | FS_XFLAG_NOATIME;
  if ((record.fsx_xflags & ~kKept) != 0 || record.fsx_extsize != 0 || record.fsx_projid != 0 ||
      record.fsx_cowextsize != 0)
    return false;
  *flags = 0;
  if (record.fsx_xflags & FS_XFLAG_IMMUTABLE) *flags |= komuposix::kImmutableFlag;
  if (record.fsx_xflags & FS_XFLAG_APPEND) *flags |= komuposix::kAppendOnlyFlag;
  if (record.fsx_xflags & FS_XFLAG_NODUMP) *flags |= komuposix::kNoDumpFlag;
  if (record.fsx_xflags & FS_XFLAG_NOATIME) *flags |= komuposix::kNoAtimeFlag;
  return true;
}

Reply SocketName(Session& session, size_t outSize) {
  komuctl::SocketNameReply answer;
  if (outSize < sizeof answer) return ErrorReply(EINVAL);  // the kernel sizes it from the command; this one is not ours
  if (session.controlSocket.empty()) return ErrorReply(ENOTCONN);  // the mount is served without a control socket
  if (!komuctl::EncodeSocketNameReply(session.controlSocket, &answer)) return ErrorReply(ENAMETOOLONG);
  IoctlReply reply;
  reply.bytes.resize(sizeof answer);
  std::memcpy(reply.bytes.data(), &answer, sizeof answer);
  return reply;
}

}  // namespace

Reply Ioctl(Session& session, const Caller& caller, vnode_id vnid, unsigned command, const void* in, size_t inSize,
            size_t outSize) {
  if (command == komuctl::kSocketNameIoctl) return SocketName(session, outSize);
  if (IsGetFlags(command)) {
    if (outSize < kFlagsSize) return ErrorReply(EINVAL);
    CallerOf as(session, caller);
    const uint32_t flags = InodeFlagsOf(session, vnid);
    IoctlReply reply;
    reply.bytes.resize(kFlagsSize);
    std::memcpy(reply.bytes.data(), &flags, kFlagsSize);
    return reply;
  }
  if (command == FS_IOC_FSGETXATTR) {
    fsxattr record{};
    if (outSize < sizeof record) return ErrorReply(EINVAL);
    CallerOf as(session, caller);
    record.fsx_xflags = ExtendedFlagsOf(InodeFlagsOf(session, vnid));
    IoctlReply reply;
    reply.bytes.resize(sizeof record);
    std::memcpy(reply.bytes.data(), &record, sizeof record);
    return reply;
  }
  const bool extended = command == FS_IOC_FSSETXATTR;
  if (extended || IsSetFlags(command)) {
    uint32_t requested = 0;
    if (extended) {
      fsxattr record{};
      if (inSize < sizeof record || in == nullptr) return ErrorReply(EINVAL);
      std::memcpy(&record, in, sizeof record);
      if (!FlagsOfExtended(record, &requested)) return ErrorReply(EOPNOTSUPP);
    } else {
      if (inSize < kFlagsSize || in == nullptr) return ErrorReply(EINVAL);
      std::memcpy(&requested, in, kFlagsSize);
    }
    CallerOf as(session, caller);
    {
      OwnStatChange own(vnid);
      if (int error = SetInodeFlags(session, caller.uid, vnid, requested); error != 0) return ErrorReply(error);
      // A change of flags is a change of the inode's status.
      StampDates(session, vnid, KOMU_WSTAT_CTIME_NOW);
    }
    // The kernel refetches nothing after an ioctl: it hears of the new date
    // before the answer, unless the invalidations queued before it take
    // longer than this (never a hang).
    session.invalidator->PostAttributes(vnid);
    session.invalidator->SentWithin(kDateNewsWait);
    return IoctlReply{};
  }
  return ErrorReply(ENOTTY);
}

}  // namespace komudaemon::handler
