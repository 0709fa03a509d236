// Counting semaphores with strictly first-come, first-served waiters.
//
// A request is granted at once only when nobody is queued and enough units
// are free; otherwise it queues. Releasing units grants from the head of the
// queue for as long as the head's request fits, so a writer waiting for 1000
// units is never overtaken by readers that came after it. A waiter that times
// out leaves the queue and lets the requests behind it be granted if they fit.
// A request with B_AHEAD_OF_WAITERS only needs the units to be free, and
// queues behind the flagged waiters but ahead of all others (the queue holds
// the flagged waiters first, then the rest, each part in order of arrival).
//
// Each slot of the table holds one semaphore for good; its state is one
// 64-bit word, so that a request nobody contends for costs one atomic
// compare-and-swap and no lock:
//
//   bits  | field       | changed
//   ------|-------------|-------------------------------------------------
//    0-31 | free units  | by a compare-and-swap while the waiter count is 0
//         |             | and the slot is live; otherwise under the mutex
//   32-52 | waiters     | under the mutex: threads queued or about to queue
//      53 | free slot   | under the mutex (deleted, or never created)
//   54-63 | generation  | under the mutex, when the slot is freed
//
// A waiter count above zero sends every request to the mutex, which keeps
// the order. A queued waiter spins a little on its grant before it sleeps:
// most locks are held for microseconds, and a grant handed to a sleeping
// thread leaves the lock unused for the length of a wake-up.
//
// Ids: the low kSlotBits bits are a slot of the table, the bits above them
// the slot's generation (1 to kMaxGeneration, then 1 again). Deleting a
// semaphore frees its slot and advances the generation, so the old id names
// nothing: every operation compares the id's generation with the word's, and
// a compare-and-swap made with a stale id fails because the word changed.
// Freed slots wait in a queue and are used again, oldest first, only once
// more than kSlotsKeptFree are waiting: the same slot then comes back at
// most once every kSlotsKeptFree deletions, and an old id could only match
// again after kSlotsKeptFree * kMaxGeneration deletions. Ids stay positive
// and never 0. Slots live in chunks that are allocated once and never freed,
// so finding a slot from an id takes no lock.
//
// Every object a file system call activates (a create, an open) makes a
// semaphore and deletes it again, so the freed slots are kept in several
// lists, each behind a mutex of its own: a thread takes slots from, and
// gives them back to, the list its first create chose (round robin), and
// threads on different lists do not wait for each other. The rule above
// holds per list (a list hands a slot out again only once more than
// kSlotsKeptFree are waiting in it), so a slot still comes back at most
// once every kSlotsKeptFree deletions. Slots never handed out are counted
// out by one atomic counter; only when all are out does a create take from
// other threads' lists.
//
// Lock order: a free list's mutex, then one slot's mutex; a slot's mutex is
// never held while a free list's mutex is taken, nor two list mutexes at once.
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

constexpr int kSlotBits = 21;                          // up to 2M semaphores at once
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kMaxGeneration = (1u << (31 - kSlotBits)) - 1;  // 1023: ids stay below 2^31
constexpr size_t kSlotsKeptFree = 4096;
constexpr int kChunkBits = 12;                         // 4096 slots per chunk
constexpr uint32_t kChunkCount = 1u << (kSlotBits - kChunkBits);

// The word's fields (table above).
constexpr uint64_t kUnitsMask = 0xffffffffull;
constexpr int kWaiterShift = 32;
constexpr uint64_t kOneWaiter = 1ull << kWaiterShift;
constexpr uint64_t kWaitersMask = ((1ull << 21) - 1) << kWaiterShift;
constexpr uint64_t kFreeSlot = 1ull << 53;
constexpr int kGenerationShift = 54;

uint64_t UnitsOf(uint64_t word) { return word & kUnitsMask; }
uint32_t GenerationOf(uint64_t word) { return static_cast<uint32_t>(word >> kGenerationShift); }
uint64_t WordOf(uint32_t generation, bool free, uint64_t units) {
  return (static_cast<uint64_t>(generation) << kGenerationShift) | (free ? kFreeSlot : 0) | units;
}

