// The area malloc pools.
//
// Design:
//  - Blocks of up to 64 KiB come from 48 size classes (16..256 in steps of
//    16, then four classes per doubling up to 65536), all multiples of 16, so
//    every block is 16-byte aligned. They are carved from slabs of the low
//    arena (LowArena.h), which lies below 2 GiB. Each class of a pool has a
//    free list threaded through its free blocks and a bump range in its
//    newest slab, so allocating and freeing touch no system call; only taking
//    a fresh slab does.
//  - A side table maps every arena slab to its pool and size class, so a free
//    needs no block header and can tell a foreign pointer from one of ours.
//  - Larger blocks come from the C heap behind a 32-byte header that links
//    them into their pool, so deleting the pool can release them too.
//  - One spin lock per pool guards its lists and counters: the critical
//    sections are a handful of instructions, and the uncontended cost is one
//    atomic exchange.
//  - PoolBytesInUse counts the bytes of the blocks handed out, that is each
//    request rounded up to its size class (large blocks: to 16 bytes).
//  - Under AddressSanitizer, free blocks, the unused tail of each block and
//    the slabs of deleted pools are poisoned, so use-after-free and overruns
//    inside a pool are caught as they would be with the system heap.
//
// Lock order: the registry mutex, then a pool's spin lock, then the arena's
// mutex.
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"
#include "kernel/LowArena.h"
#include "kernel/PoolInternal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KOMU_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KOMU_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define KOMU_IS_POISONED(p) (__asan_address_is_poisoned(p) != 0)
#else
#define KOMU_POISON(p, n) ((void)(p), (void)(n))
#define KOMU_UNPOISON(p, n) ((void)(p), (void)(n))
#define KOMU_IS_POISONED(p) ((void)(p), false)
#endif

namespace kernel {
namespace {

using internal::kSlabBytes;

constexpr size_t kLargestSmallBlock = 64 * 1024;
constexpr int kClassCount = 48;
constexpr uint32_t kPoolMagic = 0x506F6F6C;   // 'Pool'
constexpr uint32_t kLargeMagic = 0x4C617267;  // 'Larg'

inline int ClassIndexOf(size_t size) {
  if (size <= 256)
    return size == 0 ? 0 : static_cast<int>((size + 15) / 16) - 1;
  int exponent = 63 - __builtin_clzll(size - 1);  // 2^exponent < size <= 2^(exponent+1)
  size_t base = size_t{1} << exponent;
  size_t quarter = base / 4;
  int step = static_cast<int>((size - base + quarter - 1) / quarter);  // 1..4
  return 16 + (exponent - 8) * 4 + (step - 1);
}

constexpr size_t ClassSize(int index) {
  if (index < 16)
    return static_cast<size_t>(index + 1) * 16;
  int exponent = 8 + (index - 16) / 4;
  size_t base = size_t{1} << exponent;
  return base + static_cast<size_t>((index - 16) % 4 + 1) * (base / 4);
}

static_assert(ClassSize(kClassCount - 1) == kLargestSmallBlock);

class SpinLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      int spins = 0;
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 64)
          __builtin_ia32_pause();
        else
          sched_yield();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

struct FreeBlock {
  FreeBlock* next;
};

struct SizeClass {
  FreeBlock* freeList = nullptr;  // guarded by the pool's lock
  char* bumpNext = nullptr;       // guarded by the pool's lock
  char* bumpEnd = nullptr;        // guarded by the pool's lock
};

struct LargeHeader {  // 32 bytes, keeps the block behind it 16-byte aligned
  LargeHeader* prev;
  LargeHeader* next;
  size_t size;        // rounded to 16
  uint32_t magic;
  uint32_t unused;
};
static_assert(sizeof(LargeHeader) == 32);

struct Pool {
  uint32_t magic = kPoolMagic;
  SpinLock lock;
  SizeClass classes[kClassCount];  // guarded by lock
  std::vector<void*> slabs;        // guarded by lock
  LargeHeader* large = nullptr;    // guarded by lock
  size_t bytesInUse = 0;           // guarded by lock
  size_t allocationsInUse = 0;     // guarded by lock
};

// Which pool and class own each arena slab. Relaxed atomics: a slab's entry is
// written before any of its blocks is handed out, and every free of a block
// happens after its allocation.
struct SlabOwner {
  std::atomic<Pool*> pool{nullptr};
  std::atomic<int> classIndex{-1};
};

struct Registry {
  std::mutex mutex;
  std::unordered_set<Pool*> pools;  // guarded by mutex
  std::vector<SlabOwner> owners;    // sized once, when the arena exists
};

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry;
    internal::EnsureArena();
    r->owners = std::vector<SlabOwner>(internal::g_arenaBytes.load() / kSlabBytes);
    return r;
  }();
  return *registry;
}

