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

// Detaches `want` blocks (1 <= want <= length) from the front of the list
// *list and leaves the rest there. Answers the first block and the last one
// in *last (its link cleared).
FreeBlock* DetachFront(FreeBlock** list, uint32_t want, FreeBlock** last) {
  FreeBlock* first = *list;
  FreeBlock* end = first;
  KOMU_UNPOISON(end, sizeof(FreeBlock));
  for (uint32_t count = 1; count < want; count++) {
    FreeBlock* next = end->next;
    KOMU_POISON(end, sizeof(FreeBlock));
    end = next;
    KOMU_UNPOISON(end, sizeof(FreeBlock));
  }
  *list = end->next;
  end->next = nullptr;
  KOMU_POISON(end, sizeof(FreeBlock));
  *last = end;
  return first;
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

constexpr int kMaxCarvedRanges = 4;
constexpr int kMaxReturnsPerDrain = 8;

}  // namespace

// Fills the entry's empty list of the class with up to one batch of free
// blocks: from the free lists of the slabs first on the class's list, then
// by carving their untouched blocks, and from a new slab when the list is
// empty. Fresh blocks are linked outside the lock, since touching them may
// fault their pages in. Answers false when the pool has no block left and
// the arena is full.
bool Refill(Pool& pool, CacheEntry& entry, int arena, int index) {
  const size_t blockSize = kClasses[index].size;
  const uint32_t want = kClasses[index].batch;
  const uint32_t capacity = CapacityOf(index);
  SlabState* states = StatesOf(arena);
  struct Carved {
    char* first;
    uint32_t count;
  } carved[kMaxCarvedRanges];
  int carvedCount = 0;
  FreeBlock* chain = nullptr;
  FreeBlock* chainEnd = nullptr;
  uint32_t taken = 0;
  for (;;) {
    bool growing = false;
    {
      std::lock_guard<SpinLock> lock(pool.lock);
      CentralClass& central = pool.classes[arena][index];
      while (taken < want && central.head != kNoSlab && carvedCount < kMaxCarvedRanges) {
        uint32_t number = central.head;
        SlabState& s = states[number];
        if (s.freeCount == s.carved)
          central.emptySlabs--;  // it has a block out from now on
        if (s.freeCount > 0) {
          uint32_t n = s.freeCount < want - taken ? s.freeCount : want - taken;
          FreeBlock* last = nullptr;
          FreeBlock* first = DetachFront(&s.free, n, &last);
          s.freeCount -= n;
          taken += n;
          if (chainEnd) {
            KOMU_UNPOISON(chainEnd, sizeof(FreeBlock));
            chainEnd->next = first;
            KOMU_POISON(chainEnd, sizeof(FreeBlock));
          } else {
            chain = first;
          }
          chainEnd = last;
        }
        if (taken < want && s.carved < capacity) {
          uint32_t n = capacity - s.carved < want - taken ? capacity - s.carved : want - taken;
          carved[carvedCount++] = {static_cast<char*>(internal::SlabAt(arena, number)) + s.carved * blockSize, n};
          s.carved += n;
          taken += n;
        }
        if (!HasBlocksToHandOut(s, capacity))
          Unlink(states, central, number);
      }
      if (taken > 0)
        break;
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
  // The carved ranges are ours alone now: link them in front of the chain.
  for (int r = 0; r < carvedCount; r++) {
    for (uint32_t i = carved[r].count; i-- > 0;) {
      auto* block = reinterpret_cast<FreeBlock*>(carved[r].first + i * blockSize);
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
// slabs. A slab that falls empty goes to the end of its class's list, or
// back to the arena when the class already keeps enough empty slabs.
void Drain(Pool& pool, CacheEntry& entry, int arena, int index, uint32_t count) {
  CachedClass& cached = entry.classes[arena][index];
  if (!cached.head || count == 0)
    return;
  if (count > cached.count)
    count = cached.count;
  cached.count -= count;
  const uint32_t capacity = CapacityOf(index);
  SlabState* states = StatesOf(arena);
  uint32_t returns[kMaxReturnsPerDrain];
  int returnCount = 0;
  {
    std::lock_guard<SpinLock> lock(pool.lock);
    CentralClass& central = pool.classes[arena][index];
    for (uint32_t moved = 0; moved < count; moved++) {
      FreeBlock* block = cached.head;
      KOMU_UNPOISON(block, sizeof(FreeBlock));
      cached.head = block->next;
      uint32_t number = static_cast<uint32_t>(internal::SlabIndexOf(arena, block));
      SlabState& s = states[number];
      bool listed = HasBlocksToHandOut(s, capacity);
      block->next = s.free;
      KOMU_POISON(block, sizeof(FreeBlock));
      s.free = block;
      s.freeCount++;
      if (!listed)
        PushFront(states, central, number);
      if (s.freeCount == s.carved) {  // fell empty
        Unlink(states, central, number);
        if (central.emptySlabs >= kEmptySlabsKept && returnCount < kMaxReturnsPerDrain) {
          TheRegistry().owners[arena][number].Clear();
          central.slabs--;
          returns[returnCount++] = number;
        } else {
          central.emptySlabs++;
          PushBack(states, central, number);
        }
      }
    }
  }
  ReturnSlabs(arena, returns, returnCount);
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