// About a microsecond or two of spinning on a grant before sleeping.
constexpr int kGrantSpins = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct Waiter {
  int32_t units;
  bool ahead = false;             // B_AHEAD_OF_WAITERS
  Waiter* next = nullptr;         // guarded by the slot's mutex: the queue
  Waiter* previous = nullptr;     // guarded by the slot's mutex
  std::atomic<bool> done{false};  // set under the slot's mutex
  bool sleeping = false;          // guarded by the slot's mutex
  status_t result = B_OK;         // guarded by the slot's mutex; read once done
  std::condition_variable wakeUp;
};

struct Slot {
  std::atomic<uint64_t> word{WordOf(1, true, 0)};
  std::mutex mutex;
  Waiter* head = nullptr;     // guarded by mutex; served first
  Waiter* tail = nullptr;     // guarded by mutex
  int32_t queued = 0;         // guarded by mutex: waiters in the list
  team_id owner = -1;         // guarded by mutex

  void Append_locked(Waiter* waiter) {
    waiter->previous = tail;
    waiter->next = nullptr;
    (tail ? tail->next : head) = waiter;
    tail = waiter;
    queued++;
  }
  // Behind the flagged waiters, ahead of every other one.
  void InsertAhead_locked(Waiter* waiter) {
    Waiter* after = nullptr;
    for (Waiter* w = head; w != nullptr && w->ahead; w = w->next) after = w;
    waiter->previous = after;
    waiter->next = after ? after->next : head;
    (waiter->next ? waiter->next->previous : tail) = waiter;
    (after ? after->next : head) = waiter;
    queued++;
  }
  void Unlink_locked(Waiter* waiter) {
    (waiter->previous ? waiter->previous->next : head) = waiter->next;
    (waiter->next ? waiter->next->previous : tail) = waiter->previous;
    queued--;
  }
};

constexpr int kFreeLists = 16;

struct alignas(64) FreeList {
  std::mutex mutex;
  std::deque<uint32_t> slots;  // guarded by mutex; oldest first
};

struct SemaphoreTable {
  std::atomic<Slot*> chunks[kChunkCount] = {};  // set once each (compare-and-swap), read without a lock
  std::atomic<uint32_t> slotsUsed{0};           // slots ever handed out
  FreeList freeLists[kFreeLists];
  std::atomic<size_t> live{0};
  std::atomic<uint32_t> nextList{0};            // round robin of the threads' lists
  std::atomic<status_t> failNextCreate{B_OK};
  std::atomic<int> createFailCountdown{0};  // FailSemaphoreCreation
  std::atomic<status_t> failNextSetOwner{B_OK};
};

SemaphoreTable& Table() {
  static SemaphoreTable* table = new SemaphoreTable;  // outlives static destructors
  return *table;
}

// The free list of the calling thread.
FreeList& ListOfThread(SemaphoreTable& table) {
  thread_local int list = -1;
  if (list < 0) list = static_cast<int>(table.nextList.fetch_add(1, std::memory_order_relaxed) % kFreeLists);
  return table.freeLists[list];
}