// ---- Fault injection ----------------------------------------------------------
std::atomic<bool> g_faultsArmed{false};
std::atomic<size_t> g_refuseAbove{0};
std::atomic<int> g_failCountdown{0};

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

void RearmFlag() {
  g_faultsArmed.store(g_refuseAbove.load() != 0 || g_failCountdown.load() > 0);
}

// ---- Small blocks -------------------------------------------------------------
bool RefillClass_locked(Pool& pool, int index) {
  void* slab = internal::TakeSlab();
  if (!slab)
    return false;
  KOMU_POISON(slab, kSlabBytes);
  SlabOwner& owner = TheRegistry().owners[internal::SlabIndexOf(slab)];
  owner.pool.store(&pool, std::memory_order_relaxed);
  owner.classIndex.store(index, std::memory_order_relaxed);
  pool.slabs.push_back(slab);
  SizeClass& sizeClass = pool.classes[index];
  size_t blockSize = ClassSize(index);
  sizeClass.bumpNext = static_cast<char*>(slab);
  sizeClass.bumpEnd = static_cast<char*>(slab) + (kSlabBytes / blockSize) * blockSize;
  return true;
}

void* AllocateSmall(Pool& pool, size_t size) {
  int index = ClassIndexOf(size);
  size_t blockSize = ClassSize(index);
  std::lock_guard<SpinLock> lock(pool.lock);
  SizeClass& sizeClass = pool.classes[index];
  void* block;
  if (FreeBlock* head = sizeClass.freeList) {
    KOMU_UNPOISON(head, blockSize);
    sizeClass.freeList = head->next;
    block = head;
  } else {
    if (sizeClass.bumpNext == sizeClass.bumpEnd && !RefillClass_locked(pool, index))
      return nullptr;
    block = sizeClass.bumpNext;
    sizeClass.bumpNext += blockSize;
    KOMU_UNPOISON(block, blockSize);
  }
  // Even a 0-byte request keeps its first byte usable, so that a second free
  // of it can be told from the first under AddressSanitizer.
  size_t usable = size == 0 ? 1 : size;
  KOMU_POISON(static_cast<char*>(block) + usable, blockSize - usable);
  pool.bytesInUse += blockSize;
  pool.allocationsInUse++;
  return block;
}

void FreeSmall(Pool& pool, void* memory) {
  SlabOwner& owner = TheRegistry().owners[internal::SlabIndexOf(memory)];
  Pool* ownerPool = owner.pool.load(std::memory_order_relaxed);
  int index = owner.classIndex.load(std::memory_order_relaxed);
  size_t blockSize = index >= 0 ? ClassSize(index) : 0;
  uintptr_t offset = reinterpret_cast<uintptr_t>(memory) % kSlabBytes;
  if (ownerPool != &pool || index < 0 || offset % blockSize != 0) {
    internal::LogLine("kernel: area_malloc free: Bug! $%lX is not a block of pool $%lX\n",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memory)),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&pool)));
    return;
  }
  if (KOMU_IS_POISONED(memory)) {
    internal::LogLine("kernel: area_malloc free: Bug! $%lX freed twice\n",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memory)));
    return;
  }
  std::lock_guard<SpinLock> lock(pool.lock);
  SizeClass& sizeClass = pool.classes[index];
  KOMU_UNPOISON(memory, blockSize);
  auto* block = static_cast<FreeBlock*>(memory);
  block->next = sizeClass.freeList;
  sizeClass.freeList = block;
  KOMU_POISON(memory, blockSize);
  pool.bytesInUse -= blockSize;
  pool.allocationsInUse--;
}

