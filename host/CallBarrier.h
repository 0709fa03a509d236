// A barrier in front of a volume: every request that reaches the volume
// (a FUSE request, a control request, a step of a live query's stream)
// passes it, and Pause stops new ones and waits until those under way have
// left, so that the volume stands still (for a checkpoint taken by a forked
// copy, say) until Resume. Requests that arrive while paused wait at Enter.
//
//   open --Pause()--> closing --(last request left)--> paused --Resume()--> open
//
// Thread safety: every member may be called from any thread. Pause and
// Resume come in pairs from one controlling thread; a request must not call
// Pause (it would wait for itself). Resume before the session ends: its
// workers finish only once the requests they hold got in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace komuhost {

class CallBarrier {
 public:
  // Waits while paused, then counts the caller in.
  void Enter();
  // Counts the caller out; the last one out wakes a waiting Pause.
  void Leave();
  // Closes the barrier and waits until no request is inside.
  void Pause();
  // Opens it again and lets the waiting requests in.
  void Resume();

  // Enter for the length of a scope.
  class Pass {
   public:
    explicit Pass(CallBarrier* barrier) : barrier_(barrier) {
      if (barrier_ != nullptr) barrier_->Enter();
    }
    ~Pass() {
      if (barrier_ != nullptr) barrier_->Leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    CallBarrier* barrier_;
  };

 private:
  // Enter and Leave touch only the two atomics while the barrier is open,
  // so that requests on many threads do not queue for one mutex. Both are
  // sequentially consistent: an Enter that counted itself in before a
  // Pause closed is seen by the Pause, and one that counts itself in after
  // sees the close and steps back out.
  std::atomic<int> inside_{0};       // requests inside (and ones stepping back out)
  std::atomic<bool> closed_{false};  // written under mutex_
  std::mutex mutex_;
  std::condition_variable changed_;  // a request left, or the barrier opened
};

}  // namespace komuhost
