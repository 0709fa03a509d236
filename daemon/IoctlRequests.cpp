// ioctl: the daemon answers one command, the control socket's name
// (control/Discovery.h), on any node of the volume, directories included,
// to whoever may open the node. Every other command is ENOTTY, as from a
// file that has no ioctls.
#include <cerrno>
#include <cstring>

#include "control/Discovery.h"
#include "daemon/Handlers.h"

namespace komufs::handler {

Reply Ioctl(Session& session, unsigned command, size_t outSize) {
  komuctl::SocketNameReply answer;
  if (command != komuctl::kSocketNameIoctl) return ErrorReply(ENOTTY);
  if (outSize < sizeof answer) return ErrorReply(EINVAL);  // the kernel sizes it from the command; this one is not ours
  if (session.controlSocket.empty()) return ErrorReply(ENOTCONN);  // the mount is served without a control socket
  if (!komuctl::EncodeSocketNameReply(session.controlSocket, &answer)) return ErrorReply(ENAMETOOLONG);
  IoctlReply reply;
  reply.bytes.resize(sizeof answer);
  std::memcpy(reply.bytes.data(), &answer, sizeof answer);
  return reply;
}

}  // namespace komufs::handler
