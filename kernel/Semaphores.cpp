// Counting semaphores with strictly first-come, first-served waiters.
//
// Each semaphore has its own mutex, its free units and a queue of waiters.
// A request is granted at once only when nobody is queued and enough units
// are free; otherwise it queues. Releasing units grants from the head of the
// queue for as long as the head's request fits, so a writer waiting for 1000
// units is never overtaken by readers that came after it. A waiter that times
// out leaves the queue and lets the requests behind it be granted if they fit.
//
// Ids: the low kSlotBits bits are a slot of the table, the bits above them
// the slot's generation (1 to kMaxGeneration, then 1 again). Deleting a
// semaphore frees its slot and advances the generation, so the old id names
// nothing. Freed slots wait in a queue and are used again, oldest first,
// only once more than kSlotsKeptFree are waiting: the same slot then comes
// back at most once every kSlotsKeptFree deletions, and an old id could only
// match again after kSlotsKeptFree * kMaxGeneration deletions. Ids stay
// positive and never 0.
//
// Lock order: the table mutex, then one semaphore's mutex; a semaphore's
// mutex is never held while the table mutex is taken.
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

struct Waiter {
  int32_t units;
  bool done = false;           // guarded by the semaphore's mutex
  status_t result = B_OK;      // guarded by the semaphore's mutex
  std::condition_variable wakeUp;
};

struct Semaphore {
  std::mutex mutex;
  int64_t freeUnits;           // guarded by mutex
  bool deleted = false;        // guarded by mutex
  std::deque<Waiter*> queue;   // guarded by mutex; head is served first
  team_id owner = -1;          // guarded by mutex
  std::string name;            // constant
};

constexpr int kSlotBits = 21;                          // up to 2M semaphores at once
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kMaxGeneration = (1u << (31 - kSlotBits)) - 1;  // 1023: ids stay below 2^31
constexpr size_t kSlotsKeptFree = 4096;

struct Slot {
  std::shared_ptr<Semaphore> sem;  // nullptr while free
  uint32_t generation = 1;
};

struct SemaphoreTable {
  std::mutex mutex;
  std::vector<Slot> slots;         // guarded by mutex
  std::deque<uint32_t> freeSlots;  // guarded by mutex; oldest first
  size_t live = 0;                 // guarded by mutex
  std::atomic<status_t> failNextCreate{B_OK};
  std::atomic<int> createFailCountdown{0};  // FailSemaphoreCreation
  std::atomic<status_t> failNextSetOwner{B_OK};
};

SemaphoreTable& Table() {
  static SemaphoreTable* table = new SemaphoreTable;  // outlives static destructors
  return *table;
}

sem_id IdOf(uint32_t slot, uint32_t generation) {
  return static_cast<sem_id>((generation << kSlotBits) | slot);
}

// The slot an id names, or nullptr when the id is stale or never existed.
Slot* SlotOf_locked(SemaphoreTable& table, sem_id id) {
  if (id <= 0)
    return nullptr;
  uint32_t value = static_cast<uint32_t>(id);
  uint32_t index = value & kSlotMask;
  if (index >= table.slots.size())
    return nullptr;
  Slot& slot = table.slots[index];
  return slot.sem && slot.generation == (value >> kSlotBits) ? &slot : nullptr;
}

std::shared_ptr<Semaphore> Find(sem_id id) {
  SemaphoreTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  Slot* slot = SlotOf_locked(table, id);
  return slot ? slot->sem : nullptr;
}

// Grants queued requests from the head while they fit.
void GrantWaiters_locked(Semaphore& sem) {
  while (!sem.queue.empty() && sem.queue.front()->units <= sem.freeUnits) {
    Waiter* head = sem.queue.front();
    sem.queue.pop_front();
    sem.freeUnits -= head->units;
    head->done = true;
    head->result = B_OK;
    head->wakeUp.notify_one();  // under the mutex: the waiter cannot be gone yet
  }
}

status_t TakeFault(std::atomic<status_t>& fault) { return fault.exchange(B_OK); }

}  // namespace

sem_id create_sem(int32_t count, const char* name) {
  SemaphoreTable& table = Table();
  if (status_t fault = TakeFault(table.failNextCreate); fault != B_OK)
    return fault;
  if (internal::FaultDue(table.createFailCountdown))
    return B_NO_MORE_SEMS;
  if (count < 0)
    return B_BAD_VALUE;
  auto sem = std::make_shared<Semaphore>();
  sem->freeUnits = count;
  sem->name = name ? name : "";
  sem_id id;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    uint32_t index;
    if (table.freeSlots.size() > kSlotsKeptFree) {
      index = table.freeSlots.front();
      table.freeSlots.pop_front();
    } else if (table.slots.size() <= kSlotMask) {
      index = static_cast<uint32_t>(table.slots.size());
      table.slots.emplace_back();
    } else if (!table.freeSlots.empty()) {
      index = table.freeSlots.front();
      table.freeSlots.pop_front();
    } else {
      return B_NO_MORE_SEMS;
    }
    Slot& slot = table.slots[index];
    slot.sem = std::move(sem);
    table.live++;
    id = IdOf(index, slot.generation);
  }
  internal::NoteSemaphoreCreated(id);
  return id;
}

