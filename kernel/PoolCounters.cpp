// What the pools count and the faults tests inject (kernel/PoolInternal.h).
// PoolBytesInUse counts the bytes of the blocks handed out, that is each
// request rounded up to its size class (large blocks: to 16 bytes): the
// pool's central count plus the shares of every thread cache.
#include "kernel/PoolInternal.h"

#include "kernel/Harness.h"

namespace kernel {
namespace pool {

std::atomic<bool> g_faultsArmed{false};

namespace {

std::atomic<size_t> g_refuseAbove{0};
std::atomic<int> g_failCountdown{0};

}  // namespace

// True when this allocation is to fail. Every attempt counts towards the
// k-th allocation, refused or not.
bool InjectFault(size_t size) {
  bool fail = false;
  int countdown = g_failCountdown.load();
  while (countdown > 0 && !g_failCountdown.compare_exchange_weak(countdown, countdown - 1)) {
  }
  if (countdown == 1)
    fail = true;
  size_t limit = g_refuseAbove.load();
  if (limit != 0 && size > limit)
    fail = true;
  return fail;
}

namespace {

void RearmFlag() {
  g_faultsArmed.store(g_refuseAbove.load() != 0 || g_failCountdown.load() > 0);
}

}  // namespace

// The pool's central count plus every thread's share. Requires the registry mutex.
void Totals_locked(Registry& registry, Pool& pool, int64_t* bytes, int64_t* allocations) {
  {
    std::lock_guard<SpinLock> lock(pool.lock);
    *bytes = pool.bytesInUse;
    *allocations = pool.allocationsInUse;
  }
  for (ThreadCache* cache : registry.caches) {
    for (CacheEntry& entry : cache->entries) {
      if (entry.pool == &pool && entry.serial == pool.serial) {
        int64_t shareBytes = 0, shareAllocations = 0;
        UnpackShare(entry.share.load(std::memory_order_relaxed), &shareBytes, &shareAllocations);
        *bytes += shareBytes;
        *allocations += shareAllocations;
      }
    }
  }
}

}  // namespace pool

using namespace pool;

// ---- Harness ------------------------------------------------------------------

void PoolRefuseAbove(size_t bytes) {
  g_refuseAbove.store(bytes);
  RearmFlag();
}

void PoolFailAllocation(int k) {
  g_failCountdown.store(k > 0 ? k : 0);
  RearmFlag();
}

bool PoolFaultPending() { return g_failCountdown.load() > 0; }

void PoolResetFaults() {
  g_refuseAbove.store(0);
  g_failCountdown.store(0);
  g_faultsArmed.store(false);
}

namespace {

// Bytes and allocations in use in a live pool; zeros for anything else.
void PoolTotals(void* handle, int64_t* bytes, int64_t* allocations) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto* pool = static_cast<Pool*>(handle);
  *bytes = 0;
  *allocations = 0;
  if (registry.pools.count(pool))
    Totals_locked(registry, *pool, bytes, allocations);
}

}  // namespace

ArenaUse PoolArenaUse() {
  TheRegistry();  // the arenas exist from here on
  ArenaUse use{};
  use.lowBytes = internal::g_arenaRanges[kLowArena].bytes.load();
  use.lowBytesInUse = internal::SlabsInUse(kLowArena) * kSlabBytes;
  use.highBytes = internal::g_arenaRanges[kHighArena].bytes.load();
  use.highBytesInUse = internal::SlabsInUse(kHighArena) * kSlabBytes;
  use.slabsTaken = internal::SlabsTaken(kLowArena) + internal::SlabsTaken(kHighArena);
  return use;
}

size_t PoolBytesInUse(void* handle) {
  int64_t bytes = 0, allocations = 0;
  PoolTotals(handle, &bytes, &allocations);
  return static_cast<size_t>(bytes);
}

size_t PoolAllocationsInUse(void* handle) {
  int64_t bytes = 0, allocations = 0;
  PoolTotals(handle, &bytes, &allocations);
  return static_cast<size_t>(allocations);
}

}  // namespace kernel
