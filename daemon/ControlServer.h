// The daemon's control socket: where the `komu` tools reach the volume
// (protocol: control/ControlProtocol.h).
//
// Start binds the mount's abstract socket and runs one accepting thread; each
// admitted connection is served by a worker thread of its own that reads
// requests, runs each as the peer's SO_PEERCRED identity and writes the
// replies. A peer is admitted when it could use the mount itself: the mount's
// owner, or anyone when the mount has allow_other. At most kMaxConnections
// are served at once; one more is told EAGAIN and closed. Stop (before the
// volume is unmounted) wakes and ends every thread and closes every open
// query.
//
// Workers: a tool makes one connection per run, and on a busy machine a
// thread just made waits milliseconds for its first turn, where a waiting
// one that is woken runs at once. So a worker whose connection ends waits up
// to kSpareWorkerSeconds for the next one, and at most kSpareWorkers wait;
// a connection that finds none waiting gets a new worker.
//
// Thread safety: Start and Stop from the daemon's main thread; the rest runs
// on the server's own threads, which block every signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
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
  static constexpr int kSpareWorkers = 4;
  static constexpr int kSpareWorkerSeconds = 30;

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
  // Serves fd, then further connections handed over while it waits.
  void Work(int fd);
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
  std::condition_variable idle_;     // a connection or a worker ended
  std::condition_variable handedOver_;  // handOver_ got a connection
  std::set<int> connections_;  // guarded by mutex_: the sockets admitted and not closed yet
  std::deque<int> handOver_;   // guarded by mutex_: admitted, for a waiting worker to take
  int waitingWorkers_ = 0;     // guarded by mutex_
  int workers_ = 0;            // guarded by mutex_: worker threads alive
};

}  // namespace komufs
