// A pool's central lists: per class a stack of full batches, the loose
// blocks of ended threads and a bump range in the newest slab, all under the
// pool's spin lock (kernel/PoolInternal.h). Only taking a fresh slab makes a
// system call.
#include "kernel/PoolInternal.h"

namespace kernel::pool {

namespace {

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

}  // namespace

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

}  // namespace kernel::pool