// A slot never handed out, its chunk allocated; false when all are out.
bool TakeFreshSlot(SemaphoreTable& table, uint32_t* index) {
  uint32_t used = table.slotsUsed.load(std::memory_order_relaxed);
  do {
    if (used > kSlotMask) return false;
  } while (!table.slotsUsed.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
  *index = used;
  std::atomic<Slot*>& chunk = table.chunks[used >> kChunkBits];
  if (chunk.load(std::memory_order_acquire) == nullptr) {
    Slot* made = new Slot[1u << kChunkBits];  // kept for good
    Slot* expected = nullptr;
    if (!chunk.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) delete[] made;
  }
  return true;
}

// The oldest slot of a list, when it holds more than `keep`.
bool TakeFromList(FreeList& list, size_t keep, uint32_t* index) {
  std::lock_guard<std::mutex> lock(list.mutex);
  if (list.slots.size() <= keep) return false;
  *index = list.slots.front();
  list.slots.pop_front();
  return true;
}

// A slot for a new semaphore: from the thread's list once it keeps enough,
// else a fresh one, else from any list. False when none is left.
bool ChooseSlot(SemaphoreTable& table, uint32_t* index) {
  if (TakeFromList(ListOfThread(table), kSlotsKeptFree, index)) return true;
  if (TakeFreshSlot(table, index)) return true;
  for (FreeList& list : table.freeLists) {
    if (TakeFromList(list, 0, index)) return true;
  }
  return false;
}

// The slot an id names (live or not), or nullptr for a slot never handed out.
// The caller compares the id's generation with the slot's word.
Slot* SlotOf(sem_id id) {
  if (id <= 0)
    return nullptr;
  uint32_t index = static_cast<uint32_t>(id) & kSlotMask;
  Slot* chunk = Table().chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? &chunk[index & ((1u << kChunkBits) - 1)] : nullptr;
}

uint32_t GenerationOfId(sem_id id) { return static_cast<uint32_t>(id) >> kSlotBits; }

// Whether word belongs to the live semaphore id names.
bool Names(uint64_t word, sem_id id) {
  return (word & kFreeSlot) == 0 && GenerationOf(word) == GenerationOfId(id);
}

// Grants queued requests from the head while they fit. Each grant takes the
// units and the waiter's count out of the word.
void GrantWaiters_locked(Slot& slot) {
  while (Waiter* head = slot.head) {
    uint64_t word = slot.word.load(std::memory_order_relaxed);
    if (UnitsOf(word) < static_cast<uint64_t>(head->units))
      return;
    slot.Unlink_locked(head);
    slot.word.fetch_sub(static_cast<uint64_t>(head->units) + kOneWaiter, std::memory_order_acq_rel);
    head->result = B_OK;
    bool sleeping = head->sleeping;
    head->done.store(true, std::memory_order_release);
    // A waiter that is not asleep may be gone as soon as done is set; one that
    // sleeps cannot leave its wait before this mutex is given back.
    if (sleeping)
      head->wakeUp.notify_one();
  }
}

status_t TakeFault(std::atomic<status_t>& fault) { return fault.exchange(B_OK); }

// The uncontended request: units taken with one compare-and-swap, or the
// reason it cannot be done without the mutex.
enum class FastResult { kGranted, kBadId, kMustQueue };
FastResult TryFast(Slot& slot, sem_id id, int32_t units) {
  uint64_t word = slot.word.load(std::memory_order_relaxed);
  for (;;) {
    if (!Names(word, id))
      return FastResult::kBadId;
    if ((word & kWaitersMask) != 0 || UnitsOf(word) < static_cast<uint64_t>(units))
      return FastResult::kMustQueue;
    if (slot.word.compare_exchange_weak(word, word - static_cast<uint64_t>(units),
                                        std::memory_order_acquire, std::memory_order_relaxed))
      return FastResult::kGranted;
  }
}

}  // namespace

sem_id create_sem(int32_t count, const char* name) {
  SemaphoreTable& table = Table();
  if (status_t fault = TakeFault(table.failNextCreate); fault != B_OK)
    return fault;
  if (internal::FaultDue(table.createFailCountdown))
    return B_NO_MORE_SEMS;
  if (count < 0)
    return B_BAD_VALUE;
  sem_id id;
  {
    uint32_t index;
    if (!ChooseSlot(table, &index)) return B_NO_MORE_SEMS;
    Slot& slot = table.chunks[index >> kChunkBits].load(std::memory_order_acquire)[index & ((1u << kChunkBits) - 1)];
    std::lock_guard<std::mutex> slotLock(slot.mutex);
    uint32_t generation = GenerationOf(slot.word.load(std::memory_order_relaxed));
    slot.owner = -1;
    (void)name;  // not kept: nothing reads a name back
    slot.word.store(WordOf(generation, false, static_cast<uint64_t>(count)), std::memory_order_release);
    table.live.fetch_add(1, std::memory_order_relaxed);
    id = static_cast<sem_id>((generation << kSlotBits) | index);
  }
  internal::NoteSemaphoreCreated(id);
  return id;
}

