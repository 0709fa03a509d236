// Reaching a daemon from a path (see VolumeClient.h).
#include "libkomu/VolumeClient.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/ControlSocket.h"
#include "control/Discovery.h"
#include "control/SocketAddress.h"

namespace komulib {

namespace {

// How long a send may wait for a daemon that reads nothing.
constexpr int kSendSeconds = 30;

// The paths to ask the socket's name on, in order: the one worked on, its
// directory, the mount point.
std::vector<std::string> PlacesToAsk(const Located& located) {
  std::vector<std::string> places{located.absolute};
  const std::string& point = located.mount.mountPoint;
  if (located.absolute != point) {
    std::string directory = located.absolute.substr(0, located.absolute.rfind('/'));
    if (directory != point) places.push_back(directory);
    places.push_back(point);
  }
  return places;
}

}  // namespace

bool Locate(const std::string& path, Located* located, std::string* error) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (stat(resolved, &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  const komuctl::MountEntry* found = nullptr;
  std::vector<komuctl::MountEntry> table = komuctl::ReadMountTable();
  for (const komuctl::MountEntry& entry : table)
    if (entry.major == major(st.st_dev) && entry.minor == minor(st.st_dev)) found = &entry;
  if (found == nullptr || found->fsType != komuctl::kKomufsType) {
    *error = "not on a komufs volume";
    errno = ENOTSUP;
    return false;
  }
  std::string absolute = resolved;
  const std::string& point = found->mountPoint;
  if (absolute != point && absolute.compare(0, point.size() + 1, point + "/") != 0) {
    *error = "its volume is not mounted where this process can see it";
    errno = ENOTSUP;
    return false;
  }
  located->mount = *found;
  located->absolute = absolute;
  located->inside = absolute.size() > point.size() ? absolute.substr(point.size() + 1) : "";
  return true;
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

bool AskSocketName(const Located& located, std::string* name, std::string* error) {
  *error = "no file or directory of its mount opens for reading";
  for (const std::string& place : PlacesToAsk(located)) {
    // O_NONBLOCK: a FIFO must not wait for a writer; only files and
    // directories of this very mount are asked (a device's ioctl would go to
    // its driver, another mount's to another daemon).
    int fd = open(place.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    bool ours = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
                major(st.st_dev) == located.mount.major && minor(st.st_dev) == located.mount.minor;
    komuctl::SocketNameReply reply;
    int asked = ours ? ioctl(fd, komuctl::kSocketNameIoctl, &reply) : -1;
    int saved = errno;
    close(fd);
    if (!ours) continue;
    if (asked != 0) {
      *error = std::string("its daemon does not tell its control socket (") + std::strerror(saved) + ")";
      return false;
    }
    return komuctl::DecodeSocketNameReply(reply, name, error);
  }
  return false;
}

bool Connection::Open(const Located& located, int replySeconds, std::string* error) {
  std::string name;
  if (!AskSocketName(located, &name, error)) return false;
  fd_ = komuctl::ConnectAbstract(name);
  if (fd_ < 0) {
    *error = std::string("its daemon does not answer (") + std::strerror(errno) + ")";
    return false;
  }
  ucred server{};
  socklen_t serverLength = sizeof server;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &server, &serverLength) != 0 ||
      (server.uid != 0 && server.uid != located.mount.owner)) {
    *error = "its control socket is held by a process that does not own the mount";
    return false;
  }
  komuctl::SetTimeouts(fd_, replySeconds, kSendSeconds);
  return true;
}

bool Connection::Send(const komuctl::Request& request, std::string* error) {
  if (komuctl::WriteAll(fd_, komuctl::EncodeRequest(request))) return true;
  // A daemon that turns a connection away says why before it closes; its
  // reply waits to be read (a daemon that only stopped reading sends none).
  bool closed = errno == EPIPE || errno == ECONNRESET;
  komuctl::Reply refusal;
  if (closed && Next(&refusal, error) && refusal.kind == komuctl::Kind::kError) {
    *error = refusal.text;
  } else {
    *error = "the daemon closed the connection";
  }
  return false;
}

bool Connection::Fill(std::string* error) {
  if (start_ > 0) {  // keep only what is not decoded yet
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char bytes[64 * 1024];
  for (;;) {
    ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
    if (n > 0) {
      buffer_.append(bytes, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) *error = "the daemon closed the connection";
    else if (errno == EAGAIN || errno == EWOULDBLOCK) *error = "the daemon did not answer in time";
    else *error = std::string("the connection failed (") + std::strerror(errno) + ")";
    return false;
  }
}

bool Connection::HasBufferedFrame() const {
  size_t left = buffer_.size() - start_;
  komuctl::Header header;
  std::string error;
  return left >= komuctl::kHeaderBytes &&
         (!komuctl::DecodeHeader(buffer_.data() + start_, left, &header, &error) ||
          left >= komuctl::kHeaderBytes + header.bodyBytes);
}

bool Connection::Next(komuctl::Reply* reply, std::string* error) {
  // Replies come many to a write: they are read in large pieces and
  // decoded from the buffer.
  while (buffer_.size() - start_ < komuctl::kHeaderBytes)
    if (!Fill(error)) return false;
  komuctl::Header header;
  if (!komuctl::DecodeHeader(buffer_.data() + start_, buffer_.size() - start_, &header, error)) return false;
  size_t frame = komuctl::kHeaderBytes + header.bodyBytes;
  while (buffer_.size() - start_ < frame)
    if (!Fill(error)) return false;
  bool decoded = komuctl::DecodeReplyBody(header.kind, buffer_.data() + start_ + komuctl::kHeaderBytes,
                                          header.bodyBytes, reply, error);
  start_ += frame;
  return decoded;
}

}  // namespace komulib