size_t SmallBlockSize(void* memory) {
  int index = TheRegistry().owners[internal::SlabIndexOf(memory)].classIndex.load(
      std::memory_order_relaxed);
  return index >= 0 ? ClassSize(index) : 0;
}

// ---- Large blocks -------------------------------------------------------------
void* AllocateLarge(Pool& pool, size_t size) {
  size_t rounded = (size + 15) & ~size_t{15};
  if (rounded < size || rounded > SIZE_MAX - sizeof(LargeHeader))
    return nullptr;
  auto* header = static_cast<LargeHeader*>(std::malloc(sizeof(LargeHeader) + rounded));
  if (!header)
    return nullptr;
  header->size = rounded;
  header->magic = kLargeMagic;
  header->prev = nullptr;
  std::lock_guard<SpinLock> lock(pool.lock);
  header->next = pool.large;
  if (pool.large)
    pool.large->prev = header;
  pool.large = header;
  pool.bytesInUse += rounded;
  pool.allocationsInUse++;
  return header + 1;
}

void FreeLarge(Pool& pool, void* memory) {
  LargeHeader* header = static_cast<LargeHeader*>(memory) - 1;
  if (header->magic != kLargeMagic) {
    internal::LogLine("kernel: area_malloc free: Bug! $%lX is not a block of pool $%lX\n",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memory)),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&pool)));
    return;
  }
  {
    std::lock_guard<SpinLock> lock(pool.lock);
    if (header->prev)
      header->prev->next = header->next;
    else
      pool.large = header->next;
    if (header->next)
      header->next->prev = header->prev;
    pool.bytesInUse -= header->size;
    pool.allocationsInUse--;
  }
  header->magic = 0;
  std::free(header);
}

Pool* AsPool(void* handle, const char* operation) {
  auto* pool = static_cast<Pool*>(handle);
  if (!pool || pool->magic != kPoolMagic) {
    internal::LogLine("kernel: area_malloc %s: Bug! $%lX is not a pool\n", operation,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
    return nullptr;
  }
  return pool;
}

// ---- Module operations -------------------------------------------------------
void* PoolMalloc(void* handle, size_t size) {
  Pool* pool = AsPool(handle, "malloc");
  if (!pool)
    return nullptr;
  if (g_faultsArmed.load(std::memory_order_relaxed) && InjectFault(size))
    return nullptr;
  return size <= kLargestSmallBlock ? AllocateSmall(*pool, size) : AllocateLarge(*pool, size);
}

void PoolFree(void* handle, void* memory) {
  if (!memory)
    return;
  Pool* pool = AsPool(handle, "free");
  if (!pool)
    return;
  if (internal::InArena(memory))
    FreeSmall(*pool, memory);
  else
    FreeLarge(*pool, memory);
}

void* PoolCalloc(void* handle, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size)
    return nullptr;
  void* memory = PoolMalloc(handle, count * size);
  if (memory)
    std::memset(memory, 0, count * size);
  return memory;
}

