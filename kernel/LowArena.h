// The low arena: one address-space reservation below 2 GiB, shared by every
// pool, from which all blocks of up to 64 KiB are carved so that their
// addresses fit 32 bits. The arena hands out fixed-size slabs; a slab belongs
// to one pool and one size class until the pool is deleted.
//
// Thread safety: every function may be called from any thread; slab handouts
// and returns take the arena's own mutex (rare: once per slab).
//
// Invariants:
//  1. The reservation is made once, PROT_NONE, and never unmapped; a slab's
//     memory becomes readable and writable when it is first handed out.
//  2. A returned slab's pages are dropped (madvise) so that a deleted pool
//     gives its memory back to the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kernel::internal {

constexpr size_t kSlabBytes = 256 * 1024;  // holds at least 4 of the largest class

// Base and size of the reservation, set once before the first pool exists
// (both 0 when no reservation could be made). Relaxed atomics: they never
// change after that, and a plain load is all a free needs.
extern std::atomic<uintptr_t> g_arenaBase;
extern std::atomic<size_t> g_arenaBytes;

// Makes the reservation if that has not happened yet; answers false when
// there is none.
bool EnsureArena();

// A fresh slab, readable and writable, or nullptr when the arena is full.
void* TakeSlab();
// Gives a slab back to the arena.
void ReturnSlab(void* slab);

inline bool InArena(const void* p) {
  uintptr_t address = reinterpret_cast<uintptr_t>(p);
  // Unsigned wrap-around makes one comparison cover both ends.
  return address - g_arenaBase.load(std::memory_order_relaxed) <
         g_arenaBytes.load(std::memory_order_relaxed);
}

inline size_t SlabIndexOf(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) - g_arenaBase.load(std::memory_order_relaxed)) /
         kSlabBytes;
}

}  // namespace kernel::internal
