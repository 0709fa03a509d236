// The area malloc pools.
//
// Design:
//  - Blocks of up to 64 KiB come from 48 size classes (16..256 in steps of
//    16, then four classes per doubling up to 65536), all multiples of 16, so
//    every block is 16-byte aligned. They are carved from slabs of the low
//    arena (LowArena.h), which lies below 2 GiB. A side table maps every
//    arena slab to its pool and size class, so a free needs no block header
//    and can tell a foreign pointer from one of ours.
//  - Each pool keeps, per class, a central free list threaded through its
//    free blocks and a bump range in its newest slab, under the pool's spin
//    lock. Only taking a fresh slab makes a system call.
//  - In front of that, every thread keeps a small cache for the last few
//    pools it used: per class a list of free blocks and the thread's share of
//    the pool's counters. Allocating and freeing in the cache take no lock
//    and no atomic read-modify-write; a cache that runs empty or too full
//    moves a batch of blocks from or to the central lists.
//  - The fast path (a block from or to the thread's cache) is kept small
//    enough to need no stack frame: the thread remembers the serial of the
//    pool it used last and that pool's entry, so finding the entry is one
//    comparison; everything rarer (refill, drain, another pool, large blocks,
//    fault injection, misuse reports) sits in out-of-line functions.
//  - Larger blocks come from the C heap behind a 32-byte header that links
//    them into their pool, so deleting the pool releases them too.
//  - PoolBytesInUse counts the bytes of the blocks handed out, that is each
//    request rounded up to its size class (large blocks: to 16 bytes): the
//    pool's central count plus the shares of every thread cache.
//  - Under AddressSanitizer, free blocks (cached or central), the unused tail
//    of each block and the slabs of deleted pools are poisoned, so
//    use-after-free and overruns inside a pool are caught as they would be
//    with the system heap.
//
// Pool identity: a thread cache entry names its pool by address and by a
// serial number that is never reused, so an entry left behind by a deleted
// pool can never match a new pool created at the same address. Stale entries
// are dropped, unread, when their slot is reused or their thread ends.
//
// Lock order: the registry mutex, then a pool's spin lock, then the arena's
// mutex. The registry mutex guards the pool set, the list of thread caches,
// and the (pool, serial) names of cache entries, which only their own
// thread changes.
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
constexpr int kCachedPools = 4;               // pools a thread keeps a cache for
constexpr size_t kBatchBytes = 16 * 1024;     // moved between cache and pool at once
constexpr uint32_t kPoolMagic = 0x506F6F6C;   // 'Pool'
constexpr uint32_t kLargeMagic = 0x4C617267;  // 'Larg'

// ---- Size classes -------------------------------------------------------------
// The smallest class that holds `size` (size <= kLargestSmallBlock), without
// branches on the size beyond the one between the two class ranges.
constexpr int ClassIndexOf(size_t size) {
  if (size <= 256)
    return static_cast<int>((size - (size != 0)) >> 4);  // 0 shares the 16-byte class
  // 2^exponent < size <= 2^(exponent+1); four classes of 2^(exponent-2) bytes each.
  int exponent = 63 - __builtin_clzll(size - 1);
  return 4 * exponent - 20 + static_cast<int>((size - 1) >> (exponent - 2));
}

constexpr size_t ComputeClassSize(int index) {
  if (index < 16)
    return static_cast<size_t>(index + 1) * 16;
  int exponent = 8 + (index - 16) / 4;
  size_t base = size_t{1} << exponent;
  return base + static_cast<size_t>((index - 16) % 4 + 1) * (base / 4);
}

// What the fast paths need of a class, in one 16-byte record.
struct ClassInfo {
  uint32_t size;
  uint32_t batch;        // blocks per move between cache and pool
  uint64_t reciprocal;   // floor(2^40 / size) + 1, for exact division
};

struct ClassTable {
  ClassInfo info[kClassCount];
  constexpr ClassTable() : info() {
    for (int i = 0; i < kClassCount; i++) {
      size_t s = ComputeClassSize(i);
      size_t b = kBatchBytes / s;
      info[i].size = static_cast<uint32_t>(s);
      info[i].batch = static_cast<uint32_t>(b < 2 ? 2 : b > 256 ? 256 : b);
      info[i].reciprocal = ((uint64_t{1} << 40) / s) + 1;
    }
  }
  const ClassInfo& operator[](int index) const { return info[index]; }
};
constexpr ClassTable kClasses;
static_assert(ComputeClassSize(kClassCount - 1) == kLargestSmallBlock);

