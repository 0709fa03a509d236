// The area malloc pools: the records and the functions their files share.
//
// Design:
//  - Blocks of up to 64 KiB come from 63 size classes (16..256 in steps of
//    8, then four classes per doubling up to 65536), all multiples of 8, so
//    every block is 8-byte aligned (what the module promises). They are carved from slabs of the two
//    arenas (PoolArenas.h): the module's identity allocation takes the low
//    arena, below 2 GiB, every other allocation the high one. Side tables map
//    every arena slab to its pool and size class, so a free needs no block
//    header and can tell a foreign pointer from one of ours.
//  - Each pool keeps, per arena and class, the list of its slabs that have
//    blocks to hand out, under the pool's spin lock. Each slab keeps its own
//    free list, a chain of runs of blocks as thread caches gave them back
//    (the first block of a run names its last and its length, so runs move
//    without a walk under the lock), and how far its blocks were carved, so
//    that the pool sees when a slab falls empty: beyond one empty slab kept per class (so that
//    allocating and freeing at a slab boundary does not take and return a
//    slab each time), an empty slab goes back to its arena at once, which
//    gives its pages back to the system. Only taking and returning slabs
//    make system calls, outside the spin lock; a pool that takes a further
//    slab of a class has its pages faulted in by one call.
//  - In front of that, every thread keeps a small cache for the last few
//    pools it used: per arena and class a list of free blocks and the
//    thread's share of the pool's counters. Allocating and freeing in the
//    cache take no lock and no atomic read-modify-write; a cache that runs
//    empty or too full moves a batch of blocks from or to the slabs.
//  - The fast path (a block from or to the thread's cache) is kept small
//    enough to need no stack frame: the thread remembers the serial of the
//    pool it used last and that pool's entry, so finding the entry is one
//    comparison; everything rarer (refill, drain, another pool, large blocks,
//    fault injection, misuse reports) sits in out-of-line functions.
//  - Larger blocks come from the C heap behind a 32-byte header that links
//    them into their pool, so deleting the pool releases them too.
//  - PoolBytesInUse counts the bytes of the blocks handed out, that is each
//    request rounded up to its size class (large blocks: to 16 bytes): the
//    pool's central count plus the shares of every thread cache, whichever
//    arena served them. Fault injection counts every allocation alike.
//  - Under AddressSanitizer, free blocks (cached or central), the unused tail
//    of each block and the slabs not in use are poisoned, so use-after-free
//    and overruns inside a pool are caught as they would be with the system
//    heap.
//
// Pool identity: a thread cache entry names its pool by address and by a
// serial number that is never reused, so an entry left behind by a deleted
// pool can never match a new pool created at the same address. Stale entries
// are dropped, unread, when their slot is reused or their thread ends.
//
// Lock order: the registry mutex, then a pool's spin lock. An arena's mutex
// is taken with neither of the two spin locks held by its own callers, and
// nothing is taken under it.
//
// One file per concept:
//   PoolSizeClasses.h   the 48 size classes and the exact division by a class size
//   PoolArenas.cpp      the two reservations and their slabs
//   PoolSlabTable.cpp   the registry of pools and the owner and state of every arena slab
//   PoolThreadCache.cpp the threads' caches and the fast paths of malloc and free
//   PoolCentralLists.cpp a pool's slab lists, under its spin lock; empty slabs handed back
//   PoolLargeBlocks.cpp blocks above 64 KiB from the C heap
//   PoolPoisoning.h     AddressSanitizer poisoning of free blocks and tails
//   PoolCounters.cpp    bytes and allocations in use, and fault injection
//   Pool.cpp            creating and deleting pools, the module table, misuse reports
//
// Only the kernel stand-in's pool files include this header.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "kernel/AreaMalloc.h"
#include "kernel/PoolArenas.h"
#include "kernel/PoolPoisoning.h"
#include "kernel/PoolSizeClasses.h"

namespace kernel::internal {
// The area malloc module's table, for the module loader (Modules.cpp).
area_malloc_module_info* AreaMallocModule();
}  // namespace kernel::internal