status_t delete_sem(sem_id id) {
  SemaphoreTable& table = Table();
  Slot* slot = SlotOf(id);
  if (!slot)
    return B_BAD_SEM_ID;
  {
    std::lock_guard<std::mutex> slotLock(slot->mutex);
    uint64_t word = slot->word.load(std::memory_order_relaxed);
    if (!Names(word, id))
      return B_BAD_SEM_ID;
    uint32_t generation = GenerationOf(word);
    generation = generation == kMaxGeneration ? 1 : generation + 1;
    slot->word.store(WordOf(generation, true, 0), std::memory_order_release);
    while (Waiter* waiter = slot->head) {
      slot->Unlink_locked(waiter);
      waiter->result = B_BAD_SEM_ID;
      bool sleeping = waiter->sleeping;
      waiter->done.store(true, std::memory_order_release);
      if (sleeping)
        waiter->wakeUp.notify_one();
    }
  }
  // Only the deleter holds the slot now: its word says free, and no create
  // takes it before it is in a list.
  {
    FreeList& list = ListOfThread(table);
    std::lock_guard<std::mutex> lock(list.mutex);
    list.slots.push_back(static_cast<uint32_t>(id) & kSlotMask);
  }
  table.live.fetch_sub(1, std::memory_order_relaxed);
  return B_OK;
}

status_t set_sem_owner(sem_id id, team_id team) {
  if (status_t fault = TakeFault(Table().failNextSetOwner); fault != B_OK)
    return fault;
  Slot* slot = SlotOf(id);
  if (!slot)
    return B_BAD_SEM_ID;
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!Names(slot->word.load(std::memory_order_relaxed), id))
    return B_BAD_SEM_ID;
  if (team < 0)
    return B_BAD_VALUE;
  slot->owner = team;
  return B_OK;
}

// B_CAN_INTERRUPT is accepted; nothing interrupts a wait here. Without
// B_RELATIVE_TIMEOUT the wait has no time limit. With it, a timeout of 0 or
// less means "only if the units are free now" and answers B_TIMED_OUT
// otherwise, like any other timeout that ran out, so callers that retry on
// B_TIMED_OUT need no extra case.
status_t acquire_sem_etc(sem_id id, int32_t units, uint32_t flags, bigtime_t timeout) {
  if (units <= 0)
    return B_BAD_VALUE;
  Slot* slot = SlotOf(id);
  if (!slot)
    return B_BAD_SEM_ID;
  switch (TryFast(*slot, id, units)) {
    case FastResult::kGranted: return B_OK;
    case FastResult::kBadId: return B_BAD_SEM_ID;
    case FastResult::kMustQueue: break;
  }
  bool timed = (flags & B_RELATIVE_TIMEOUT) != 0;
  const bool ahead = (flags & B_AHEAD_OF_WAITERS) != 0;
  // A try that finds the units taken or a queue answers at once: taking the
  // mutex would only count it as a waiter for a moment, which sends every
  // other request of the semaphore to the mutex too, and many threads
  // trying a busy lock in turn then queue on the mutex behind each other.
  if (timed && timeout <= 0 && !ahead)
    return B_TIMED_OUT;

  Waiter waiter;
  waiter.units = units;
  waiter.ahead = ahead;
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    uint64_t word = slot->word.load(std::memory_order_relaxed);
    if (!Names(word, id))
      return B_BAD_SEM_ID;
    // Counted before looking again: from here on no request takes units
    // without the mutex, so what is seen now stays true until we queue.
    word = slot->word.fetch_add(kOneWaiter, std::memory_order_acq_rel) + kOneWaiter;
    // Flagged waiters are all at the head: a flagged request finds nobody it
    // must let go first when the head is unflagged.
    const bool first = !slot->head || (ahead && !slot->head->ahead);
    if (first && UnitsOf(word) >= static_cast<uint64_t>(units)) {
      slot->word.fetch_sub(static_cast<uint64_t>(units) + kOneWaiter, std::memory_order_acq_rel);
      return B_OK;
    }
    if (timed && timeout <= 0) {
      slot->word.fetch_sub(kOneWaiter, std::memory_order_acq_rel);
      return B_TIMED_OUT;
    }
    if (ahead)
      slot->InsertAhead_locked(&waiter);
    else
      slot->Append_locked(&waiter);
  }

  for (int spin = 0; spin < kGrantSpins; spin++) {
    if (waiter.done.load(std::memory_order_acquire))
      break;
    CpuRelax();
  }
  std::unique_lock<std::mutex> lock(slot->mutex);
  if (waiter.done.load(std::memory_order_relaxed))
    return waiter.result;
  // The deadline is computed only now that the thread has to sleep.
  auto deadline = timed ? internal::RealDeadlineAfter(timeout)
                        : std::chrono::steady_clock::time_point::max();
  waiter.sleeping = true;
  while (!waiter.done.load(std::memory_order_relaxed)) {
    if (!timed) {
      waiter.wakeUp.wait(lock);
    } else if (waiter.wakeUp.wait_until(lock, deadline) == std::cv_status::timeout &&
               !waiter.done.load(std::memory_order_relaxed)) {
      slot->Unlink_locked(&waiter);
      slot->word.fetch_sub(kOneWaiter, std::memory_order_acq_rel);
      GrantWaiters_locked(*slot);  // those behind us may fit now
      return B_TIMED_OUT;
    }
  }
  return waiter.result;
}

