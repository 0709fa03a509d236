// The threads' caches (kernel/PoolInternal.h): every thread keeps, for the
// last few pools it used, per class a list of free blocks and its share of
// the pool's counters, and the module's malloc and free run from them. The
// fast paths live here, beside the caches they read, so that they inline.
#include "kernel/PoolInternal.h"

#include <cstring>

namespace kernel::pool {

namespace {

// Constant-initialized, so no access pays for a guard; at least initial-exec,
// so an access is one %fs-relative load even if this library is built as PIC
// (it is linked into executables, never dlopen'ed).
#if defined(__PIC__)
constinit thread_local ThreadCache t_cache __attribute__((tls_model("initial-exec")));
#else
constinit thread_local ThreadCache t_cache;  // local-exec, the cheapest model
#endif

// Empties an entry into its pool if the pool still lives, else drops it, and
// leaves the slot unnamed. Requires the registry mutex.
void Retire_locked(Registry& registry, CacheEntry& entry) {
  if (IsLive_locked(registry, entry.pool, entry.serial)) {
    Pool& pool = *entry.pool;
    for (int arena = 0; arena < kArenaCount; arena++)
      for (int index = 0; index < kClassCount; index++)
        Drain(pool, entry, arena, index, entry.classes[arena][index].count);
    std::lock_guard<SpinLock> lock(pool.lock);
    int64_t bytes = 0, allocations = 0;
    UnpackShare(entry.share.load(std::memory_order_relaxed), &bytes, &allocations);
    pool.bytesInUse += bytes;
    pool.allocationsInUse += allocations;
  }
  entry.pool = nullptr;
  entry.serial = 0;
  for (auto& classes : entry.classes) {
    for (CachedClass& cached : classes) {
      cached.head = nullptr;
      cached.count = 0;
    }
  }
  entry.share.store(0, std::memory_order_relaxed);
  if (t_cache.lastEntry == &entry) {  // entries are retired on their own thread only
    t_cache.lastSerial = 0;
    t_cache.lastEntry = nullptr;
  }
}

// Hands the thread's cached blocks back when the thread ends.
struct CacheRetirement {
  ~CacheRetirement() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (CacheEntry& entry : t_cache.entries)
      Retire_locked(registry, entry);
    registry.caches.erase(&t_cache);
    t_cache.registered = false;
  }
};

// The slow path: the thread has no entry for this pool yet.
CacheEntry* InstallEntry(Pool& pool) {
  Registry& registry = TheRegistry();
  if (!t_cache.registered) {
    static thread_local CacheRetirement retirement;  // its destructor runs at thread exit
    (void)retirement;
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.caches.insert(&t_cache);
    t_cache.registered = true;
  }
  std::lock_guard<std::mutex> lock(registry.mutex);
  CacheEntry* slot = nullptr;
  for (CacheEntry& entry : t_cache.entries) {
    if (!IsLive_locked(registry, entry.pool, entry.serial)) {
      slot = &entry;
      break;
    }
  }
  if (!slot) {
    slot = &t_cache.entries[t_cache.nextVictim];
    t_cache.nextVictim = (t_cache.nextVictim + 1) % kCachedPools;
  }
  Retire_locked(registry, *slot);
  slot->pool = &pool;
  slot->serial = pool.serial;
  return slot;
}

// The thread's entry for a pool other than the one it used last: one of its
// other entries, or a new one. Makes it the last used.
[[gnu::noinline]] CacheEntry* SwitchEntry(Pool& pool) {
  CacheEntry* found = nullptr;
  for (CacheEntry& entry : t_cache.entries) {
    if (entry.pool == &pool && entry.serial == pool.serial) {
      found = &entry;
      break;
    }
  }
  if (!found)
    found = InstallEntry(pool);
  t_cache.lastSerial = pool.serial;
  t_cache.lastEntry = found;
  return found;
}

inline CacheEntry& EntryFor(Pool& pool) {
  if (t_cache.lastSerial == pool.serial)
    return *t_cache.lastEntry;
  return *SwitchEntry(pool);
}

// Takes the first block of the class's cached list, which must not be empty.
inline void* PopCached(CacheEntry& entry, int arena, int index, size_t size) {
  CachedClass& cached = entry.classes[arena][index];
  FreeBlock* block = cached.head;
  size_t blockSize = kClasses[index].size;
  KOMU_UNPOISON(block, blockSize);
  cached.head = block->next;
  block->mark = 0;  // in use from now on, whatever the caller writes
  cached.count--;
  // Even a 0-byte request keeps its first byte usable, so that a second free
  // of it can be told from the first under AddressSanitizer.
  size_t usable = size == 0 ? 1 : size;
  KOMU_POISON(reinterpret_cast<char*>(block) + usable, blockSize - usable);
  (void)usable;
  AddToShare(entry, PackShare(static_cast<int64_t>(blockSize), 1));
  return block;
}

// Any allocation of a small block: another pool than the last used, or an
// empty cached list.
[[gnu::noinline]] void* AllocateSmallSlow(Pool& pool, size_t size, int arena) {
  int index = ClassIndexOf(size);
  CacheEntry& entry = EntryFor(pool);
  if (!entry.classes[arena][index].head && !Refill(pool, entry, arena, index))
    return nullptr;
  return PopCached(entry, arena, index, size);
}

// Only tail calls leave the fast path, so it needs no stack frame.
inline void* AllocateSmall(Pool& pool, size_t size, int arena) {
  if (t_cache.lastSerial != pool.serial) [[unlikely]]
    return AllocateSmallSlow(pool, size, arena);
  int index = ClassIndexOf(size);
  CacheEntry& entry = *t_cache.lastEntry;
  if (!entry.classes[arena][index].head) [[unlikely]]
    return AllocateSmallSlow(pool, size, arena);
  return PopCached(entry, arena, index, size);
}

// Puts a checked block of the class on the entry's list; answers whether
// the list has grown past two batches, so that one must go back.
inline bool PushCached(CacheEntry& entry, int arena, int index, void* memory) {
  const ClassInfo& info = kClasses[index];
  CachedClass& cached = entry.classes[arena][index];
  KOMU_UNPOISON(memory, info.size);
  auto* block = static_cast<FreeBlock*>(memory);
  block->next = cached.head;
  block->mark = kFreeMark;
  KOMU_POISON(memory, info.size);
  cached.head = block;
  AddToShare(entry, PackShare(-static_cast<int64_t>(info.size), -1));
  return ++cached.count > 2 * info.batch;
}

// The list of the class in the last used entry has grown past two batches.
[[gnu::noinline]] void DrainOneBatch(Pool& pool, int arena, int index) {
  Drain(pool, *t_cache.lastEntry, arena, index, kClasses[index].batch);
}

// A checked block freed to another pool than the last used.
[[gnu::noinline]] void FreeToOtherEntry(Pool& pool, void* memory, int arena, int index) {
  CacheEntry& entry = EntryFor(pool);
  if (PushCached(entry, arena, index, memory))
    Drain(pool, entry, arena, index, kClasses[index].batch);
}

// `offset` is the block's distance from its arena's base. The owner word
// names the pool and class of the slab; a block of this pool also starts on
// a block boundary of its class, which catches interior pointers. Only tail
// calls leave the fast path, so it needs no stack frame.
inline void FreeSmall(Pool& pool, void* memory, int arena, uintptr_t offset) {
  uint64_t owner =
      g_freeView.arenas[arena].owners.load(std::memory_order_relaxed)[offset / kSlabBytes].word.load(
          std::memory_order_relaxed);
  if (SlabOwner::PoolOf(owner) != &pool) [[unlikely]]  // also an unowned slab (word 0)
    return ReportForeign(&pool, memory);
  int index = SlabOwner::IndexOf(owner);  // >= 0: an owned slab always has a class
  if (!IsBlockStart(offset % kSlabBytes, kClasses[index])) [[unlikely]]
    return ReportForeign(&pool, memory);
  if (KOMU_IS_POISONED(memory)) [[unlikely]]
    return ReportFreedTwice(memory);
  if (t_cache.lastSerial != pool.serial) [[unlikely]]
    return FreeToOtherEntry(pool, memory, arena, index);
  if (PushCached(*t_cache.lastEntry, arena, index, memory)) [[unlikely]]
    DrainOneBatch(pool, arena, index);
}

size_t SmallBlockSize(int arena, void* memory) {
  int index = SlabOwner::IndexOf(OwnerOf(arena, memory).word.load(std::memory_order_relaxed));
  return index >= 0 ? kClasses[index].size : 0;
}

// Everything but a small block from a valid pool with no faults armed.
// An identity block above 64 KiB cannot be placed below 2 GiB and fails.
[[gnu::noinline]] void* PoolMallocSlow(void* handle, size_t size, int arena) {
  auto* pool = static_cast<Pool*>(handle);
  if (!IsPool(pool)) {
    ReportNotAPool(arena == kLowArena ? "identity malloc" : "malloc", handle);
    return nullptr;
  }
  if (g_faultsArmed.load(std::memory_order_relaxed) && InjectFault(size))
    return nullptr;
  if (size <= kLargestSmallBlock)
    return AllocateSmall(*pool, size, arena);
  return arena == kLowArena ? nullptr : AllocateLarge(*pool, size);
}

// Everything but a block of the arena freed to a valid pool.
[[gnu::noinline]] void PoolFreeSlow(void* handle, void* memory) {
  if (!memory)
    return;
  auto* pool = static_cast<Pool*>(handle);
  if (!IsPool(pool)) {
    ReportNotAPool("free", handle);
    return;
  }
  FreeLarge(*pool, memory);
}

}  // namespace

