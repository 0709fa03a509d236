// How a tool learns the control socket of a mount: it asks the mount.
//
// The daemon answers the ioctl kSocketNameIoctl on any node of its volume,
// directories included, with a SocketNameReply. The kernel passes a FUSE
// file system only ioctls whose command encodes the size of the data
// (_IOR), and copies exactly that many bytes out, so the reply has one fixed
// size:
//
//   offset size  field
//   0      4     version, kDiscoveryVersion (native byte order: both ends
//                run on this machine)
//   4      4     nameBytes: the name's length, 1..kMaxSocketNameBytes
//   8      108   name: the abstract socket name without its leading NUL,
//                then zero bytes
//
// A change of the layout takes a new command number (the size is part of
// it), so an old tool's ioctl finds no answer (ENOTTY) instead of misread
// bytes. What the ioctl tells is no secret: the daemon still admits each
// peer by its SO_PEERCRED identity, and the tool still checks that the
// socket is served by root or the mount's owner.
//
// Thread safety: no state.
#pragma once

#include <linux/ioctl.h>

#include <cstdint>
#include <string>

#include "control/SocketAddress.h"

namespace komuctl {

constexpr uint32_t kDiscoveryVersion = 1;

struct SocketNameReply {
  uint32_t version = 0;
  uint32_t nameBytes = 0;
  char name[kMaxSocketNameBytes + 1] = {};
};
static_assert(sizeof(SocketNameReply) == 116, "the reply's layout is fixed");

// 'k' for komufs; 1 for the socket's name.
constexpr unsigned kSocketNameIoctl = _IOR('k', 1, SocketNameReply);

// The reply naming socketName; false when the name does not fit.
bool EncodeSocketNameReply(const std::string& socketName, SocketNameReply* reply);
// The name a reply carries; false with *error when it is not one.
bool DecodeSocketNameReply(const SocketNameReply& reply, std::string* socketName, std::string* error);

}  // namespace komuctl
