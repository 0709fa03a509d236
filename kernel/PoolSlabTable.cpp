// The registry of live pools and thread caches, and the owner and state of
// every slab of the arenas (kernel/PoolInternal.h). Also the liveness query
// of a small block, which reads them.
#include "kernel/PoolInternal.h"
#include "kernel/PoolArenas.h"

namespace kernel::pool {

FreeView g_freeView;

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry;  // outlives every thread's cache
    internal::EnsureArenas();
    for (int arena = 0; arena < kArenaCount; arena++) {
      size_t bytes = internal::g_arenaRanges[arena].bytes.load();
      size_t slabs = bytes / kSlabBytes;
      r->owners[arena] = static_cast<SlabOwner*>(internal::MapSideTable(slabs * sizeof(SlabOwner)));
      r->states[arena] = static_cast<SlabState*>(internal::MapSideTable(slabs * sizeof(SlabState)));
      if (!r->owners[arena] || !r->states[arena])
        bytes = 0;  // an arena without its tables stays unused
      ArenaView& view = g_freeView.arenas[arena];
      view.owners.store(r->owners[arena], std::memory_order_relaxed);
      view.base.store(internal::g_arenaRanges[arena].base.load(), std::memory_order_relaxed);
      view.bytes.store(bytes, std::memory_order_relaxed);
    }
    return r;
  }();
  return *registry;
}

// The word where a free block keeps its mark. The block may be in another
// thread's cache, being handed out or written by its new owner as we read:
// an aligned word is never torn, and either answer is checked further by the
// caller (an object's stamp). The thread sanitizer cannot see that the race
// is meant, so this one read is kept from it.
__attribute__((noinline, no_sanitize("thread"))) static uint64_t ReadMarkWord(const void* address) {
  return static_cast<const volatile uint64_t*>(address)[1];
}

// A small block: in a slab of the pool, on a block boundary of the slab's
// class, handed out at least once (carved), and not carrying the free mark
// (under AddressSanitizer: not poisoned; a live block's first byte never is,
// and the mark may lie beyond the part a small request may touch).
bool SmallBlockIsLive(Pool& pool, int arena, const void* address) {
  const ArenaView& view = g_freeView.arenas[arena];
  uintptr_t offset = reinterpret_cast<uintptr_t>(address) - view.base.load(std::memory_order_relaxed);
  size_t slab = offset / kSlabBytes;
  uint64_t owner = view.owners.load(std::memory_order_relaxed)[slab].word.load(std::memory_order_relaxed);
  if (SlabOwner::PoolOf(owner) != &pool)
    return false;
  int index = SlabOwner::IndexOf(owner);
  const ClassInfo& info = kClasses[index];
  uintptr_t inSlab = offset % kSlabBytes;
  if (!IsBlockStart(inSlab, info))
    return false;
  {
    std::lock_guard<SpinLock> lock(pool.lock);
    // Read again under the lock: the slab may have gone back meanwhile.
    if (SlabOwner::PoolOf(view.owners.load(std::memory_order_relaxed)[slab].word.load(
            std::memory_order_relaxed)) != &pool)
      return false;
    if (inSlab / info.size >= TheRegistry().states[arena][slab].carved)
      return false;
    if (KOMU_POISONS_FREE_BLOCKS)
      return !KOMU_IS_POISONED(address);
    return (ReadMarkWord(address) & kFreeMarkMask) != kFreeMark;
  }
}

}  // namespace kernel::pool