// Every size maps to the smallest class that holds it. ClassIndexOf is
// monotonic, so checking both ends of every class covers all sizes; walking
// all 65537 sizes would pass compilers' constant-evaluation step limits.
constexpr bool ClassIndexIsTight() {
  if (ClassIndexOf(0) != 0)
    return false;
  for (int index = 0; index < kClassCount; index++) {
    size_t first = index == 0 ? 1 : ComputeClassSize(index - 1) + 1;
    size_t last = ComputeClassSize(index);
    if (first > last || ClassIndexOf(first) != index || ClassIndexOf(last) != index)
      return false;
  }
  return true;
}
static_assert(ClassIndexIsTight());

// offset / size for offsets within a slab (< 2^18) and sizes <= 2^16: the
// error of the reciprocal stays below 1/size, so the quotient is exact.
inline bool IsBlockStart(uintptr_t offsetInSlab, const ClassInfo& info) {
  uint64_t quotient = (offsetInSlab * info.reciprocal) >> 40;
  return quotient * info.size == offsetInSlab;
}
static_assert(kSlabBytes <= (size_t{1} << 18));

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
  uint64_t mark;  // kFreeMark
};

// A batch on the central stack is a chain of exactly `batch` blocks; its
// first block carries the link to the next batch in the low half of its
// second word, beside the free mark (arena blocks lie below 2 GiB).
struct BatchHead {
  FreeBlock* next;     // the chain within the batch
  uint64_t markAndNextBatch;
};

inline BatchHead* NextBatchOf(const BatchHead* head) {
  return reinterpret_cast<BatchHead*>(static_cast<uintptr_t>(head->markAndNextBatch & ~kFreeMarkMask));
}
inline void SetNextBatch(BatchHead* head, BatchHead* next) {
  head->markAndNextBatch = kFreeMark | static_cast<uint64_t>(reinterpret_cast<uintptr_t>(next));
}

struct CentralClass {
  BatchHead* batches = nullptr;  // guarded by the pool's lock: full batches
  FreeBlock* loose = nullptr;    // guarded by the pool's lock: single blocks of ended threads
  char* bumpNext = nullptr;      // guarded by the pool's lock
  char* bumpEnd = nullptr;       // guarded by the pool's lock
};

struct LargeHeader {  // 32 bytes, keeps the block behind it 16-byte aligned
  LargeHeader* prev;
  LargeHeader* next;
  size_t size;        // rounded to 16
  uint32_t magic;
  uint32_t unused;
};
static_assert(sizeof(LargeHeader) == 32);

// The fast paths read only `magic` and `serial`; they get a cache line of
// their own so that threads taking the lock do not pull it away from them.
struct Pool {
  uint32_t magic = kPoolMagic;
  uint64_t serial = 0;               // constant; never reused
  alignas(64) SpinLock lock;
  CentralClass classes[kClassCount];  // guarded by lock
  std::vector<void*> slabs;           // guarded by lock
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
  CachedClass classes[kClassCount];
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

// Constant-initialized, so no access pays for a guard; at least initial-exec,
// so an access is one %fs-relative load even if this library is built as PIC
// (it is linked into executables, never dlopen'ed).
#if defined(__PIC__)
constinit thread_local ThreadCache t_cache __attribute__((tls_model("initial-exec")));
#else
constinit thread_local ThreadCache t_cache;  // local-exec, the cheapest model
#endif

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
  std::vector<SlabOwner> owners;             // sized once, when the arena exists
};

// What the free path needs to find a block's slab, in one cache line: the
// arena's range and the owner table, set once with the registry, before the
// first pool exists (until then nothing is in the arena).
struct alignas(64) FreeView {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> bytes{0};
  std::atomic<SlabOwner*> owners{nullptr};
};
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

inline SlabOwner& OwnerOf(const void* memory) {
  return g_freeView.owners.load(std::memory_order_relaxed)[internal::SlabIndexOf(memory)];
}

