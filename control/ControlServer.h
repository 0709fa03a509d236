// The daemon's control socket: where the `komu` tools reach the volume
// (protocol: ControlProtocol.h).
//
// Start binds a listening socket under a fresh random abstract name
// (SocketAddress.h), which the daemon tells through its socket-name ioctl
// (Discovery.h), and runs one accepting thread; each admitted connection is
// served by a worker thread of its own that reads requests, runs each as the
// peer's SO_PEERCRED identity and writes the replies. Stop (before the
// volume is unmounted) wakes and ends every thread and closes every open
// query.
//
// Admission, in this order:
//   1. a connection over the total or its user's share (Admission.h) is
//      told EAGAIN ("too many connections of user N") at once and closed;
//   2. a peer who could not use the mount itself (not its owner, and the
//      mount has no allow_other) is told EACCES after its first request;
//   3. a live query over its user's share is told EAGAIN ("too many live
//      queries of user N") and its connection closed.
// A request frame must arrive whole within requestMilliseconds of its first
// byte, and a connection silent that long between requests is closed: a
// peer that stalls or trickles holds its slot no longer than that.
//
// Workers: a tool makes one connection per run, and on a busy machine a
// thread just made waits milliseconds for its first turn, where a waiting
// one that is woken runs at once. So a worker whose connection ends waits up
// to kSpareWorkerSeconds for the next one, and at most kSpareWorkers wait;
// a connection that finds none waiting gets a new worker.
//
// Thread safety: Start and Stop from one thread (the daemon's main thread);
// the rest runs on the server's own threads, which block every signal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "control/Admission.h"
#include "control/ControlRequests.h"

namespace komuctl {

struct ServerSettings {
  // How long a request frame may take from its first byte to its last, and
  // how long a connection may stay silent between requests.
  int requestMilliseconds = kIdleSeconds * 1000;
  AdmissionLimits limits;
  // Where Start looks up the mount's owner and allow_other.
  std::string mountTable = "/proc/self/mountinfo";
};

class ControlServer {
 public:
  static constexpr int kSpareWorkers = 4;
  static constexpr int kSpareWorkerSeconds = 30;

  // mount: its volume, true path and mount point (Start fills in the owner).
  explicit ControlServer(const MountView& mount, ServerSettings settings = ServerSettings());
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Finds the mount in the mount table and listens. false with *error when
  // the mount is not found or no socket can be bound (the daemon then
  // serves the mount without tools).
  bool Start(std::string* error);
  void Stop();
  // The abstract name listened on (without its leading NUL), after Start.
  const std::string& socketName() const { return socketName_; }

 private:
  void AcceptLoop();
  // Serves fd, then further connections handed over while it waits.
  void Work(int fd);
  void Serve(int fd);
  bool Admits(uid_t uid) const;
  bool stopping() const { return stopping_.load(); }

  MountView mount_;
  const ServerSettings settings_;
  bool allowOther_ = false;
  std::string socketName_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable idle_;        // a connection or a worker ended
  std::condition_variable handedOver_;  // handOver_ got a connection
  Admission admission_;                 // guarded by mutex_
  std::map<int, uid_t> connections_;    // guarded by mutex_: the sockets admitted and not closed yet, with their users
  std::deque<int> handOver_;            // guarded by mutex_: admitted, for a waiting worker to take
  int waitingWorkers_ = 0;              // guarded by mutex_
  int workers_ = 0;                     // guarded by mutex_: worker threads alive
};

}  // namespace komuctl
