// ioctl: the daemon answers one command, the control socket's name
// (control/Discovery.h), on any node of the volume, directories included,
// to whoever may open the node. Every other command is ENOTTY, as from a
// file that has no ioctls.
#include <cerrno>

#include "control/Discovery.h"
#include "daemon/Session.h"

namespace komufs {

namespace {

int AnswerSocketName(const Session& session, unsigned command, size_t outSize, komuctl::SocketNameReply* reply) {
  if (command != komuctl::kSocketNameIoctl) return ENOTTY;
  if (outSize < sizeof *reply) return EINVAL;  // the kernel sizes it from the command; this one is not ours
  if (session.controlSocket.empty()) return ENOTCONN;  // the mount is served without a control socket
  if (!komuctl::EncodeSocketNameReply(session.controlSocket, reply)) return ENAMETOOLONG;
  return 0;
}

void Ioctl(fuse_req_t req, fuse_ino_t, unsigned int command, void*, fuse_file_info*, unsigned, const void*, size_t,
           size_t outSize) {
  komuctl::SocketNameReply reply;
  if (ReplyIfError(req, AnswerSocketName(SessionOf(req), command, outSize, &reply))) return;
  fuse_reply_ioctl(req, 0, &reply, sizeof reply);
}

}  // namespace

void AddIoctlHandlers(fuse_lowlevel_ops* ops) { ops->ioctl = Ioctl; }

}  // namespace komufs
