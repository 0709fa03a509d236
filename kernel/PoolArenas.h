// The pools' two arenas, address-space reservations from which every block
// of up to 64 KiB is carved, in fixed-size slabs:
//   - the low arena lies below 2 GiB, so that the addresses of its blocks fit
//     32 bits: records whose address is an identity (objects, whose address
//     is their VNodeID, and whatever a message prints as "$%X") come from it;
//   - the high arena lies anywhere and is far larger than a machine's memory:
//     file data and every other block come from it. Where no such
//     reservation can be made, they share the low arena.
// A slab belongs to one pool and one size class until the pool hands it back
// (it fell empty) or is deleted.
//
// Thread safety: every function may be called from any thread; slab handouts
// and returns take the arena's own mutex (rare: once per slab).
//
// Invariants:
//  1. A reservation is made once, PROT_NONE, on a 2 MiB boundary, and never
//     unmapped; it is made readable and writable 2 MiB at a time (a huge
//     page), when the first slab of those 2 MiB is handed out.
//  2. A returned slab's pages go back to the system (madvise), except that
//     the low arena keeps a few returned slabs' pages for the next taker.
//  3. The side tables (owners, slab states) are mapped with the arena and
//     only the pages of slabs handed out are ever touched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kernel::internal {

constexpr size_t kSlabBytes = 256 * 1024;  // holds at least 4 of the largest class
constexpr int kLowArena = 0;
constexpr int kHighArena = 1;
constexpr int kArenaCount = 2;

// Base and size of each reservation, set once before the first pool exists
// (bytes 0 when no reservation could be made). Relaxed atomics: they never
// change after that, and a plain load is all a free needs.
struct ArenaRange {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> bytes{0};
};
extern ArenaRange g_arenaRanges[kArenaCount];

// The arena that blocks without an identity come from: the high one, or the
// low one where the high reservation failed. Set with the reservations.
extern std::atomic<int> g_dataArena;

// Makes the reservations if that has not happened yet; answers false when
// there is no low arena.
bool EnsureArenas();

// A fresh slab of the arena, readable and writable, or nullptr when the
// arena is full. `populate`: its pages are faulted in at once (one system
// call instead of a fault per page), for a pool whose class is growing.
void* TakeSlab(int arena, bool populate);
// Gives a slab back to the arena.
void ReturnSlab(int arena, void* slab);
// Slabs of the arena handed out and not yet returned, and how many were ever
// handed out (the index of the first never-used slab).
size_t SlabsInUse(int arena);
size_t SlabHighWater(int arena);
size_t SlabsTaken(int arena);  // handed out since the process began

inline bool InArena(int arena, const void* p) {
  uintptr_t address = reinterpret_cast<uintptr_t>(p);
  // Unsigned wrap-around makes one comparison cover both ends.
  return address - g_arenaRanges[arena].base.load(std::memory_order_relaxed) <
         g_arenaRanges[arena].bytes.load(std::memory_order_relaxed);
}
// The arena holding p, or -1.
inline int ArenaOf(const void* p) {
  return InArena(kLowArena, p) ? kLowArena : InArena(kHighArena, p) ? kHighArena : -1;
}

inline size_t SlabIndexOf(int arena, const void* p) {
  return (reinterpret_cast<uintptr_t>(p) - g_arenaRanges[arena].base.load(std::memory_order_relaxed)) /
         kSlabBytes;
}
inline void* SlabAt(int arena, size_t index) {
  return reinterpret_cast<void*>(g_arenaRanges[arena].base.load(std::memory_order_relaxed) +
                                 index * kSlabBytes);
}

// Zeroed memory of `bytes` for a side table, its pages touched only when
// written; nullptr on failure. Never released.
void* MapSideTable(size_t bytes);

}  // namespace kernel::internal
