// How a client (the komu tools, libkomu's C interface) reaches the daemon
// serving a path: the path's device number
// leads to the mount in /proc/self/mountinfo (its owner and mount point),
// and the socket-name ioctl on the path itself (or, when the path cannot be
// opened, on its directory, then on the mount point) to the control socket
// (control/Discovery.h). A client talks only to a socket served by root or
// by the mount's owner, so that a socket held by somebody else gets no
// requests.
#pragma once

#include <cerrno>
#include <string>

#include "control/ControlProtocol.h"
#include "control/MountTable.h"

namespace komulib {

// A path located on a komufs mount.
struct Located {
  komuctl::MountEntry mount;
  std::string absolute;  // the path with every link resolved
  std::string inside;    // the same, relative to the volume's root ("" for the root)
};

// Resolves path as the caller sees it (links followed) and finds its mount.
// false with *error (the reason, without the path) when it does not exist or
// is not on a komufs volume (errno then tells which: ENOTSUP for the latter).
bool Locate(const std::string& path, Located* located, std::string* error);

// The control socket's name, asked of the mount by the socket-name ioctl on
// located's path, or its directory, or the mount point: the first of them
// that opens read-only as a file or directory of that mount. false with
// *error when none does or the daemon does not tell.
bool AskSocketName(const Located& located, std::string* name, std::string* error);

// One connection to a daemon.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the daemon of located's mount. replySeconds bounds each
  // wait for a reply frame (0: no bound, for live queries).
  bool Open(const Located& located, int replySeconds, std::string* error);
  // false with *error when the request could not be sent; when the daemon
  // turned the connection away, *error is its reason.
  bool Send(const komuctl::Request& request, std::string* error);
  // The next reply frame.
  bool Next(komuctl::Reply* reply, std::string* error);
  int fd() const { return fd_; }
  // Whether a whole frame is already buffered (poll would not say so).
  bool HasBufferedFrame() const;

 private:
  // Reads what the socket has, up to one buffer; false at its end or on error.
  bool Fill(std::string* error);
  int fd_ = -1;
  std::string buffer_;  // received; bytes before start_ are decoded already
  size_t start_ = 0;
};

// Sends request and calls onEntry for every kEntry reply. true after kDone;
// false with *error after kError (its text) or a broken conversation, and
// with *errorNumber (when given) the daemon's errno, or EPROTO for the latter.
template <typename OnEntry>
bool Exchange(Connection& connection, const komuctl::Request& request, OnEntry&& onEntry, std::string* error,
              int* errorNumber = nullptr) {
  if (errorNumber != nullptr) *errorNumber = EPROTO;
  if (!connection.Send(request, error)) return false;
  for (;;) {
    komuctl::Reply reply;
    if (!connection.Next(&reply, error)) return false;
    if (reply.kind == komuctl::Kind::kDone) return true;
    if (reply.kind == komuctl::Kind::kError) {
      *error = reply.text;
      if (errorNumber != nullptr && reply.error > 0) *errorNumber = reply.error;
      return false;
    }
    if (reply.kind == komuctl::Kind::kEntry) onEntry(reply);
  }
}

}  // namespace komulib
