// Shared internals of the kernel stand-in; never included outside kernel/.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>

#include "kernel/KernelTypes.h"

namespace kernel::internal {

// The real (steady clock) time at which `kernelMicros` of kernel time from now
// will have passed, at the current clock speed. Waits computed this way do not
// follow a later change of speed; tests set the speed before they start.
std::chrono::steady_clock::time_point RealDeadlineAfter(bigtime_t kernelMicros);

// Formats and stores one log line (printf-style), without the va_list dance
// for internal callers.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Counts one call towards a "the k-th call from now fails" fault (countdown 0:
// off); true for the call that is to fail.
inline bool FaultDue(std::atomic<int>& countdown) {
  int left = countdown.load();
  while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

// ---- File calls (FileCalls.cpp, ReplacementFiles.cpp) --------------------------
// Counts a descriptor that kernel::close will release (OpenFileCount).
void CountOpenedFile();
// Called by kernel::close before it closes fd: when fd came from
// open_replacement, removes its new file unless it was committed and lets go
// of what open_replacement kept for it. Any other fd: nothing.
void ReleaseReplacement(int fd);

// ---- Lock checker hooks (LockChecker.cpp) ----------------------------------------
// Prints the "Bug!" line of a violation (printf-style) and calls the handler.
void LockViolation(const char* what, ...) __attribute__((format(printf, 1, 2)));
// create_sem tells the checker; a semaphore made while the thread holds locks is fresh.
void NoteSemaphoreCreated(sem_id id);
// Whether put_vnode must queue the callbacks it owes instead of running them.
bool MustDeferVnodeCallbacks();
// Reports a violation when the thread holds locks; before write_vnode and remove_vnode.
void CheckVnodeCallbackAllowed(const char* callback);
// Brackets a read_vnode callback, inside which no lock may be taken.
void EnterReadVnode();
void LeaveReadVnode();
// Brackets a write_vnode (writeBack) or remove_vnode callback. Inside either,
// put_vnode queues what it owes: the callbacks run once the entry that is
// leaving has settled, because threads that meet it wait for it and may hold
// any lock. Inside write_vnode no lock may be taken, for the same reason.
void EnterLeavingCallback(bool writeBack);
void LeaveLeavingCallback(bool writeBack);
// Whether the thread is inside an unlocked-reader section (UnlockedReaders.cpp).
bool InUnlockedRead();

// ---- Deferred vnode release (Vnodes.cpp) ---------------------------------------------
// Runs the callbacks put_vnode queued on this thread, in order, including
// those queued while they run. Nothing when already running on this thread.
void RunDeferredVnodeReleases();

}  // namespace kernel::internal
