// Writing the state file of a volume in use without stopping it for longer
// than a fork: every request is held outside the volume at its barrier, the
// process forks, the barrier opens again at once, and the child writes the
// image of the volume it was given (the kernel copies pages on write, so the
// parent's changes from then on are not the child's) and exits. The parent
// reaps the child and reports what it said.
//
//   timer or caller --Pause--> no request inside --fork--> Resume (parent serves on)
//                                                    \--> child: write the dump, _exit
//
// What the child may touch: a fork copies only the forking thread, so any
// lock another thread held at that instant stays held forever in the child.
// The barrier guarantees that no request is inside the volume, so no object
// lock, vnode-layer lock or pool allocation of a request is under way; the
// dump itself reads objects without locks and takes nothing of the pool, its
// buffers come from malloc (which the C library makes safe after fork), and
// its log lines go through a log restarted in the child
// (kernel::RestartLogInForkedChild) into a pipe that the parent reads and
// logs. The child never returns into the daemon's code: it ends with _exit.
//
// Thread safety: RunOnce may be called from any thread that is no request
// (it would wait at the barrier for itself); calls are serialised. Start and
// Stop come from the thread that owns the Checkpointer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/CallBarrier.h"
#include "host/Host.h"

namespace komudaemon {

struct CheckpointReport {
  bool written = false;
  std::chrono::microseconds held{0};     // requests held at the barrier (pause to resume)
  std::chrono::microseconds writing{0};  // fork to the child's end
};

class Checkpointer {
 public:
  // fuseFd and the session loop's channels are closed in the child (-1:
  // none), so that a child outliving a killed daemon does not keep its mount
  // alive.
  Checkpointer(komuhost::Volume* volume, komuhost::CallBarrier* barrier, std::string path, int fuseFd);
  ~Checkpointer();  // stops the timer
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // A checkpoint every `seconds` from a thread of its own, until Stop.
  void Start(unsigned seconds);
  // Stops the timer, waiting for a checkpoint under way.
  void Stop();
  // One checkpoint now. Logs one line either way.
  CheckpointReport RunOnce();

 private:
  void Timer(std::chrono::seconds interval);

  komuhost::Volume* volume_;
  komuhost::CallBarrier* barrier_;
  std::string path_;
  int fuseFd_;
  std::mutex running_;  // one checkpoint at a time
  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread timer_;
};

}  // namespace komudaemon
