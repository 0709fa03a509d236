// The daemon's control socket (see ControlServer.h).
#include "daemon/ControlServer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "control/ControlQuery.h"
#include "control/ControlSocket.h"
#include "control/MountTable.h"
#include "daemon/Session.h"
#include "kernel/Harness.h"
#include "posix/Credentials.h"

namespace komufs {

namespace {

// How long a peer that reads nothing may hold up a reply that is not a live
// query's before it is dropped.
constexpr int kReplySeconds = 30;
// How long Start waits for a socket name still held (2 s in all).
constexpr int kBindAttempts = 100;
constexpr useconds_t kBindPauseMicroseconds = 20000;
// Replies gathered into one write.
constexpr size_t kBatchBytes = 64 * 1024;
// The send buffer of a live query's connection.
constexpr int kLiveSocketBytes = 64 * 1024;
// How often blocked threads look whether the server stops or the peer went.
constexpr int kPollMilliseconds = 100;

// Runs fn on a new thread with every signal blocked, so that the daemon's
// signals reach libfuse's handlers on the main thread.
template <typename Fn>
std::thread ThreadWithoutSignals(Fn&& fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread thread(std::forward<Fn>(fn));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

// Whether the peer closed its end (or the socket failed).
bool PeerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return errno != EINTR;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

ControlServer::ControlServer(Session& session) : session_(session) {
  mount_.volume = &session.volume;
  mount_.truePath = session.truePath;
  mount_.mountPoint = session.mountPoint;
}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(std::string* error) {
  const komuctl::MountEntry* mine = nullptr;
  std::vector<komuctl::MountEntry> table = komuctl::ReadMountTable();
  for (const komuctl::MountEntry& entry : table)  // the last one: a later mount on the same point hides earlier ones
    if (entry.mountPoint == session_.mountPoint && entry.fsType == komuctl::kKomufsType) mine = &entry;
  if (mine == nullptr) {
    *error = "the mount is not in the mount table";
    return false;
  }
  owner_ = mine->owner;
  mount_.owner = mine->owner;
  allowOther_ = mine->allowOther;
  std::string name = komuctl::SocketName(mine->major, mine->minor, mine->mountId);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: sun_path[0] stays NUL
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The daemon of an earlier mount with the same numbers may still be
  // letting its socket go.
  int bound = -1;
  for (int attempt = 0; listenFd_ >= 0 && attempt < kBindAttempts; ++attempt) {
    bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length);
    if (bound == 0 || errno != EADDRINUSE) break;
    usleep(kBindPauseMicroseconds);
  }
  if (listenFd_ < 0 || bound != 0 || listen(listenFd_, kMaxConnections) != 0) {
    *error = "control socket @" + name + ": " + std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  stopping_ = false;
  acceptor_ = ThreadWithoutSignals([this] { AcceptLoop(); });
  return true;
}

void ControlServer::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  close(listenFd_);
  listenFd_ = -1;
  std::unique_lock<std::mutex> lock(mutex_);
  for (int fd : connections_) shutdown(fd, SHUT_RDWR);  // wakes reads and writes; the threads close
  handedOver_.notify_all();
  idle_.wait(lock, [this] { return connections_.empty() && workers_ == 0; });
}

bool ControlServer::Admits(uid_t uid) const { return allowOther_ || uid == owner_; }

void ControlServer::AcceptLoop() {
  while (!stopping()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, kPollMilliseconds) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int>(connections_.size()) >= kMaxConnections) {
      komuctl::SetTimeouts(fd, 1, 1);
      komuctl::WriteAll(fd, komuctl::EncodeReply(komuctl::ErrorReply(EAGAIN, "too many tools at once")));
      close(fd);
      continue;
    }
    connections_.insert(fd);
    if (waitingWorkers_ > static_cast<int>(handOver_.size())) {
      handOver_.push_back(fd);
      handedOver_.notify_one();
    } else {
      ++workers_;
      ThreadWithoutSignals([this, fd] { Work(fd); }).detach();
    }
  }
}