status_t acquire_sem(sem_id id) { return acquire_sem_etc(id, 1, 0, 0); }

status_t release_sem_etc(sem_id id, int32_t units, uint32_t) {
  if (units <= 0)
    return B_BAD_VALUE;
  Slot* slot = SlotOf(id);
  if (!slot)
    return B_BAD_SEM_ID;
  uint64_t word = slot->word.load(std::memory_order_relaxed);
  for (;;) {
    if (!Names(word, id))
      return B_BAD_SEM_ID;
    if ((word & kWaitersMask) != 0 || UnitsOf(word) + static_cast<uint64_t>(units) > INT32_MAX)
      break;  // waiters to grant, or an overflow to report: under the mutex
    if (slot->word.compare_exchange_weak(word, word + static_cast<uint64_t>(units),
                                         std::memory_order_release, std::memory_order_relaxed))
      return B_OK;
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  word = slot->word.load(std::memory_order_relaxed);
  if (!Names(word, id))
    return B_BAD_SEM_ID;
  if (UnitsOf(word) + static_cast<uint64_t>(units) > INT32_MAX) {
    internal::LogLine("kernel: release_sem_etc(%d, %d): Bug! count would overflow\n",
                      static_cast<int>(id), static_cast<int>(units));
    return B_BAD_VALUE;
  }
  // Units are added with the mutex held; a concurrent uncontended release
  // (possible while no one waits) adds with its compare-and-swap.
  slot->word.fetch_add(static_cast<uint64_t>(units), std::memory_order_acq_rel);
  GrantWaiters_locked(*slot);
  return B_OK;
}

status_t release_sem(sem_id id) { return release_sem_etc(id, 1, 0); }

// ---- Harness ------------------------------------------------------------------

void FailNextCreateSem(status_t status) { Table().failNextCreate.store(status); }
void FailNextSetSemOwner(status_t status) { Table().failNextSetOwner.store(status); }
void FailSemaphoreCreation(int k) { Table().createFailCountdown.store(k > 0 ? k : 0); }
bool SemaphoreFaultPending() { return Table().createFailCountdown.load() > 0; }

int LiveSemaphoreCount() { return static_cast<int>(Table().live.load()); }

int SemaphoreSlotCount() { return static_cast<int>(Table().slotsUsed.load()); }

int32_t SemaphoreFreeUnits(sem_id id) {
  Slot* slot = SlotOf(id);
  if (!slot)
    return B_BAD_SEM_ID;
  uint64_t word = slot->word.load(std::memory_order_acquire);
  return Names(word, id) ? static_cast<int32_t>(UnitsOf(word)) : B_BAD_SEM_ID;
}

int SemaphoreWaiterCount(sem_id id) {
  Slot* slot = SlotOf(id);
  if (!slot)
    return B_BAD_SEM_ID;
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!Names(slot->word.load(std::memory_order_relaxed), id))
    return B_BAD_SEM_ID;
  return static_cast<int>(slot->queued);
}

team_id SemaphoreOwner(sem_id id) {
  Slot* slot = SlotOf(id);
  if (!slot)
    return B_BAD_SEM_ID;
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!Names(slot->word.load(std::memory_order_relaxed), id))
    return B_BAD_SEM_ID;
  return slot->owner;
}

}  // namespace kernel
