// The registry of live pools and thread caches, and the owner of every slab
// of the low arena (kernel/PoolInternal.h). Also the liveness query of a
// small block, which reads the owner table.
#include "kernel/PoolInternal.h"
#include "kernel/LowArena.h"

namespace kernel::pool {

FreeView g_freeView;

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry;  // outlives every thread's cache
    internal::EnsureArena();
    r->owners = std::vector<SlabOwner>(internal::g_arenaBytes.load() / kSlabBytes);
    g_freeView.owners.store(r->owners.data(), std::memory_order_relaxed);
    g_freeView.base.store(internal::g_arenaBase.load(), std::memory_order_relaxed);
    g_freeView.bytes.store(internal::g_arenaBytes.load(), std::memory_order_relaxed);
    return r;
  }();
  return *registry;
}

// A small block: in a slab of the pool, on a block boundary of the slab's
// class, handed out at least once (not in the class's bump range), and not
// carrying the free mark (under AddressSanitizer: not poisoned; a live
// block's first byte never is).
bool SmallBlockIsLive(Pool& pool, const void* address) {
  uintptr_t offset = reinterpret_cast<uintptr_t>(address) - g_freeView.base.load(std::memory_order_relaxed);
  uint64_t owner = g_freeView.owners.load(std::memory_order_relaxed)[offset / kSlabBytes].word.load(
      std::memory_order_relaxed);
  if (SlabOwner::PoolOf(owner) != &pool)
    return false;
  int index = SlabOwner::IndexOf(owner);
  const ClassInfo& info = kClasses[index];
  uintptr_t inSlab = offset % kSlabBytes;
  if (!IsBlockStart(inSlab, info) || inSlab >= (kSlabBytes / info.size) * info.size)
    return false;
  {
    std::lock_guard<SpinLock> lock(pool.lock);
    const CentralClass& central = pool.classes[index];
    const char* block = static_cast<const char*>(address);
    if (block >= central.bumpNext && block < central.bumpEnd)
      return false;
  }
  if (KOMU_IS_POISONED(address))
    return false;
  const uint64_t* words = static_cast<const uint64_t*>(address);
  return (__atomic_load_n(&words[1], __ATOMIC_RELAXED) & kFreeMarkMask) != kFreeMark;
}

}  // namespace kernel::pool
