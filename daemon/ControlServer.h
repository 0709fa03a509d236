// The daemon's control socket: where the `komu` tools reach the volume
// (protocol: control/ControlProtocol.h).
//
// Start binds the mount's abstract socket and runs one accepting thread; each
// admitted connection gets a thread of its own that reads requests, runs
// each as the peer's SO_PEERCRED identity and writes the replies. A peer is
// admitted when it could use the mount itself: the mount's owner, or anyone
// when the mount has allow_other. At most kMaxConnections are served at once;
// one more is told EAGAIN and closed. Stop (before the volume is unmounted)
// wakes and ends every thread and closes every open query.
//
// Thread safety: Start and Stop from the daemon's main thread; the rest runs
// on the server's own threads, which block every signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "control/ControlRequests.h"

namespace komufs {

struct Session;

class ControlServer {
 public:
  static constexpr int kMaxConnections = 32;

  explicit ControlServer(Session& session);
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Finds the mount in the mount table and listens. false with *error when
  // the mount is not found or the socket cannot be bound (the daemon then
  // serves the mount without tools).
  bool Start(std::string* error);
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Admits(uid_t uid) const;
  bool stopping() const { return stopping_.load(); }

  Session& session_;
  komuctl::MountView mount_;
  uid_t owner_ = 0;
  bool allowOther_ = false;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> connections_;  // guarded by mutex_: the sockets being served
};

}  // namespace komufs