void* PoolMalloc(void* handle, size_t size) {
  auto* pool = static_cast<Pool*>(handle);
  int arena = internal::g_dataArena.load(std::memory_order_relaxed);
  if (!IsPool(pool) || size > kLargestSmallBlock ||
      g_faultsArmed.load(std::memory_order_relaxed)) [[unlikely]]
    return PoolMallocSlow(handle, size, arena);
  return AllocateSmall(*pool, size, arena);
}

void* PoolMallocIdentity(void* handle, size_t size) {
  auto* pool = static_cast<Pool*>(handle);
  if (!IsPool(pool) || size > kLargestSmallBlock ||
      g_faultsArmed.load(std::memory_order_relaxed)) [[unlikely]]
    return PoolMallocSlow(handle, size, kLowArena);
  return AllocateSmall(*pool, size, kLowArena);
}

void PoolFree(void* handle, void* memory) {
  auto* pool = static_cast<Pool*>(handle);
  // No arena starts at 0, so a null block falls out with the large ones,
  // before the handle is read. The high arena first: most blocks are data.
  uintptr_t address = reinterpret_cast<uintptr_t>(memory);
  const ArenaView& high = g_freeView.arenas[kHighArena];
  uintptr_t offset = address - high.base.load(std::memory_order_relaxed);
  if (offset < high.bytes.load(std::memory_order_relaxed) && IsPool(pool)) [[likely]]
    return FreeSmall(*pool, memory, kHighArena, offset);
  const ArenaView& low = g_freeView.arenas[kLowArena];
  offset = address - low.base.load(std::memory_order_relaxed);
  if (offset < low.bytes.load(std::memory_order_relaxed) && IsPool(pool)) [[likely]]
    return FreeSmall(*pool, memory, kLowArena, offset);
  PoolFreeSlow(handle, memory);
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
  int arena = internal::ArenaOf(memory);
  bool small = arena >= 0;
  size_t oldSize = small ? SmallBlockSize(arena, memory) : (static_cast<LargeHeader*>(memory) - 1)->size;
  if (small && size <= kLargestSmallBlock && kClasses[ClassIndexOf(size)].size == oldSize) {
    KOMU_UNPOISON(memory, size);
    KOMU_POISON(static_cast<char*>(memory) + size, oldSize - size);
    return memory;
  }
  void* fresh = PoolMalloc(handle, size);
  if (!fresh)
    return nullptr;
  // Under ASan the old block's poisoned tail must not trip the copy; its
  // usable part is at least min(old, new) anyway.
  size_t copy = size < oldSize ? size : oldSize;
  if (small)
    KOMU_UNPOISON(memory, oldSize);
  std::memcpy(fresh, memory, copy);
  PoolFree(handle, memory);
  return fresh;
}

}  // namespace kernel::pool