namespace kernel::pool {

constexpr int kCachedPools = 4;               // pools a thread keeps a cache for
constexpr uint32_t kPoolMagic = 0x506F6F6C;   // 'Pool'
constexpr uint32_t kLargeMagic = 0x4C617267;  // 'Larg'

// ---- Records --------------------------------------------------------------------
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

// Every free block carries the free mark in the high half of its second
// word (every block has at least 16 bytes), so that PoolHoldsLiveBlock can
// tell a free block from one in use without a list walk. A live record with
// a pointer or a small number in its second word never has that high half.
constexpr uint64_t kFreeMark = uint64_t{0xF1EEB10C} << 32;
constexpr uint64_t kFreeMarkMask = uint64_t{0xFFFFFFFF} << 32;

struct FreeBlock {
  FreeBlock* next;
  uint64_t mark;  // kFreeMark in the high half; the low half of a run's first block describes the run (PoolCentralLists.cpp)
};

using internal::kArenaCount;
using internal::kHighArena;
using internal::kLowArena;

// Slabs are named by their index in their arena; kNoSlab ends a list.
constexpr uint32_t kNoSlab = UINT32_MAX;
// Empty slabs a pool keeps per arena and class before it returns further ones.
constexpr uint32_t kEmptySlabsKept = 1;

inline uint32_t CapacityOf(int index) { return static_cast<uint32_t>(kSlabBytes / kClasses[index].size); }

// What a pool knows of one of its slabs, guarded by the pool's lock. Blocks
// [0, carved) were handed out at least once; of those, freeCount lie on
// `free`. The slab is empty when freeCount == carved, and has a block to
// hand out (so is on its class's list) when freeCount > 0 or carved is below
// the class's capacity.
struct SlabState {
  FreeBlock* free;
  uint32_t freeCount;
  uint32_t carved;
  uint32_t prev;  // the class's list of slabs with blocks to hand out
  uint32_t next;
};

// One arena's slabs of one class in a pool: the list of those with blocks
// to hand out, partly used ones first and empty ones last, so that empty
// slabs stay empty and can be returned.
struct CentralClass {
  uint32_t head = kNoSlab;   // guarded by the pool's lock
  uint32_t tail = kNoSlab;   // guarded by the pool's lock
  uint32_t slabs = 0;        // guarded by the pool's lock: slabs held
  uint32_t emptySlabs = 0;   // guarded by the pool's lock: held slabs with no block out
};

struct LargeHeader {  // 32 bytes, keeps the block behind it 16-byte aligned
  LargeHeader* prev;
  LargeHeader* next;
  size_t size;        // rounded to 16
  uint32_t magic;
  uint32_t kind;      // from malloc or a mapping of its own (PoolLargeBlocks.cpp)
};
static_assert(sizeof(LargeHeader) == 32);

// The fast paths read only `magic` and `serial`; they get a cache line of
// their own so that threads taking the lock do not pull it away from them.
struct Pool {
  uint32_t magic = kPoolMagic;
  uint64_t serial = 0;               // constant; never reused
  alignas(64) SpinLock lock;
  CentralClass classes[kArenaCount][kClassCount];  // guarded by lock
  LargeHeader* large = nullptr;       // guarded by lock
  int64_t bytesInUse = 0;             // guarded by lock; thread caches hold the rest
  int64_t allocationsInUse = 0;       // guarded by lock
};
static_assert(alignof(Pool) == 64);

// A thread's free blocks of one class, head and count side by side.
struct CachedClass {
  FreeBlock* head = nullptr;
  uint32_t count = 0;
};

// One thread's cache for one pool. `pool` and `serial` change only on the
// owning thread and under the registry mutex; the lists only on the owning
// thread; the share is read by others (relaxed) under the registry mutex.
struct CacheEntry {
  Pool* pool = nullptr;
  uint64_t serial = 0;
  std::atomic<int64_t> share{0};  // see PackShare
  CachedClass classes[kArenaCount][kClassCount];
};

// A thread's share of a pool's counters in one word, so that an allocation
// costs one relaxed load and store: allocations times 2^40 plus bytes, both
// signed (a thread may free more than it allocated). Exact while a share's
// bytes stay within +-2^39.
constexpr int kShareShift = 40;
constexpr int64_t PackShare(int64_t bytes, int64_t allocations) {
  return static_cast<int64_t>(static_cast<uint64_t>(allocations) << kShareShift) + bytes;
}
inline void UnpackShare(int64_t share, int64_t* bytes, int64_t* allocations) {
  int64_t low = static_cast<int64_t>(static_cast<uint64_t>(share) << (64 - kShareShift)) >>
                (64 - kShareShift);
  *bytes = low;
  *allocations = (share - low) >> kShareShift;
}
inline void AddToShare(CacheEntry& entry, int64_t delta) {
  entry.share.store(entry.share.load(std::memory_order_relaxed) + delta,
                    std::memory_order_relaxed);
}

// `lastSerial` and `lastEntry` remember the entry of the pool the thread
// used last (serial 0: none). Serials are never reused, so a match names the
// live pool the caller passed, and a deleted pool's serial matches nothing.
struct ThreadCache {
  uint64_t lastSerial = 0;
  CacheEntry* lastEntry = nullptr;
  CacheEntry entries[kCachedPools];
  uint32_t nextVictim = 0;
  bool registered = false;
};

// Which pool and class own each arena slab. Relaxed atomics: a slab's entry is
// written before any of its blocks is handed out, and every free of a block
// happens after its allocation.
// One word per slab: the pool's address, and the class index plus one in
// the top byte (0: the slab belongs to nobody).
struct SlabOwner {
  std::atomic<uint64_t> word{0};