status_t delete_sem(sem_id id) {
  std::shared_ptr<Semaphore> sem;
  {
    SemaphoreTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    Slot* slot = SlotOf_locked(table, id);
    if (!slot)
      return B_BAD_SEM_ID;
    sem = std::move(slot->sem);
    slot->sem = nullptr;
    slot->generation = slot->generation == kMaxGeneration ? 1 : slot->generation + 1;
    table.freeSlots.push_back(static_cast<uint32_t>(id) & kSlotMask);
    table.live--;
  }
  std::lock_guard<std::mutex> lock(sem->mutex);
  sem->deleted = true;
  for (Waiter* waiter : sem->queue) {
    waiter->done = true;
    waiter->result = B_BAD_SEM_ID;
    waiter->wakeUp.notify_one();
  }
  sem->queue.clear();
  return B_OK;
}

status_t set_sem_owner(sem_id id, team_id team) {
  if (status_t fault = TakeFault(Table().failNextSetOwner); fault != B_OK)
    return fault;
  std::shared_ptr<Semaphore> sem = Find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  if (team < 0)
    return B_BAD_VALUE;
  std::lock_guard<std::mutex> lock(sem->mutex);
  sem->owner = team;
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
  std::shared_ptr<Semaphore> sem = Find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  bool timed = (flags & B_RELATIVE_TIMEOUT) != 0;
  // Computed before the mutex is taken: the clock has its own lock.
  auto deadline = timed ? internal::RealDeadlineAfter(timeout)
                        : std::chrono::steady_clock::time_point::max();

  std::unique_lock<std::mutex> lock(sem->mutex);
  if (sem->deleted)
    return B_BAD_SEM_ID;
  if (sem->queue.empty() && sem->freeUnits >= units) {
    sem->freeUnits -= units;
    return B_OK;
  }
  if (timed && timeout <= 0)
    return B_TIMED_OUT;

  Waiter waiter;
  waiter.units = units;
  sem->queue.push_back(&waiter);
  while (!waiter.done) {
    if (!timed) {
      waiter.wakeUp.wait(lock);
    } else if (waiter.wakeUp.wait_until(lock, deadline) == std::cv_status::timeout &&
               !waiter.done) {
      for (auto it = sem->queue.begin(); it != sem->queue.end(); ++it) {
        if (*it == &waiter) {
          sem->queue.erase(it);
          break;
        }
      }
      GrantWaiters_locked(*sem);  // those behind us may fit now
      return B_TIMED_OUT;
    }
  }
  return waiter.result;
}

status_t acquire_sem(sem_id id) { return acquire_sem_etc(id, 1, 0, 0); }

status_t release_sem_etc(sem_id id, int32_t units, uint32_t) {
  if (units <= 0)
    return B_BAD_VALUE;
  std::shared_ptr<Semaphore> sem = Find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  std::lock_guard<std::mutex> lock(sem->mutex);
  if (sem->deleted)
    return B_BAD_SEM_ID;
  if (sem->freeUnits + units > INT32_MAX) {
    internal::LogLine("kernel: release_sem_etc(%d, %d): Bug! count would overflow\n",
                      static_cast<int>(id), static_cast<int>(units));
    return B_BAD_VALUE;
  }
  sem->freeUnits += units;
  GrantWaiters_locked(*sem);
  return B_OK;
}

status_t release_sem(sem_id id) { return release_sem_etc(id, 1, 0); }

// ---- Harness ------------------------------------------------------------------

void FailNextCreateSem(status_t status) { Table().failNextCreate.store(status); }
void FailNextSetSemOwner(status_t status) { Table().failNextSetOwner.store(status); }
void FailSemaphoreCreation(int k) { Table().createFailCountdown.store(k > 0 ? k : 0); }
bool SemaphoreFaultPending() { return Table().createFailCountdown.load() > 0; }

int LiveSemaphoreCount() {
  SemaphoreTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return static_cast<int>(table.live);
}

int SemaphoreSlotCount() {
  SemaphoreTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return static_cast<int>(table.slots.size());
}

int32_t SemaphoreFreeUnits(sem_id id) {
  std::shared_ptr<Semaphore> sem = Find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  std::lock_guard<std::mutex> lock(sem->mutex);
  return static_cast<int32_t>(sem->freeUnits);
}

int SemaphoreWaiterCount(sem_id id) {
  std::shared_ptr<Semaphore> sem = Find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  std::lock_guard<std::mutex> lock(sem->mutex);
  return static_cast<int>(sem->queue.size());
}

team_id SemaphoreOwner(sem_id id) {
  std::shared_ptr<Semaphore> sem = Find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  std::lock_guard<std::mutex> lock(sem->mutex);
  return sem->owner;
}

}  // namespace kernel
