// Reaching a daemon from a path (see VolumeClient.h).
#include "tools/VolumeClient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/ControlSocket.h"

namespace komutool {

namespace {
// Turns a path into a conversation with the daemon serving its volume. Locate finds the mount,
// Open connects to that mount's socket and checks who serves it, and then Send and Next exchange
// frames. Open must succeed before either is used, and is meant to be called once for a
// Connection. Next decodes frames from buffer_, calling Fill when bytes are lacking, and start_
// marks where the undecoded part begins. Failures return false with the reason in *error.
constexpr int kConnectAttempts = 100;  // 2 s in all
constexpr useconds_t kConnectPauseMicroseconds = 20000;
}  // namespace

bool Locate(const std::string& path, Located* located, std::string* error) {
  char resolved[PATH_MAX];
  // Links must be resolved first, because the check against the mount point below compares plain
  // text.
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
  // There is no break, so the last entry with this device number wins. found points into table and
  // is copied into *located before table goes away.
  for (const komuctl::MountEntry& entry : table)
    if (entry.major == major(st.st_dev) && entry.minor == minor(st.st_dev)) found = &entry;
  if (found == nullptr || found->fsType != komuctl::kKomufsType) {
    *error = "not on a komufs volume";
    return false;
  }
  std::string absolute = resolved;
  const std::string& point = found->mountPoint;
  // The added slash keeps /mnt/ab from passing as a path under /mnt/a.
  if (absolute != point && absolute.compare(0, point.size() + 1, point + "/") != 0) {
    *error = "its volume is not mounted where this process can see it";
    return false;
  }
  located->mount = *found;
  located->absolute = absolute;
  // With the mount point /mnt/a, the path /mnt/a/b/c gives b/c: six characters and the slash are
  // skipped.
  located->inside = absolute.size() > point.size() ? absolute.substr(point.size() + 1) : "";
  return true;
}

// Also closes the socket after an Open that failed past its creation, since those returns leave
// fd_ set.
Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

bool Connection::Open(const komuctl::MountEntry& mount, int replySeconds, std::string* error) {
  std::string name = komuctl::SocketName(mount.major, mount.minor, mount.mountId);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which on Linux marks an abstract name with no file
  // behind it. Each byte within the length belongs to such a name, so the length is exact and
  // counts no terminator.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A daemon opens its socket just after its mount appears: a tool started
  // right after the mount waits for it a little.
  int connected = -1;
  for (int attempt = 0; fd_ >= 0 && attempt < kConnectAttempts; ++attempt) {
    connected = connect(fd_, reinterpret_cast<sockaddr*>(&address), length);
    // Only a refused connection is worth waiting for; other errors end the loop at once.
    if (connected == 0 || errno != ECONNREFUSED) break;
    usleep(kConnectPauseMicroseconds);
  }
  if (fd_ < 0 || connected != 0) {
    *error = std::string("its daemon does not answer (") + std::strerror(errno) + ")";
    return false;
  }
  ucred server{};
  socklen_t serverLength = sizeof server;
  // The kernel supplies these credentials, not the peer's own messages. The check comes before
  // Open succeeds, so no request has been sent yet.
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &server, &serverLength) != 0 ||
      (server.uid != 0 && server.uid != mount.owner)) {
    *error = "its control socket is held by a process that does not own the mount";
    return false;
  }
  komuctl::SetTimeouts(fd_, replySeconds, 30);
  return true;
}

bool Connection::Send(const komuctl::Request& request, std::string* error) {
  if (komuctl::WriteAll(fd_, komuctl::EncodeRequest(request))) return true;
  *error = "the daemon closed the connection";
  return false;
}

bool Connection::Fill(std::string* error) {
  if (start_ > 0) {  // keep only what is not decoded yet
    // This moves the remaining bytes, so pointers into buffer_ must be computed again after each
    // Fill.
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

// A header that cannot be decoded also counts as a frame, so that the caller goes on to Next and
// gets the error instead of waiting in poll.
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
  // start_ has not moved here, so another call would meet the same header again.
  if (!komuctl::DecodeHeader(buffer_.data() + start_, buffer_.size() - start_, &header, error)) return false;
  size_t frame = komuctl::kHeaderBytes + header.bodyBytes;
  while (buffer_.size() - start_ < frame)
    if (!Fill(error)) return false;
  bool decoded = komuctl::DecodeReplyBody(header.kind, buffer_.data() + start_ + komuctl::kHeaderBytes,
                                          header.bodyBytes, reply, error);
  // The frame is skipped even when its body did not decode, which leaves start_ at the next
  // header.
  start_ += frame;
  return decoded;
}

}  // namespace komutool
