// The lock checker (see LockChecker.h): per-thread records of the locks held,
// the order rules, and the thread's file-system call bracket.
//
// Per thread:
//   held          the locks held, oldest first (a few at a time, more in an
//                 ordered phase)
//   fresh         semaphores created while the thread held locks
//   phaseDepth    nesting of ordered phases; the phase's last write lock or
//                 conversion is (lastRank, lastKey) once phaseHasWrite
//   scopeDepth    nesting of FileSystemCallScope
//   readVnode     nesting of read_vnode callbacks run for this thread
//   leaving       nesting of write_vnode and remove_vnode callbacks
//   writeVnode    nesting of write_vnode callbacks (no lock may be taken)
// Nothing here is shared between threads except the violation handler.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

struct HeldLock {
  sem_id id;
  int32_t rank;
  uintptr_t key;
  LockMode mode;
};

struct ThreadLocks {
  std::vector<HeldLock> held;
  std::vector<sem_id> fresh;
  int phaseDepth = 0;
  bool phaseHasWrite = false;
  int32_t lastRank = 0;
  uintptr_t lastKey = 0;
  int scopeDepth = 0;
  int readVnode = 0;
  int leaving = 0;
  int writeVnode = 0;
};

thread_local ThreadLocks t_locks;

using Handler = std::function<void(const std::string&)>;

struct HandlerState {
  std::mutex mutex;
  std::shared_ptr<Handler> handler;  // guarded by mutex; nullptr: the default
};

HandlerState& Handlers() {
  static HandlerState* state = new HandlerState;  // outlives static destructors
  return *state;
}

#if defined(KOMU_LOCK_CHECKER)
constexpr bool kCheckOrder = true;
#else
constexpr bool kCheckOrder = false;
#endif

void DescribeHeld(const ThreadLocks& t, std::string* text) {
  *text += " (holds";
  if (t.held.empty()) *text += " nothing";
  for (const HeldLock& h : t.held) {
    char one[96];
    snprintf(one, sizeof one, " %s sem %d rank %d key $%llX;", h.mode == LOCK_MODE_WRITE ? "write" : "read",
             static_cast<int>(h.id), static_cast<int>(h.rank), static_cast<unsigned long long>(h.key));
    *text += one;
  }
  *text += ")";
}