// realloc(nullptr, n) allocates; realloc(p, 0) frees p and answers nullptr.
// On failure the old block stays as it was.
void* PoolRealloc(void* handle, void* memory, size_t size) {
  if (!memory)
    return PoolMalloc(handle, size);
  if (size == 0) {
    PoolFree(handle, memory);
    return nullptr;
  }
  bool small = internal::InArena(memory);
  size_t oldSize = small ? SmallBlockSize(memory) : (static_cast<LargeHeader*>(memory) - 1)->size;
  if (small && size <= kLargestSmallBlock && ClassSize(ClassIndexOf(size)) == oldSize) {
    KOMU_UNPOISON(memory, size);
    KOMU_POISON(static_cast<char*>(memory) + size, oldSize - size);
    return memory;
  }
  void* fresh = PoolMalloc(handle, size);
  if (!fresh)
    return nullptr;
  // Under ASan the old block's poisoned tail must not be read; its usable
  // part is all that matters anyway, and it is at least min(old, new).
  size_t copy = size < oldSize ? size : oldSize;
#if defined(__SANITIZE_ADDRESS__)
  if (small)
    KOMU_UNPOISON(memory, oldSize);
#endif
  std::memcpy(fresh, memory, copy);
  PoolFree(handle, memory);
  return fresh;
}

void* CreatePool(uint32_t, int32_t, uint32_t, uint32_t protection) {
  if ((protection & B_READ_WRITE_AREA) != B_READ_WRITE_AREA)
    return nullptr;  // a pool nobody can write to is of no use
  Registry& registry = TheRegistry();
  if (internal::g_arenaBytes.load() == 0)
    return nullptr;
  auto* pool = new Pool;
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.pools.insert(pool);
  return pool;
}

status_t DeletePool(void* handle) {
  Registry& registry = TheRegistry();
  auto* pool = static_cast<Pool*>(handle);
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.pools.erase(pool) == 0) {
      internal::LogLine("kernel: area_malloc delete_pool: Bug! $%lX is not a pool\n",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
      return B_BAD_VALUE;
    }
  }
  for (void* slab : pool->slabs) {
    SlabOwner& owner = registry.owners[internal::SlabIndexOf(slab)];
    owner.pool.store(nullptr, std::memory_order_relaxed);
    owner.classIndex.store(-1, std::memory_order_relaxed);
    KOMU_POISON(slab, kSlabBytes);
    internal::ReturnSlab(slab);
  }
  for (LargeHeader* header = pool->large; header;) {
    LargeHeader* next = header->next;
    std::free(header);
    header = next;
  }
  pool->magic = 0;
  delete pool;
  return B_OK;
}

status_t ModuleStdOps(int32_t, ...) { return B_OK; }

area_malloc_module_info g_areaMallocModule = {
    {AREA_MALLOC_MODULE_NAME, 0, ModuleStdOps},
    CreatePool, DeletePool, PoolMalloc, PoolCalloc, PoolRealloc, PoolFree,
};

Pool* LivePool(void* handle) {
  Registry& registry = TheRegistry();
  auto* pool = static_cast<Pool*>(handle);
  return registry.pools.count(pool) ? pool : nullptr;
}

}  // namespace

namespace internal {
area_malloc_module_info* AreaMallocModule() { return &g_areaMallocModule; }
}  // namespace internal

// ---- Harness ------------------------------------------------------------------

void PoolRefuseAbove(size_t bytes) {
  g_refuseAbove.store(bytes);
  RearmFlag();
}

void PoolFailAllocation(int k) {
  g_failCountdown.store(k > 0 ? k : 0);
  RearmFlag();
}

void PoolResetFaults() {
  g_refuseAbove.store(0);
  g_failCountdown.store(0);
  g_faultsArmed.store(false);
}

size_t PoolBytesInUse(void* handle) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> registryLock(registry.mutex);
  Pool* pool = LivePool(handle);
  if (!pool)
    return 0;
  std::lock_guard<SpinLock> lock(pool->lock);
  return pool->bytesInUse;
}

size_t PoolAllocationsInUse(void* handle) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> registryLock(registry.mutex);
  Pool* pool = LivePool(handle);
  if (!pool)
    return 0;
  std::lock_guard<SpinLock> lock(pool->lock);
  return pool->allocationsInUse;
}

int LivePoolCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return static_cast<int>(registry.pools.size());
}

}  // namespace kernel
