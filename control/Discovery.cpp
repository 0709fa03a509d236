// The socket-name ioctl's reply (see Discovery.h).
#include "control/Discovery.h"

#include <cstring>

namespace komuctl {

bool EncodeSocketNameReply(const std::string& socketName, SocketNameReply* reply) {
  // A name of the full 107 bytes still leaves one zero byte after it in the 108-byte field, which
  // the cleared reply supplies.
  if (socketName.empty() || socketName.size() > kMaxSocketNameBytes) return false;
  *reply = SocketNameReply{};
  reply->version = kDiscoveryVersion;
  reply->nameBytes = static_cast<uint32_t>(socketName.size());
  std::memcpy(reply->name, socketName.data(), socketName.size());
  return true;
}

bool DecodeSocketNameReply(const SocketNameReply& reply, std::string* socketName, std::string* error) {
  if (reply.version != kDiscoveryVersion) {
    *error = "its daemon speaks another discovery version (" + std::to_string(reply.version) + ")";
    return false;
  }
  // Checked before the copy below, which takes its length from nameBytes and not from a
  // terminating NUL: a larger count would read past the name field.
  if (reply.nameBytes == 0 || reply.nameBytes > kMaxSocketNameBytes) {
    *error = "its daemon named no control socket";
    return false;
  }
  socketName->assign(reply.name, reply.nameBytes);
  return true;
}

}  // namespace komuctl
