// The daemon's control socket (see ControlServer.h).
#include "control/ControlServer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "control/ControlQuery.h"
#include "control/ControlSocket.h"
#include "control/MountTable.h"
#include "control/SocketAddress.h"
#include "host/CallBarrier.h"
#include "kernel/Harness.h"
#include "posix/Credentials.h"

namespace komuctl {

namespace {

// How long a peer that reads nothing may hold up a reply that is not a live
// query's before it is dropped.
constexpr int kReplySeconds = 30;
// How long a refusal may take to write: it fits an empty socket buffer.
constexpr int kRefusalSeconds = 1;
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

// Tells a peer turned away at the door why, and closes it. The reply is
// written before the peer's request is read: it stays readable for the
// peer after the close, which a tool whose write fails then reads.
void Refuse(int fd, int error, const std::string& why) {
  SetTimeouts(fd, kRefusalSeconds, kRefusalSeconds);
  WriteAll(fd, EncodeReply(ErrorReply(error, why)));
  close(fd);
}

}  // namespace

ControlServer::ControlServer(const MountView& mount, ServerSettings settings)
    : mount_(mount), settings_(std::move(settings)), admission_(settings_.limits) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(std::string* error) {
  const MountEntry* mine = nullptr;
  std::vector<MountEntry> table = ReadMountTable(settings_.mountTable);
  for (const MountEntry& entry : table)  // the last one: a later mount on the same point hides earlier ones
    if (entry.mountPoint == mount_.mountPoint && entry.fsType == kKomufsType) mine = &entry;
  if (mine == nullptr) {
    *error = "the mount is not in the mount table";
    return false;
  }
  mount_.owner = mine->owner;
  allowOther_ = mine->allowOther;
  listenFd_ = ListenUnderRandomName(settings_.limits.connections, &socketName_, error);
  if (listenFd_ < 0) return false;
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
  // Wakes every read and write; the workers close their sockets.
  for (const auto& connection : connections_) shutdown(connection.first, SHUT_RDWR);
  handedOver_.notify_all();
  idle_.wait(lock, [this] { return connections_.empty() && workers_ == 0; });
}

bool ControlServer::Admits(uid_t uid) const { return allowOther_ || uid == mount_.owner; }

void ControlServer::AcceptLoop() {
  while (!stopping()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, kPollMilliseconds) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      Refuse(fd, EACCES, "the peer's identity is unknown");
      continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    std::string why;
    if (!admission_.AdmitConnection(peer.uid, &why)) {
      lock.unlock();
      Refuse(fd, EAGAIN, why);
      continue;
    }
    connections_[fd] = peer.uid;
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
  SetTimeouts(fd, 0, 1);  // sends wait in steps of a second (sendBytes); reads keep their own deadline
  const int readMilliseconds = settings_.requestMilliseconds;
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
  auto send = [&](const Reply& reply) { return sendBytes(EncodeReply(reply)); };
  // Results are gathered into writes of up to kBatchBytes; the last reply of
  // a request, the end of a live query's first results and every update go
  // out at once.
  std::string batch;
  auto sendBatched = [&](const Reply& reply) {
    AppendReply(&batch, reply);
    if (reply.kind == Kind::kEntry && batch.size() < kBatchBytes) return true;
    bool sent = sendBytes(batch);
    batch.clear();
    return sent;
  };
  if (!known || !Admits(peer.uid)) {
    // The refusal answers the peer's first request, read whole first: closed
    // before the peer has written, the socket would fail its write, and the
    // peer would give up without reading why.
    Header header;
    std::string body, error;
    if (ReadFrame(fd, readMilliseconds, &header, &body, &error) != ReadResult::kClosed)
      send(ErrorReply(EACCES, "this mount serves only its owner (it has no allow_other)"));
  } else {
    // The requests decide by the POSIX rules on the peer's credentials
    // (ControlRequests.h); the file system is told the caller was checked,
    // so that its own rule (the primary group only, ".Indices" its owner's)
    // cannot refuse what those allow. What a request makes is the peer's.
    kernel::ScopedIdentity identity(peer.uid, peer.gid, kernel::AccessCheck::kHost);
    while (!stopping()) {
      Header header;
      std::string body, error;
      ReadResult got = ReadFrame(fd, readMilliseconds, &header, &body, &error);
      if (got == ReadResult::kClosed || got == ReadResult::kTimedOut) break;
      Request request;
      if (got == ReadResult::kBad || !DecodeRequestBody(header.kind, body.data(), body.size(), &request, &error)) {
        send(ErrorReply(EPROTO, "bad request (" + error + ")"));
        break;
      }
      bool delivered = true;
      auto sink = [&](const Reply& reply) { return delivered = delivered && sendBatched(reply); };
      if (request.kind == Kind::kCheckpoint) {
        RunCheckpointRequest(mount_, peer, sink);  // pauses the barrier itself
      } else if (request.kind != Kind::kQuery) {
        komuhost::CallBarrier::Pass pass(mount_.barrier);
        RunRequest(mount_, peer, request, sink);
      } else if ((request.flags & kLive) == 0) {
        RunQuery(mount_, peer, request, sink, [] { return false; });
      } else {
        // A live query holds the connection until the peer or the server goes.
        // What a paused subscriber can leave unread is bounded by this
        // socket buffer and the query's port (ControlQuery.h).
        std::string why;
        bool admitted;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          admitted = admission_.AdmitLiveQuery(peer.uid, &why);
        }
        if (!admitted) {
          send(ErrorReply(EAGAIN, why));
          break;
        }
        patient = true;
        int buffer = kLiveSocketBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        RunQuery(mount_, peer, request, sink, [&] { return !stopping() && !PeerHungUp(fd); });
        std::lock_guard<std::mutex> lock(mutex_);
        admission_.EndLiveQuery(peer.uid);
        break;
      }
      if (!delivered) break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto counted = connections_.find(fd);
  admission_.EndConnection(counted->second);
  connections_.erase(counted);
  close(fd);
  idle_.notify_all();
}

}  // namespace komuctl
