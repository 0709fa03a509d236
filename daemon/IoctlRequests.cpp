// ioctl: the control socket's name (control/Discovery.h), on any node of
// the volume, directories included, to whoever may open the node; and
// chattr's inode flags (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, and
// FS_IOC_FSGETXATTR, through which the kernel reads the old flags before it
// sets new ones; see daemon/FlagChecks.h). FS_IOC_FSSETXATTR is
// EOPNOTSUPP, as on tmpfs. Every other command is ENOTTY, as from a file that
// has no such ioctl.
#include <linux/fs.h>

#include <cerrno>
#include <cstring>

#include "control/Discovery.h"
#include "daemon/FlagChecks.h"
#include "daemon/Handlers.h"

namespace komudaemon::handler {

namespace {

// The kernel hands the flags over as an int whatever size the command's
// number says (a long on 64-bit machines).
constexpr size_t kFlagsSize = sizeof(uint32_t);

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
  if (command == FS_IOC_FSSETXATTR) return ErrorReply(EOPNOTSUPP);
  if (IsSetFlags(command)) {
    if (inSize < kFlagsSize || in == nullptr) return ErrorReply(EINVAL);
    uint32_t requested = 0;
    std::memcpy(&requested, in, kFlagsSize);
    CallerOf as(session, caller);
    OwnStatChange own(vnid);
    if (int error = SetInodeFlags(session, caller.uid, vnid, requested); error != 0) return ErrorReply(error);
    return IoctlReply{};
  }
  return ErrorReply(ENOTTY);
}

}  // namespace komudaemon::handler
