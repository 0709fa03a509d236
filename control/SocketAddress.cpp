// Control socket names (see SocketAddress.h).
#include "control/SocketAddress.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace komuctl {

namespace {

// Each name is fresh, so a name in use is someone's by chance or by a
// broken random source: a few draws tell which.
constexpr int kBindDraws = 8;

// The abstract address of name: sun_path[0] stays NUL.
socklen_t AbstractAddress(const std::string& name, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // Both callers keep name within kMaxSocketNameBytes: Socket checks it, and a random name has 15
  // + 32 = 47 bytes. A longer one would run past the end of sun_path.
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  // An abstract name is every byte up to this length, NULs too, so the length must end with the
  // name and not with sun_path: a 47-byte name gives the offset of sun_path plus 48.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int Socket(const std::string& name, sockaddr_un* address, socklen_t* length) {
  if (name.empty() || name.size() > kMaxSocketNameBytes) {
    errno = EINVAL;
    return -1;
  }
  *length = AbstractAddress(name, address);
  return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

bool RandomSocketName(std::string* name, std::string* error) {
  unsigned char bytes[kRandomHexDigits / 2];
  size_t done = 0;
  while (done < sizeof bytes) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal; done keeps what has
    // come, and the loop asks for the rest.
    ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      *error = std::string("no random name (") + std::strerror(errno) + ")";
      return false;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  *name = kSocketPrefix;
  for (unsigned char byte : bytes) {
    // High half first: the byte 0x3f becomes "3f", so 16 bytes make the 32 digits.
    name->push_back(kHex[byte >> 4]);
    name->push_back(kHex[byte & 0xf]);
  }
  return true;
}

bool IsRandomSocketName(const std::string& name) {
  // sizeof counts the literal's closing NUL, which is no part of the prefix.
  size_t prefix = sizeof kSocketPrefix - 1;
  if (name.size() != prefix + kRandomHexDigits || name.compare(0, prefix, kSocketPrefix) != 0) return false;
  for (size_t i = prefix; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int ListenUnderRandomName(int backlog, std::string* name, std::string* error) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("no socket (") + std::strerror(errno) + ")";
    return -1;
  }
  // A failed bind leaves the socket unbound, so one descriptor serves all draws. Each failure
  // rewrites *error, and what is left at the end tells of the last one.
  for (int draw = 0; draw < kBindDraws; ++draw) {
    if (!RandomSocketName(name, error)) break;
    sockaddr_un address;
    socklen_t length = AbstractAddress(*name, &address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      if (listen(fd, backlog) == 0) return fd;
      *error = "control socket @" + *name + ": " + std::strerror(errno);
      break;
    }
    *error = "control socket @" + *name + ": " + std::strerror(errno);
    if (errno != EADDRINUSE) break;
  }
  close(fd);
  return -1;
}

int BindAbstract(const std::string& name) {
  sockaddr_un address;
  socklen_t length;
  int fd = Socket(name, &address, &length);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
  // close may overwrite errno, and the caller is to see the one bind set.
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

int ConnectAbstract(const std::string& name) {
  sockaddr_un address;
  socklen_t length;
  int fd = Socket(name, &address, &length);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace komuctl
