// Creating and deleting pools, the module table and the reports of misuse
// (kernel/PoolInternal.h, whose note describes the design).
#include "kernel/PoolInternal.h"

#include <cstdlib>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace pool {

[[gnu::noinline, gnu::cold]] void ReportForeign(void* pool, void* memory) {
  internal::LogLine("kernel: area_malloc free: Bug! $%lX is not a block of pool $%lX\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memory)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pool)));
}

[[gnu::noinline, gnu::cold]] void ReportFreedTwice(void* memory) {
  internal::LogLine("kernel: area_malloc free: Bug! $%lX freed twice\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memory)));
}

[[gnu::noinline, gnu::cold]] void ReportNotAPool(const char* operation, void* handle) {
  internal::LogLine("kernel: area_malloc %s: Bug! $%lX is not a pool\n", operation,
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
}

namespace {

std::atomic<bool> g_failNextCreatePool{false};

// Only the protection argument is looked at; the three unnamed arguments have no effect on the
// pool.
void* CreatePool(uint32_t, int32_t, uint32_t, uint32_t protection) {
  if ((protection & B_READ_WRITE_AREA) != B_READ_WRITE_AREA)
    return nullptr;  // a pool nobody can write to is of no use
  // The exchange clears the flag as it reads it, so one arming fails one creation. A call already
  // refused for its protection does not use it up.
  if (g_failNextCreatePool.exchange(false))
    return nullptr;  // injected by a test
  Registry& registry = TheRegistry();
  // Read after TheRegistry(), which sets up the arenas. Zero bytes means there is no low
  // reservation, and identity blocks could not be served.
  if (internal::g_arenaRanges[kLowArena].bytes.load() == 0)
    return nullptr;
  auto* pool = new Pool;
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Serials start at 1, which leaves 0 free to mean "none" in a thread cache's lastSerial.
  pool->serial = registry.nextSerial++;
  registry.pools.insert(pool);
  return pool;
}

status_t DeletePool(void* handle) {
  Registry& registry = TheRegistry();
  auto* pool = static_cast<Pool*>(handle);
  {
    // Once out of the set, no thread cache touches the pool again (they
    // check under this mutex before they give blocks back).
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The erase compares the address and reads nothing behind it, so a null or unknown handle ends
    // here. Of two threads deleting the same pool, one gets past.
    if (registry.pools.erase(pool) == 0) {
      internal::LogLine("kernel: area_malloc delete_pool: Bug! $%lX is not a pool\n",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
      return B_BAD_VALUE;
    }
  }
  // Slabs are found by the pool's address in the owner tables, so this must finish before the
  // address can be reused by a new pool. Blocks still in use go too.
  ReturnAllSlabs(*pool);
  for (LargeHeader* header = pool->large; header;) {
    // Read first, because the header is part of the memory released next.
    LargeHeader* next = header->next;
    ReleaseLargeMemory(header);
    header = next;
  }
  pool->magic = 0;
  delete pool;
  return B_OK;
}

status_t ModuleStdOps(int32_t, ...) { return B_OK; }

area_malloc_module_info g_areaMallocModule = {
    {AREA_MALLOC_MODULE_NAME, 0, ModuleStdOps},
    CreatePool, DeletePool, PoolMalloc, PoolCalloc, PoolRealloc, PoolFree, PoolMallocIdentity,
};

}  // namespace
}  // namespace pool

namespace internal {
area_malloc_module_info* AreaMallocModule() { return &pool::g_areaMallocModule; }
}  // namespace internal

using namespace pool;

void FailNextCreatePool() { g_failNextCreatePool.store(true); }

bool PoolHoldsLiveBlock(void* handle, const void* address) {
  auto* pool = static_cast<Pool*>(handle);
  // Blocks start on 8-byte boundaries, so an address such as 0x1004 is refused before any lookup.
  if (address == nullptr || reinterpret_cast<uintptr_t>(address) % 8 != 0 || !IsPool(pool))
    return false;
  // The low arena is number 0 and "no arena" is -1, hence the comparison with 0.
  if (int arena = internal::ArenaOf(address); arena >= 0)
    return SmallBlockIsLive(*pool, arena, address);
  return LargeBlockIsLive(*pool, address);
}

int LivePoolCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return static_cast<int>(registry.pools.size());
}

}  // namespace kernel