void ControlServer::Work(int fd) {
  for (;;) {
    Serve(fd);
    std::unique_lock<std::mutex> lock(mutex_);
    if (waitingWorkers_ >= kSpareWorkers && handOver_.empty()) break;
    ++waitingWorkers_;
    // A connection handed over is served even while stopping: Serve then
    // ends it at once.
    handedOver_.wait_for(lock, std::chrono::seconds(kSpareWorkerSeconds),
                         [this] { return !handOver_.empty() || stopping(); });
    --waitingWorkers_;
    if (handOver_.empty()) break;
    fd = handOver_.front();
    handOver_.pop_front();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --workers_;
  idle_.notify_all();
}

void ControlServer::Serve(int fd) {
  komuposix::Credentials peer;
  std::string whyUnknown;
  bool known = komuposix::CredentialsOfSocketPeer(fd, &peer, &whyUnknown);
  komuctl::SetTimeouts(fd, komuctl::kIdleSeconds, 1);
  // Every send waits for a slow reader in steps, giving up when the server
  // stops, the peer goes, or (not for live queries) kReplySeconds pass.
  bool patient = false;
  auto sendBytes = [&](const std::string& bytes) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReplySeconds);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping() && !PeerHungUp(fd) &&
          (patient || std::chrono::steady_clock::now() < deadline))
        continue;
      return false;
    }
    return true;
  };
  auto send = [&](const komuctl::Reply& reply) { return sendBytes(komuctl::EncodeReply(reply)); };
  // Results are gathered into writes of up to kBatchBytes; the last reply of
  // a request, the end of a live query's first results and every update go
  // out at once.
  std::string batch;
  auto sendBatched = [&](const komuctl::Reply& reply) {
    komuctl::AppendReply(&batch, reply);
    if (reply.kind == komuctl::Kind::kEntry && batch.size() < kBatchBytes) return true;
    bool sent = sendBytes(batch);
    batch.clear();
    return sent;
  };
  if (!known || !Admits(peer.uid)) {
    // The refusal answers the peer's first request, read whole first: closed
    // before the peer has written, the socket would fail its write, and the
    // peer would give up without reading why.
    komuctl::Header header;
    std::string body, error;
    if (komuctl::ReadFrame(fd, &header, &body, &error) != komuctl::ReadResult::kClosed)
      send(komuctl::ErrorReply(EACCES, "this mount serves only its owner (it has no allow_other)"));
  } else {
    kernel::ScopedIdentity identity(peer.uid, peer.gid);
    while (!stopping()) {
      komuctl::Header header;
      std::string body, error;
      komuctl::ReadResult got = komuctl::ReadFrame(fd, &header, &body, &error);
      if (got == komuctl::ReadResult::kClosed || got == komuctl::ReadResult::kTimedOut) break;
      komuctl::Request request;
      if (got == komuctl::ReadResult::kBad ||
          !komuctl::DecodeRequestBody(header.kind, body.data(), body.size(), &request, &error)) {
        send(komuctl::ErrorReply(EPROTO, "bad request (" + error + ")"));
        break;
      }
      bool delivered = true;
      auto sink = [&](const komuctl::Reply& reply) { return delivered = delivered && sendBatched(reply); };
      if (request.kind != komuctl::Kind::kQuery) {
        komuctl::RunRequest(mount_, peer, request, sink);
      } else if ((request.flags & komuctl::kLive) == 0) {
        komuctl::RunQuery(mount_, peer, request, sink, [] { return false; });
      } else {
        // A live query holds the connection until the peer or the server goes.
        // What a paused subscriber can leave unread is bounded by this
        // socket buffer and the query's port (ControlQuery.h).
        patient = true;
        int buffer = kLiveSocketBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        komuctl::RunQuery(mount_, peer, request, sink, [&] { return !stopping() && !PeerHungUp(fd); });
        break;
      }
      if (!delivered) break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(fd);
  close(fd);
  idle_.notify_all();
}

}  // namespace komufs