  void Set(Pool* pool, int index) {
    word.store(reinterpret_cast<uint64_t>(pool) | (static_cast<uint64_t>(index + 1) << 56),
               std::memory_order_relaxed);
  }
  void Clear() { word.store(0, std::memory_order_relaxed); }
  static Pool* PoolOf(uint64_t w) {
    return reinterpret_cast<Pool*>(w & ((uint64_t{1} << 56) - 1));
  }
  static int IndexOf(uint64_t w) { return static_cast<int>(w >> 56) - 1; }
};

struct Registry {
  std::mutex mutex;
  std::unordered_set<Pool*> pools;           // guarded by mutex
  std::unordered_set<ThreadCache*> caches;   // guarded by mutex
  uint64_t nextSerial = 1;                   // guarded by mutex
  SlabOwner* owners[kArenaCount] = {};       // one per slab, mapped once, when the arenas exist
  SlabState* states[kArenaCount] = {};       // one per slab, guarded by the owning pool's lock
};

// What the free path needs to find a block's slab, in one cache line: each
// arena's range and owner table, set once with the registry, before the
// first pool exists (until then nothing is in the arenas).
struct ArenaView {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> bytes{0};
  std::atomic<SlabOwner*> owners{nullptr};
};
struct alignas(64) FreeView {
  ArenaView arenas[kArenaCount];
};
extern FreeView g_freeView;  // PoolSlabTable.cpp

// ---- PoolSlabTable.cpp ----------------------------------------------------------
// The registry; made with the arena's owner table on first use.
Registry& TheRegistry();
inline SlabOwner& OwnerOf(int arena, const void* memory) {
  return g_freeView.arenas[arena].owners.load(std::memory_order_relaxed)[internal::SlabIndexOf(arena, memory)];
}
inline bool IsLive_locked(Registry& registry, Pool* pool, uint64_t serial) {
  return pool && registry.pools.count(pool) && pool->serial == serial;
}
bool SmallBlockIsLive(Pool& pool, int arena, const void* address);

// Pools are 64-byte aligned, so a misaligned handle is none, and checking
// that first keeps the magic's load a proper access to a Pool.
inline bool IsPool(const Pool* pool) {
  uintptr_t address = reinterpret_cast<uintptr_t>(pool);
  return address != 0 && address % alignof(Pool) == 0 && pool->magic == kPoolMagic;
}

// ---- PoolCentralLists.cpp ------------------------------------------------------
// Fills the entry's empty list of the arena's class from the pool; false
// when the pool has no block left and the arena is full.
bool Refill(Pool& pool, CacheEntry& entry, int arena, int index);
// Gives `count` blocks from the front of the entry's list back to the pool.
void Drain(Pool& pool, CacheEntry& entry, int arena, int index, uint32_t count);
// Gives every slab of the pool back to its arena (deleting the pool).
void ReturnAllSlabs(Pool& pool);

// ---- PoolLargeBlocks.cpp -------------------------------------------------------
void* AllocateLarge(Pool& pool, size_t size);
void FreeLarge(Pool& pool, void* memory);
bool LargeBlockIsLive(Pool& pool, const void* address);
// Gives a large block's memory back, header included, as it was taken.
void ReleaseLargeMemory(LargeHeader* header);

// ---- PoolThreadCache.cpp -------------------------------------------------------
void* PoolMalloc(void* handle, size_t size);
void* PoolMallocIdentity(void* handle, size_t size);
void PoolFree(void* handle, void* memory);
void* PoolCalloc(void* handle, size_t count, size_t size);
void* PoolRealloc(void* handle, void* memory, size_t size);

// ---- PoolCounters.cpp ----------------------------------------------------------
// Whether any fault is armed: the fast paths test only this.
extern std::atomic<bool> g_faultsArmed;
// True when this allocation is to fail (counts towards the k-th allocation).
bool InjectFault(size_t size);
// The pool's central count plus every thread's share. Requires the registry mutex.
void Totals_locked(Registry& registry, Pool& pool, int64_t* bytes, int64_t* allocations);

// ---- Pool.cpp --------------------------------------------------------------------
[[gnu::noinline, gnu::cold]] void ReportForeign(void* pool, void* memory);
[[gnu::noinline, gnu::cold]] void ReportFreedTwice(void* memory);
[[gnu::noinline, gnu::cold]] void ReportNotAPool(const char* operation, void* handle);

}  // namespace kernel::pool