bool IsLive_locked(Registry& registry, Pool* pool, uint64_t serial) {
  return pool && registry.pools.count(pool) && pool->serial == serial;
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

// ---- Central lists ------------------------------------------------------------
bool TakeSlab_locked(Pool& pool, int index) {
  void* slab = internal::TakeSlab();
  if (!slab)
    return false;
  KOMU_POISON(slab, kSlabBytes);
  SlabOwner& owner = TheRegistry().owners[internal::SlabIndexOf(slab)];
  owner.Set(&pool, index);
  pool.slabs.push_back(slab);
  CentralClass& central = pool.classes[index];
  size_t blockSize = kClasses[index].size;
  central.bumpNext = static_cast<char*>(slab);
  central.bumpEnd = static_cast<char*>(slab) + (kSlabBytes / blockSize) * blockSize;
  return true;
}

// Detaches up to `want` blocks (at least one) from the front of the
// non-empty list *list and leaves the rest there. Answers the first block,
// the last one in *last (its link cleared) and the number taken in *taken.
FreeBlock* DetachFront(FreeBlock** list, uint32_t want, FreeBlock** last, uint32_t* taken) {
  FreeBlock* first = *list;
  FreeBlock* end = first;
  uint32_t count = 1;
  KOMU_UNPOISON(end, sizeof(FreeBlock));
  while (count < want && end->next) {
    FreeBlock* next = end->next;
    KOMU_POISON(end, sizeof(FreeBlock));
    end = next;
    KOMU_UNPOISON(end, sizeof(FreeBlock));
    count++;
  }
  *list = end->next;
  end->next = nullptr;
  KOMU_POISON(end, sizeof(FreeBlock));
  *last = end;
  *taken = count;
  return first;
}

// Fills the entry's empty list of the class with up to one batch of free
// blocks: a whole batch from the stack, loose blocks, or fresh ones from the
// bump range. The critical sections do not walk lists, except over loose
// blocks, which only ended threads leave behind. Answers false when the pool
// has no block left and the arena is full.
bool Refill(Pool& pool, CacheEntry& entry, int index) {
  size_t blockSize = kClasses[index].size;
  uint32_t want = kClasses[index].batch;
  char* fresh = nullptr;
  uint32_t freshCount = 0;
  {
    std::lock_guard<SpinLock> lock(pool.lock);
    CentralClass& central = pool.classes[index];
    if (BatchHead* batch = central.batches) {
      KOMU_UNPOISON(batch, sizeof(BatchHead));
      central.batches = NextBatchOf(batch);
      batch->markAndNextBatch = kFreeMark;
      KOMU_POISON(batch, sizeof(BatchHead));
      entry.classes[index].head = reinterpret_cast<FreeBlock*>(batch);
      entry.classes[index].count = want;
      return true;
    }
    if (central.loose) {
      FreeBlock* last = nullptr;
      uint32_t count = 0;
      entry.classes[index].head = DetachFront(&central.loose, want, &last, &count);
      entry.classes[index].count = count;
      return true;
    }
    if (central.bumpNext == central.bumpEnd && !TakeSlab_locked(pool, index))
      return false;
    size_t left = static_cast<size_t>(central.bumpEnd - central.bumpNext) / blockSize;
    freshCount = static_cast<uint32_t>(left < want ? left : want);
    fresh = central.bumpNext;
    central.bumpNext += freshCount * blockSize;
  }
  // The fresh range is ours alone now: link it outside the lock.
  FreeBlock* list = nullptr;
  for (uint32_t i = freshCount; i-- > 0;) {
    auto* block = reinterpret_cast<FreeBlock*>(fresh + i * blockSize);
    KOMU_UNPOISON(block, sizeof(FreeBlock));
    block->next = list;
    block->mark = kFreeMark;
    KOMU_POISON(block, sizeof(FreeBlock));
    list = block;
  }
  entry.classes[index].head = list;
  entry.classes[index].count = freshCount;
  return true;
}

// Gives `count` blocks from the front of the entry's list back to the pool:
// a full batch goes on the stack, anything else to the loose list.
void Drain(Pool& pool, CacheEntry& entry, int index, uint32_t count) {
  if (!entry.classes[index].head || count == 0)
    return;
  FreeBlock* last = nullptr;
  uint32_t moved = 0;
  FreeBlock* first = DetachFront(&entry.classes[index].head, count, &last, &moved);
  entry.classes[index].count -= moved;
  bool fullBatch = moved == kClasses[index].batch;
  std::lock_guard<SpinLock> lock(pool.lock);
  CentralClass& central = pool.classes[index];
  if (fullBatch) {
    auto* head = reinterpret_cast<BatchHead*>(first);
    KOMU_UNPOISON(head, sizeof(BatchHead));
    SetNextBatch(head, central.batches);
    KOMU_POISON(head, sizeof(BatchHead));
    central.batches = head;
  } else {
    KOMU_UNPOISON(last, sizeof(FreeBlock));
    last->next = central.loose;
    KOMU_POISON(last, sizeof(FreeBlock));
    central.loose = first;
  }
}

// Empties an entry into its pool if the pool still lives, else drops it, and
// leaves the slot unnamed. Requires the registry mutex.
void Retire_locked(Registry& registry, CacheEntry& entry) {
  if (IsLive_locked(registry, entry.pool, entry.serial)) {
    Pool& pool = *entry.pool;
    for (int index = 0; index < kClassCount; index++)
      Drain(pool, entry, index, entry.classes[index].count);
    std::lock_guard<SpinLock> lock(pool.lock);
    int64_t bytes = 0, allocations = 0;
    UnpackShare(entry.share.load(std::memory_order_relaxed), &bytes, &allocations);
    pool.bytesInUse += bytes;
    pool.allocationsInUse += allocations;
  }
  entry.pool = nullptr;
  entry.serial = 0;
  for (int index = 0; index < kClassCount; index++) {
    entry.classes[index].head = nullptr;
    entry.classes[index].count = 0;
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

// ---- Small blocks -------------------------------------------------------------
// Takes the first block of the class's cached list, which must not be empty.
inline void* PopCached(CacheEntry& entry, int index, size_t size) {
  CachedClass& cached = entry.classes[index];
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
[[gnu::noinline]] void* AllocateSmallSlow(Pool& pool, size_t size) {
  int index = ClassIndexOf(size);
  CacheEntry& entry = EntryFor(pool);
  if (!entry.classes[index].head && !Refill(pool, entry, index))
    return nullptr;
  return PopCached(entry, index, size);
}

// Only tail calls leave the fast path, so it needs no stack frame.
inline void* AllocateSmall(Pool& pool, size_t size) {
  if (t_cache.lastSerial != pool.serial) [[unlikely]]
    return AllocateSmallSlow(pool, size);
  int index = ClassIndexOf(size);
  CacheEntry& entry = *t_cache.lastEntry;
  if (!entry.classes[index].head) [[unlikely]]
    return AllocateSmallSlow(pool, size);
  return PopCached(entry, index, size);
}

[[gnu::noinline, gnu::cold]] void ReportForeign(void* pool, void* memory) {
  internal::LogLine("kernel: area_malloc free: Bug! $%lX is not a block of pool $%lX\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memory)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pool)));
}

[[gnu::noinline, gnu::cold]] void ReportFreedTwice(void* memory) {
  internal::LogLine("kernel: area_malloc free: Bug! $%lX freed twice\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memory)));
}

// Puts a checked block of the class on the entry's list; answers whether
// the list has grown past two batches, so that one must go back.
inline bool PushCached(CacheEntry& entry, int index, void* memory) {
  const ClassInfo& info = kClasses[index];
  CachedClass& cached = entry.classes[index];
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
[[gnu::noinline]] void DrainOneBatch(Pool& pool, int index) {
  Drain(pool, *t_cache.lastEntry, index, kClasses[index].batch);
}

// A checked block freed to another pool than the last used.
[[gnu::noinline]] void FreeToOtherEntry(Pool& pool, void* memory, int index) {
  CacheEntry& entry = EntryFor(pool);
  if (PushCached(entry, index, memory))
    Drain(pool, entry, index, kClasses[index].batch);
}

// `offset` is the block's distance from the arena's base. The owner word
// names the pool and class of the slab; a block of this pool also starts on
// a block boundary of its class, which catches interior pointers. Only tail
// calls leave the fast path, so it needs no stack frame.
inline void FreeSmall(Pool& pool, void* memory, uintptr_t offset) {
  uint64_t owner =
      g_freeView.owners.load(std::memory_order_relaxed)[offset / kSlabBytes].word.load(
          std::memory_order_relaxed);
  if (SlabOwner::PoolOf(owner) != &pool) [[unlikely]]  // also an unowned slab (word 0)
    return ReportForeign(&pool, memory);
  int index = SlabOwner::IndexOf(owner);  // >= 0: an owned slab always has a class
  if (!IsBlockStart(offset % kSlabBytes, kClasses[index])) [[unlikely]]
    return ReportForeign(&pool, memory);
  if (KOMU_IS_POISONED(memory)) [[unlikely]]
    return ReportFreedTwice(memory);
  if (t_cache.lastSerial != pool.serial) [[unlikely]]
    return FreeToOtherEntry(pool, memory, index);
  if (PushCached(*t_cache.lastEntry, index, memory)) [[unlikely]]
    DrainOneBatch(pool, index);
}

size_t SmallBlockSize(void* memory) {
  int index = SlabOwner::IndexOf(OwnerOf(memory).word.load(std::memory_order_relaxed));
  return index >= 0 ? kClasses[index].size : 0;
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
  pool.bytesInUse += static_cast<int64_t>(rounded);
  pool.allocationsInUse++;
  return header + 1;
}

void FreeLarge(Pool& pool, void* memory) {
  LargeHeader* header = static_cast<LargeHeader*>(memory) - 1;
  if (header->magic != kLargeMagic) {
    ReportForeign(&pool, memory);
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
    pool.bytesInUse -= static_cast<int64_t>(header->size);
    pool.allocationsInUse--;
  }
  header->magic = 0;
  std::free(header);
}

[[gnu::noinline, gnu::cold]] void ReportNotAPool(const char* operation, void* handle) {
  internal::LogLine("kernel: area_malloc %s: Bug! $%lX is not a pool\n", operation,
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
}

// Pools are 64-byte aligned, so a misaligned handle is none, and checking
// that first keeps the magic's load a proper access to a Pool.
inline bool IsPool(const Pool* pool) {
  uintptr_t address = reinterpret_cast<uintptr_t>(pool);
  return address != 0 && address % alignof(Pool) == 0 && pool->magic == kPoolMagic;
}

// ---- Liveness ----------------------------------------------------------------------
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

bool LargeBlockIsLive(Pool& pool, const void* address) {
  std::lock_guard<SpinLock> lock(pool.lock);
  for (const LargeHeader* header = pool.large; header; header = header->next) {
    if (header + 1 == address)
      return true;
  }
  return false;
}

// ---- Module operations -------------------------------------------------------
// Everything but a small block from a valid pool with no faults armed.
[[gnu::noinline]] void* PoolMallocSlow(void* handle, size_t size) {
  auto* pool = static_cast<Pool*>(handle);
  if (!IsPool(pool)) {
    ReportNotAPool("malloc", handle);
    return nullptr;
  }
  if (g_faultsArmed.load(std::memory_order_relaxed) && InjectFault(size))
    return nullptr;
  return size <= kLargestSmallBlock ? AllocateSmall(*pool, size) : AllocateLarge(*pool, size);
}

void* PoolMalloc(void* handle, size_t size) {
  auto* pool = static_cast<Pool*>(handle);
  if (!IsPool(pool) || size > kLargestSmallBlock ||
      g_faultsArmed.load(std::memory_order_relaxed)) [[unlikely]]
    return PoolMallocSlow(handle, size);
  return AllocateSmall(*pool, size);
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

void PoolFree(void* handle, void* memory) {
  auto* pool = static_cast<Pool*>(handle);
  // The arena never starts at 0, so a null block falls out with the large
  // ones, before the handle is read.
  uintptr_t offset =
      reinterpret_cast<uintptr_t>(memory) - g_freeView.base.load(std::memory_order_relaxed);
  if (offset >= g_freeView.bytes.load(std::memory_order_relaxed) || !IsPool(pool)) [[unlikely]] {
    PoolFreeSlow(handle, memory);
    return;
  }
  FreeSmall(*pool, memory, offset);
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

std::atomic<bool> g_failNextCreatePool{false};

void* CreatePool(uint32_t, int32_t, uint32_t, uint32_t protection) {
  if ((protection & B_READ_WRITE_AREA) != B_READ_WRITE_AREA)
    return nullptr;  // a pool nobody can write to is of no use
  if (g_failNextCreatePool.exchange(false))
    return nullptr;  // injected by a test
  Registry& registry = TheRegistry();
  if (internal::g_arenaBytes.load() == 0)
    return nullptr;
  auto* pool = new Pool;
  std::lock_guard<std::mutex> lock(registry.mutex);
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
    if (registry.pools.erase(pool) == 0) {
      internal::LogLine("kernel: area_malloc delete_pool: Bug! $%lX is not a pool\n",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
      return B_BAD_VALUE;
    }
  }
  for (void* slab : pool->slabs) {
    SlabOwner& owner = registry.owners[internal::SlabIndexOf(slab)];
    owner.Clear();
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

}  // namespace

namespace internal {
area_malloc_module_info* AreaMallocModule() { return &g_areaMallocModule; }
}  // namespace internal

// ---- Harness ------------------------------------------------------------------

void FailNextCreatePool() { g_failNextCreatePool.store(true); }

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

bool PoolHoldsLiveBlock(void* handle, const void* address) {
  auto* pool = static_cast<Pool*>(handle);
  if (address == nullptr || reinterpret_cast<uintptr_t>(address) % 16 != 0 || !IsPool(pool))
    return false;
  if (internal::InArena(address))
    return SmallBlockIsLive(*pool, address);
  return LargeBlockIsLive(*pool, address);
}

int LivePoolCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return static_cast<int>(registry.pools.size());
}

}  // namespace kernel