HeldLock* FindHeld(ThreadLocks& t, sem_id id) {
  for (auto it = t.held.rbegin(); it != t.held.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

bool IsFresh(const ThreadLocks& t, sem_id id) {
  return std::find(t.fresh.begin(), t.fresh.end(), id) != t.fresh.end();
}

// The phase's write order: the key (address) must rise from write to write,
// whatever the ranks, as in a work tree ordered by address.
bool WriteOrderHolds(ThreadLocks& t, int32_t /*rank*/, uintptr_t key) { return !t.phaseHasWrite || t.lastKey < key; }

void NoteWrite(ThreadLocks& t, int32_t rank, uintptr_t key) {
  if (t.phaseDepth == 0) return;
  t.phaseHasWrite = true;
  t.lastRank = rank;
  t.lastKey = key;
}

}  // namespace

void internal::LockViolation(const char* what, ...) {
  char message[512];
  va_list args;
  va_start(args, what);
  vsnprintf(message, sizeof message, what, args);
  va_end(args);
  std::string what_and_held = message;
  DescribeHeld(t_locks, &what_and_held);
  internal::LogLine("kernel: lock checker: Bug! %s\n", what_and_held.c_str());
  std::string line = "kernel: lock checker: Bug! " + what_and_held;
  std::shared_ptr<Handler> handler;
  {
    HandlerState& state = Handlers();
    std::lock_guard<std::mutex> lock(state.mutex);
    handler = state.handler;
  }
  if (handler) {
    (*handler)(line);
    return;
  }
  fprintf(stderr, "%s\n", line.c_str());
  if (getenv("KOMU_LOCK_VIOLATIONS_CONTINUE")) return;  // triage: see every violation of a run
  abort();
}

void LockCheckBeforeAcquire(sem_id lock, int32_t rank, uintptr_t key, LockMode mode, uint32_t flags) {
  ThreadLocks& t = t_locks;
  if (!kCheckOrder) return;
  if (internal::InUnlockedRead())
    internal::LockViolation("sem %d is locked inside an unlocked-reader section", static_cast<int>(lock));
  if (t.readVnode > 0)
    internal::LockViolation("sem %d is locked inside a read_vnode callback", static_cast<int>(lock));
  if (t.writeVnode > 0)
    internal::LockViolation("sem %d is locked inside a write_vnode callback", static_cast<int>(lock));
  if ((flags & LOCK_FLAG_TRY) != 0) return;
  const bool inPhase = t.phaseDepth > 0;
  if (FindHeld(t, lock) != nullptr && !(inPhase && mode == LOCK_MODE_READ)) {
    internal::LockViolation("sem %d is locked again by the thread that holds it", static_cast<int>(lock));
    return;
  }
  if (IsFresh(t, lock)) return;
  int32_t highest = INT32_MIN;
  for (const HeldLock& h : t.held) highest = std::max(highest, h.rank);
  if (t.held.empty() || rank > highest) return;
  if (inPhase) {
    // Gathering reads come in any order; writes in address order.
    if (mode == LOCK_MODE_WRITE && !WriteOrderHolds(t, rank, key)) {
      internal::LockViolation("sem %d (key $%llX) is write-locked out of address order in an ordered phase (last key $%llX)",
                              static_cast<int>(lock), static_cast<unsigned long long>(key),
                              static_cast<unsigned long long>(t.lastKey));
    }
    return;
  }
  if (rank < highest) {
    internal::LockViolation("sem %d of rank %d is locked while a lock of rank %d is held", static_cast<int>(lock),
                            static_cast<int>(rank), static_cast<int>(highest));
    return;
  }
  internal::LockViolation("sem %d of rank %d is locked while another of that rank is held, outside an ordered phase",
                          static_cast<int>(lock), static_cast<int>(rank));
}

void LockCheckAcquired(sem_id lock, int32_t rank, uintptr_t key, LockMode mode, uint32_t /*flags*/) {
  ThreadLocks& t = t_locks;
  int32_t highest = INT32_MIN;
  for (const HeldLock& h : t.held) highest = std::max(highest, h.rank);
  // A write above every rank held (an index path inside the phase) leaves the
  // phase's address order where it was.
  if (mode == LOCK_MODE_WRITE && (t.held.empty() || rank <= highest)) NoteWrite(t, rank, key);
  t.held.push_back(HeldLock{lock, rank, key, mode});
}

void LockCheckBeforeConvert(sem_id lock) {
  ThreadLocks& t = t_locks;
  HeldLock* held = FindHeld(t, lock);
  if (!kCheckOrder) return;
  if (held == nullptr && SemaphoreFreeUnits(lock) == B_BAD_SEM_ID) return;  // the conversion fails anyway
  if (held == nullptr || held->mode != LOCK_MODE_READ) {
    internal::LockViolation("sem %d is converted to a write lock without being read-locked by the thread",
                            static_cast<int>(lock));
    return;
  }
  int times = 0;
  for (const HeldLock& h : t.held) times += h.id == lock;
  if (times > 1) {
    // Our own second unit would keep the conversion waiting for ever.
    internal::LockViolation("sem %d is converted while the thread read-locks it %d times", static_cast<int>(lock),
                            times);
    return;
  }
  if (IsFresh(t, lock)) return;
  bool others = false;
  for (const HeldLock& h : t.held) others = others || (h.id != lock && h.rank >= held->rank);
  if (!others) return;
  if (t.phaseDepth == 0) {
    internal::LockViolation("sem %d is converted to a write lock while other locks of its rank are held, outside an ordered phase",
                            static_cast<int>(lock));
  } else if (!WriteOrderHolds(t, held->rank, held->key)) {
    internal::LockViolation("sem %d (key $%llX) is converted out of address order in an ordered phase (last key $%llX)",
                            static_cast<int>(lock), static_cast<unsigned long long>(held->key),
                            static_cast<unsigned long long>(t.lastKey));
  }
}

void LockCheckConverted(sem_id lock) {
  ThreadLocks& t = t_locks;
  HeldLock* held = FindHeld(t, lock);
  if (held == nullptr) return;  // reported before the conversion
  held->mode = LOCK_MODE_WRITE;
  NoteWrite(t, held->rank, held->key);
}

void LockCheckReleased(sem_id lock) {
  ThreadLocks& t = t_locks;
  auto it = std::find_if(t.held.rbegin(), t.held.rend(), [lock](const HeldLock& h) { return h.id == lock; });
  if (it == t.held.rend()) {
    if (kCheckOrder)
      internal::LockViolation("sem %d is unlocked by a thread that does not hold it", static_cast<int>(lock));
    return;
  }
  t.held.erase(std::next(it).base());
  if (!t.held.empty()) return;
  t.fresh.clear();
  // Inside a leaving callback the queue waits for the entry to settle.
  if (t.scopeDepth == 0 && t.leaving == 0) internal::RunDeferredVnodeReleases();
}

void BeginOrderedLockPhase() {
  ThreadLocks& t = t_locks;
  if (t.phaseDepth++ == 0) t.phaseHasWrite = false;
}

void EndOrderedLockPhase() {
  ThreadLocks& t = t_locks;
  if (t.phaseDepth == 0) {
    internal::LockViolation("an ordered phase ends that never began");
    return;
  }
  --t.phaseDepth;
}

int HeldLockCount() { return static_cast<int>(t_locks.held.size()); }

bool ThreadHoldsLock(sem_id lock) { return FindHeld(t_locks, lock) != nullptr; }

// ---- Internal hooks -------------------------------------------------------------

void internal::NoteSemaphoreCreated(sem_id id) {
  ThreadLocks& t = t_locks;
  if (!t.held.empty()) t.fresh.push_back(id);
}

bool internal::MustDeferVnodeCallbacks() {
  const ThreadLocks& t = t_locks;
  return !t.held.empty() || t.scopeDepth > 0 || t.leaving > 0;
}

void internal::CheckVnodeCallbackAllowed(const char* callback) {
  if (kCheckOrder && !t_locks.held.empty()) internal::LockViolation("%s would run while the thread holds locks", callback);
}

void internal::EnterLeavingCallback(bool writeBack) {
  t_locks.leaving++;
  if (writeBack) t_locks.writeVnode++;
}

void internal::LeaveLeavingCallback(bool writeBack) {
  t_locks.leaving--;
  if (writeBack) t_locks.writeVnode--;
}

void internal::EnterReadVnode() { t_locks.readVnode++; }
void internal::LeaveReadVnode() { t_locks.readVnode--; }

// ---- Harness ----------------------------------------------------------------------

FileSystemCallScope::FileSystemCallScope() { t_locks.scopeDepth++; }

FileSystemCallScope::~FileSystemCallScope() {
  ThreadLocks& t = t_locks;
  if (--t.scopeDepth > 0) return;
  if (!t.held.empty()) {
    if (kCheckOrder)
      internal::LockViolation("a call into the file system returned holding %d locks",
                              static_cast<int>(t.held.size()));
    return;
  }
  if (t.leaving == 0) internal::RunDeferredVnodeReleases();
}

void SetLockViolationHandler(std::function<void(const std::string& line)> handler) {
  HandlerState& state = Handlers();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.handler = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
}

bool LockCheckerChecksOrder() { return kCheckOrder; }

}  // namespace kernel
