// A pool's slabs: per arena and class the list of slabs with blocks to hand
// out, each slab with its own free list, all under the pool's spin lock
// (kernel/PoolInternal.h). Taking and returning slabs, the only system
// calls, happen outside the lock.
#include "kernel/PoolInternal.h"

namespace kernel::pool {

namespace {

SlabState* StatesOf(int arena) { return TheRegistry().states[arena]; }

// ---- The class's list of slabs with blocks to hand out --------------------------
void Unlink(SlabState* states, CentralClass& central, uint32_t slab) {
  SlabState& s = states[slab];
  if (s.prev != kNoSlab)
    states[s.prev].next = s.next;
  else
    central.head = s.next;
  if (s.next != kNoSlab)
    states[s.next].prev = s.prev;
  else
    central.tail = s.prev;
  s.prev = s.next = kNoSlab;
}

void PushFront(SlabState* states, CentralClass& central, uint32_t slab) {
  SlabState& s = states[slab];
  s.prev = kNoSlab;
  s.next = central.head;
  if (central.head != kNoSlab)
    states[central.head].prev = slab;
  else
    central.tail = slab;
  central.head = slab;
}

void PushBack(SlabState* states, CentralClass& central, uint32_t slab) {
  SlabState& s = states[slab];
  s.next = kNoSlab;
  s.prev = central.tail;
  if (central.tail != kNoSlab)
    states[central.tail].next = slab;
  else
    central.head = slab;
  central.tail = slab;
}

bool HasBlocksToHandOut(const SlabState& s, uint32_t capacity) {
  return s.freeCount > 0 || s.carved < capacity;
}

// A slab fresh from the arena joins the class, empty and first on its list.
void InstallSlab_locked(Pool& pool, int arena, int index, void* slab) {
  uint32_t number = static_cast<uint32_t>(internal::SlabIndexOf(arena, slab));
  TheRegistry().owners[arena][number].Set(&pool, index);
  SlabState* states = StatesOf(arena);
  states[number] = SlabState{nullptr, 0, 0, kNoSlab, kNoSlab};
  CentralClass& central = pool.classes[arena][index];
  central.slabs++;
  central.emptySlabs++;
  PushFront(states, central, number);
}

void ReturnSlabs(int arena, const uint32_t* slabs, int count) {
  for (int i = 0; i < count; i++) {
    void* slab = internal::SlabAt(arena, slabs[i]);
    KOMU_POISON(slab, kSlabBytes);
    internal::ReturnSlab(arena, slab);
  }
}

constexpr int kMaxReturnsPerDrain = 8;
constexpr int kRunsPerFlush = 32;

// Blocks of one slab, linked first..last, on their way back to it.
struct Run {
  uint32_t slab;
  uint32_t count;
  FreeBlock* first;
  FreeBlock* last;
};

void SetNext(FreeBlock* block, FreeBlock* next) {
  KOMU_UNPOISON(block, sizeof(FreeBlock));
  block->next = next;
  KOMU_POISON(block, sizeof(FreeBlock));
}

// A slab's free list is a chain of runs, each as a drain gave it back; the
// first block of a run names its last block and its length in the low half
// of its mark word (the free mark keeps the high half): the last block's
// distance from the slab in 8-byte steps (< 2^15) in bits 0..15, the count
// (<= 16384) in bits 16..31. A refill takes whole runs without walking them.
void MarkRun(const Run& run) {
  uintptr_t slab = reinterpret_cast<uintptr_t>(run.first) & ~(uintptr_t{kSlabBytes} - 1);
  uint64_t lastSteps = (reinterpret_cast<uintptr_t>(run.last) - slab) / 8;
  KOMU_UNPOISON(run.first, sizeof(FreeBlock));
  run.first->mark = kFreeMark | lastSteps | (uint64_t{run.count} << 16);
  KOMU_POISON(run.first, sizeof(FreeBlock));
}

Run RunAt(uint32_t slab, FreeBlock* first) {
  KOMU_UNPOISON(first, sizeof(FreeBlock));
  uint64_t info = first->mark & ~kFreeMarkMask;
  KOMU_POISON(first, sizeof(FreeBlock));
  uintptr_t base = reinterpret_cast<uintptr_t>(first) & ~(uintptr_t{kSlabBytes} - 1);
  auto* last = reinterpret_cast<FreeBlock*>(base + (info & 0xFFFF) * 8);
  return Run{slab, static_cast<uint32_t>(info >> 16), first, last};
}

// Puts the runs back on their slabs. A slab that falls empty goes to the end
// of its class's list, or back to the arena when the class already keeps
// enough empty slabs.
void FlushRuns(Pool& pool, int arena, int index, Run* runs, int runCount) {
  const uint32_t capacity = CapacityOf(index);
  SlabState* states = StatesOf(arena);
  uint32_t returns[kMaxReturnsPerDrain];
  int returnCount = 0;
  {
    std::lock_guard<SpinLock> lock(pool.lock);
    CentralClass& central = pool.classes[arena][index];
    for (int r = 0; r < runCount; r++) {
      const Run& run = runs[r];
      SlabState& s = states[run.slab];
      bool listed = HasBlocksToHandOut(s, capacity);
      SetNext(run.last, s.free);
      s.free = run.first;
      s.freeCount += run.count;
      if (!listed)
        PushFront(states, central, run.slab);
      if (s.freeCount == s.carved) {  // fell empty
        Unlink(states, central, run.slab);
        if (central.emptySlabs >= kEmptySlabsKept && returnCount < kMaxReturnsPerDrain) {
          TheRegistry().owners[arena][run.slab].Clear();
          central.slabs--;
          returns[returnCount++] = run.slab;
        } else {
          central.emptySlabs++;
          PushBack(states, central, run.slab);
        }
      }
    }
  }
  ReturnSlabs(arena, returns, returnCount);
}

}  // namespace

// Fills the entry's empty list of the class from the first slab on the
// class's list: whole runs of its free list until they make a batch, or
// else a batch carved from its untouched blocks, linked outside the lock
// since touching them may fault their pages in; from a new slab when the
// list is empty. Answers false when the pool has no block left and the arena
// is full.
bool Refill(Pool& pool, CacheEntry& entry, int arena, int index) {
  const size_t blockSize = kClasses[index].size;
  const uint32_t want = kClasses[index].batch;
  const uint32_t capacity = CapacityOf(index);
  SlabState* states = StatesOf(arena);
  FreeBlock* chain = nullptr;
  char* carved = nullptr;
  uint32_t taken = 0;
  for (;;) {
    bool growing = false;
    {
      std::lock_guard<SpinLock> lock(pool.lock);
      CentralClass& central = pool.classes[arena][index];
      if (central.head != kNoSlab) {
        uint32_t number = central.head;
        SlabState& s = states[number];
        if (s.freeCount == s.carved)
          central.emptySlabs--;  // it has a block out from now on
        if (s.freeCount > 0) {
          // Whole runs from the front, until they make a batch.
          chain = s.free;
          FreeBlock* next = s.free;
          FreeBlock* last = nullptr;
          while (next != nullptr && taken < want) {
            Run run = RunAt(number, next);
            taken += run.count;
            last = run.last;
            KOMU_UNPOISON(last, sizeof(FreeBlock));
            next = last->next;
            KOMU_POISON(last, sizeof(FreeBlock));
          }
          SetNext(last, nullptr);
          s.free = next;
          s.freeCount -= taken;
        } else {
          taken = capacity - s.carved < want ? capacity - s.carved : want;
          carved = static_cast<char*>(internal::SlabAt(arena, number)) + s.carved * blockSize;
          s.carved += taken;
        }
        if (!HasBlocksToHandOut(s, capacity))
          Unlink(states, central, number);
        break;
      }
      growing = central.slabs > 0;
    }
    // A pool that needs a further slab of a class is likely to fill it.
    void* slab = internal::TakeSlab(arena, growing);
    if (!slab)
      return false;
    KOMU_POISON(slab, kSlabBytes);
    std::lock_guard<SpinLock> lock(pool.lock);
    InstallSlab_locked(pool, arena, index, slab);
  }
  // A carved range is ours alone now: link it.
  if (carved) {
    for (uint32_t i = taken; i-- > 0;) {
      auto* block = reinterpret_cast<FreeBlock*>(carved + i * blockSize);
      KOMU_UNPOISON(block, sizeof(FreeBlock));
      block->next = chain;
      block->mark = kFreeMark;
      KOMU_POISON(block, sizeof(FreeBlock));
      chain = block;
    }
  }
  entry.classes[arena][index].head = chain;
  entry.classes[arena][index].count = taken;
  return true;
}

// Gives `count` blocks from the front of the entry's list back to their
// slabs. The list is cut into runs of blocks of one slab outside the lock,
// so that the lock is held for one step per run, not per block.
void Drain(Pool& pool, CacheEntry& entry, int arena, int index, uint32_t count) {
  CachedClass& cached = entry.classes[arena][index];
  if (!cached.head || count == 0)
    return;
  if (count > cached.count)
    count = cached.count;
  cached.count -= count;
  Run runs[kRunsPerFlush];
  int runCount = 0;
  for (uint32_t moved = 0; moved < count; moved++) {
    FreeBlock* block = cached.head;
    KOMU_UNPOISON(block, sizeof(FreeBlock));
    cached.head = block->next;
    KOMU_POISON(block, sizeof(FreeBlock));
    uint32_t slab = static_cast<uint32_t>(internal::SlabIndexOf(arena, block));
    if (runCount > 0 && runs[runCount - 1].slab == slab) {
      runs[runCount - 1].last = block;  // still linked to the one before
      runs[runCount - 1].count++;
      continue;
    }
    if (runCount > 0) {
      SetNext(runs[runCount - 1].last, nullptr);
      MarkRun(runs[runCount - 1]);
    }
    if (runCount == kRunsPerFlush) {
      FlushRuns(pool, arena, index, runs, runCount);
      runCount = 0;
    }
    runs[runCount++] = Run{slab, 1, block, block};
  }
  if (runCount > 0) {
    SetNext(runs[runCount - 1].last, nullptr);
    MarkRun(runs[runCount - 1]);
    FlushRuns(pool, arena, index, runs, runCount);
  }
}

// Deleting the pool: nobody else can reach it any more, so its slabs are
// found in the owner tables without its lock.
void ReturnAllSlabs(Pool& pool) {
  Registry& registry = TheRegistry();
  for (int arena = 0; arena < kArenaCount; arena++) {
    SlabOwner* owners = registry.owners[arena];
    if (!owners)
      continue;
    size_t used = internal::SlabHighWater(arena);
    for (size_t number = 0; number < used; number++) {
      if (SlabOwner::PoolOf(owners[number].word.load(std::memory_order_relaxed)) != &pool)
        continue;
      owners[number].Clear();
      uint32_t slab = static_cast<uint32_t>(number);
      ReturnSlabs(arena, &slab, 1);
    }
  }
}

}  // namespace kernel::pool
