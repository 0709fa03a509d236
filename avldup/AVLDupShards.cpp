// Sharded trees (AVLDupTree.h): one ordered collection kept in several plain
// trees so that threads changing entries of different values do not wait for
// each other.
//
// Layout: the tree record keeps its type, comparison and callbacks; its
// shards record holds one spin lock and one plain tree per shard, each
// padded to a cache line so that writers of neighbouring shards do not take
// the line from each other. An entry lives in the shard of its value:
// values are object addresses, and neighbouring addresses (objects one
// thread made one after another, from the same stretch of pool memory)
// share a shard, so that one writer keeps finding that shard's upper nodes
// in its own cache. Every shard holds its entries in entry order, so the
// merged walk sees the order of a plain tree holding them all.
//
// Shard locks are readers-writer spin locks that prefer readers: a change
// holds its shard alone; walks, lookups and counts share the shards they
// read, and so does a holder of the whole tree (AVLDupHoldShards), whose own
// walks then share the shards once more, which never waits: only a change
// holding a shard makes a reader wait, and none can while the holder shares
// it. A change holds one shard and waits for nothing else meanwhile.
#include <cstring>

#include "avldup/AVLDupInternal.h"
#include "avldup/AVLDupTree.h"

namespace {

constexpr int SHARD_BITS = 4;
static_assert(AVLDUP_SHARD_COUNT == 1 << SHARD_BITS, "the shard of a value takes SHARD_BITS bits");
// Spins on a busy shard before yielding between tries: shard locks are held
// for one tree change, a fraction of a microsecond.
constexpr int SHARD_LOCK_SPINS = 128;
// Entries a merged walk takes from one shard at a time.
constexpr int RUN_LENGTH = 32;
constexpr size_t CACHE_LINE = 64;

constexpr uint32_t SHARD_CHANGING = 0x80000000u;  // the lock word's writer bit; below it, the readers

// A cache line each: the allocation callbacks promise 8-byte alignment only,
// so a shard may straddle two lines, but never shares one with two others.
struct AVLDupShard {
  uint32_t lock;                              // SHARD_CHANGING, or the number of readers (atomic)
  AVLDupTree* tree;                           // a plain tree, guarded by lock
  char padding[CACHE_LINE - 2 * sizeof(void*)];
};
static_assert(sizeof(AVLDupShard) == CACHE_LINE, "a shard takes one cache line");

}  // namespace

struct AVLDupShards {
  void (*yieldCpu)();
  int stretchBits;  // values within 2^stretchBits bytes of each other share a shard
  AVLDupShard shard[AVLDUP_SHARD_COUNT];
};

namespace {

uint32_t ShardOf(const AVLDupShards* shards, uintptr_t value) {
  uint32_t stretch = static_cast<uint32_t>(value >> shards->stretchBits);
  return (stretch * 0x9E3779B1u) >> (32 - SHARD_BITS);  // Fibonacci hashing: stretches spread evenly
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void Pause(AVLDupShards* shards, int spins) {
  if (spins < SHARD_LOCK_SPINS) {
    CpuRelax();
  } else {
    shards->yieldCpu();
  }
}

// A change's hold: the shard alone.
void LockShard(AVLDupShards* shards, AVLDupShard* shard) {
  for (int spins = 0;; spins++) {
    uint32_t seen = 0;
    if (__atomic_load_n(&shard->lock, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&shard->lock, &seen, SHARD_CHANGING, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    Pause(shards, spins);
  }
}

void UnlockShard(AVLDupShard* shard) { __atomic_store_n(&shard->lock, 0u, __ATOMIC_RELEASE); }

// A reader's hold, shared with other readers; waits only for a change.
void ShareShard(AVLDupShards* shards, AVLDupShard* shard) {
  for (int spins = 0;; spins++) {
    uint32_t seen = __atomic_load_n(&shard->lock, __ATOMIC_RELAXED);
    if ((seen & SHARD_CHANGING) == 0 &&
        __atomic_compare_exchange_n(&shard->lock, &seen, seen + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    Pause(shards, spins);
  }
}

void UnshareShard(AVLDupShard* shard) { __atomic_fetch_sub(&shard->lock, 1u, __ATOMIC_RELEASE); }

void ShareAllShards(AVLDupShards* shards) {
  for (AVLDupShard& shard : shards->shard) ShareShard(shards, &shard);
}

void UnshareAllShards(AVLDupShards* shards) {
  for (int s = AVLDUP_SHARD_COUNT - 1; s >= 0; s--) UnshareShard(&shards->shard[s]);
}

// The bounds of a merged walk, as AVLDupIterate takes them.
struct MergedWalk {
  bool forward;
  const ThingRecord* startKey;
  int startValueMode;
  uintptr_t startValue;
  bool includeStart;
  const ThingRecord* endKey;
  int endValueMode;
  uintptr_t endValue;
  bool includeEnd;
};

// The next entries of one shard, in walk order.
struct ShardRun {
  ThingRecord* keys[RUN_LENGTH];
  uintptr_t* values[RUN_LENGTH];
  int count;  // taken
  int next;   // the first not yet visited
  bool more;  // the run was filled: entries may follow its last one
};

bool TakeIntoRun(ThingRecord* key, uintptr_t* value, void* userData) {
  ShardRun* run = static_cast<ShardRun*>(userData);
  run->keys[run->count] = key;
  run->values[run->count] = value;
  run->count++;
  return run->count < RUN_LENGTH;
}

// Fills run from the shard: from the walk's first bound, or (after) strictly
// beyond the entry (afterKey, afterValue) in walk order.
void FillRun(AVLDupTree* shardTree, const MergedWalk& walk, ShardRun* run, bool after, const ThingRecord* afterKey,
             uintptr_t afterValue) {
  run->count = 0;
  run->next = 0;
  if (!after) {
    AVLDupIterate(shardTree, walk.forward, walk.startKey, walk.startValueMode, walk.startValue, walk.includeStart,
                  walk.endKey, walk.endValueMode, walk.endValue, walk.includeEnd, TakeIntoRun, run);
  } else if (walk.forward) {
    AVLDupIterate(shardTree, true, afterKey, 0, afterValue, false, walk.endKey, walk.endValueMode, walk.endValue,
                  walk.includeEnd, TakeIntoRun, run);
  } else {
    AVLDupIterate(shardTree, false, walk.startKey, walk.startValueMode, walk.startValue, walk.includeStart, afterKey,
                  0, afterValue, false, TakeIntoRun, run);
  }
  run->more = run->count == RUN_LENGTH;
}

// Whether run a's next entry comes before run b's in walk order.
bool ComesFirst(const AVLDupTree* tree, bool forward, const ShardRun& a, const ShardRun& b) {
  int order = tree->compare(a.keys[a.next], b.keys[b.next]);
  if (order == 0) {
    uintptr_t va = *a.values[a.next], vb = *b.values[b.next];
    order = va < vb ? -1 : (va > vb ? 1 : 0);
  }
  return forward ? order < 0 : order > 0;
}

// A heap of the shards that still have entries, the one whose next entry
// comes first on top: each step of a merged walk costs a few comparisons
// instead of one per shard.
struct RunHeap {
  const AVLDupTree* tree;
  bool forward;
  ShardRun* runs;
  int order[AVLDUP_SHARD_COUNT];  // shard numbers
  int size;

  bool Before(int a, int b) const { return ComesFirst(tree, forward, runs[order[a]], runs[order[b]]); }
  void SiftDown(int at) {
    for (;;) {
      int first = at, left = 2 * at + 1, right = left + 1;
      if (left < size && Before(left, first)) first = left;
      if (right < size && Before(right, first)) first = right;
      if (first == at) return;
      int held = order[at];
      order[at] = order[first];
      order[first] = held;
      at = first;
    }
  }
};

// The merged walk over shared shards.
bool WalkLockedShards(AVLDupTree* tree, const MergedWalk& walk, AVLDupVisitFunction visit, void* userData) {
  AVLDupShards* shards = tree->shards;
  ShardRun runs[AVLDUP_SHARD_COUNT];
  RunHeap heap = {tree, walk.forward, runs, {}, 0};
  for (int s = 0; s < AVLDUP_SHARD_COUNT; s++) {
    FillRun(shards->shard[s].tree, walk, &runs[s], false, nullptr, 0);
    if (runs[s].count > 0) heap.order[heap.size++] = s;
  }
  for (int at = heap.size / 2 - 1; at >= 0; at--) heap.SiftDown(at);
  while (heap.size > 0) {
    const int best = heap.order[0];
    ShardRun& run = runs[best];
    ThingRecord* key = run.keys[run.next];
    uintptr_t value = *run.values[run.next];  // before the visitor may overwrite it
    bool goOn = visit(key, run.values[run.next], userData);
    run.next++;
    if (!goOn) return false;
    if (run.next == run.count && run.more) FillRun(shards->shard[best].tree, walk, &run, true, key, value);
    if (run.next == run.count) heap.order[0] = heap.order[--heap.size];  // this shard is done
    heap.SiftDown(0);
  }
  return true;
}

struct FirstEntry {
  const ThingRecord* key;
  uintptr_t value;
  bool found;
};

bool TakeFirst(ThingRecord* key, uintptr_t* value, void* userData) {
  FirstEntry* first = static_cast<FirstEntry*>(userData);
  first->key = key;
  first->value = *value;
  first->found = true;
  return false;
}

}  // namespace

AVLDupTree* AVLDupAllocShardedTree(uint32_t typeCode, AVLDupAllocateFunction allocate,
                                   AVLDupReleaseFunction release, void* callbackData, void (*yieldCpu)(),
                                   int stretchBits) {
  if (yieldCpu == nullptr || stretchBits < 3 || stretchBits > 30) return nullptr;
  AVLDupTree* tree = AVLDupAllocTree(typeCode, allocate, release, callbackData);
  if (tree == nullptr) return nullptr;
  AVLDupShards* shards = static_cast<AVLDupShards*>(allocate(callbackData, sizeof(AVLDupShards)));
  if (shards == nullptr) {
    AVLDupFreeTree(tree);
    return nullptr;
  }
  memset(static_cast<void*>(shards), 0, sizeof(AVLDupShards));
  shards->yieldCpu = yieldCpu;
  shards->stretchBits = stretchBits;
  for (int s = 0; s < AVLDUP_SHARD_COUNT; s++) {
    shards->shard[s].tree = AVLDupAllocTree(typeCode, allocate, release, callbackData);
    if (shards->shard[s].tree != nullptr) continue;
    while (--s >= 0) AVLDupFreeTree(shards->shard[s].tree);
    release(callbackData, shards);
    AVLDupFreeTree(tree);
    return nullptr;
  }
  tree->shards = shards;
  return tree;
}

bool AVLDupIsSharded(const AVLDupTree* tree) { return tree != nullptr && tree->shards != nullptr; }

void AVLDupHoldShards(AVLDupTree* tree) {
  if (AVLDupIsSharded(tree)) ShareAllShards(tree->shards);
}

void AVLDupReleaseShards(AVLDupTree* tree) {
  if (AVLDupIsSharded(tree)) UnshareAllShards(tree->shards);
}

void AVLDupShardedFree(AVLDupTree* tree) {
  AVLDupShards* shards = tree->shards;
  for (int s = AVLDUP_SHARD_COUNT - 1; s >= 0; s--) AVLDupFreeTree(shards->shard[s].tree);
  tree->release(tree->callbackData, shards);
  tree->shards = nullptr;
}

int32_t AVLDupShardedCount(const AVLDupTree* tree) {
  AVLDupShards* shards = tree->shards;
  int32_t count = 0;
  for (AVLDupShard& shard : shards->shard) {
    ShareShard(shards, &shard);
    count += AVLDupGetTreeCount(shard.tree);
    UnshareShard(&shard);
  }
  return count;
}

int AVLDupShardedAdd(AVLDupTree* tree, const ThingRecord* key, uintptr_t value) {
  AVLDupShard* shard = &tree->shards->shard[ShardOf(tree->shards, value)];
  LockShard(tree->shards, shard);
  int result = AVLDupAdd(shard->tree, key, value);
  UnlockShard(shard);
  return result;
}

bool AVLDupShardedDelete(AVLDupTree* tree, const ThingRecord* key, uintptr_t value) {
  AVLDupShard* shard = &tree->shards->shard[ShardOf(tree->shards, value)];
  LockShard(tree->shards, shard);
  bool deleted = AVLDupDelete(shard->tree, key, value);
  UnlockShard(shard);
  return deleted;
}

bool AVLDupShardedKeyAndValueExists(AVLDupTree* tree, const ThingRecord* key, uintptr_t value) {
  AVLDupShard* shard = &tree->shards->shard[ShardOf(tree->shards, value)];
  ShareShard(tree->shards, shard);
  bool exists = AVLDupKeyAndValueExists(shard->tree, key, value);
  UnshareShard(shard);
  return exists;
}

bool AVLDupShardedIterate(AVLDupTree* tree, bool forward, const ThingRecord* startKey, int startValueMode,
                          uintptr_t startValue, bool includeStart, const ThingRecord* endKey, int endValueMode,
                          uintptr_t endValue, bool includeEnd, AVLDupVisitFunction visit, void* userData) {
  MergedWalk walk = {forward, startKey, startValueMode, startValue, includeStart,
                     endKey,  endValueMode, endValue, includeEnd};
  ShareAllShards(tree->shards);
  bool completed = WalkLockedShards(tree, walk, visit, userData);
  UnshareAllShards(tree->shards);
  return completed;
}

uintptr_t AVLDupShardedFind(AVLDupTree* tree, const ThingRecord* key) {
  FirstEntry first = {nullptr, 0, false};
  AVLDupShardedIterate(tree, true, key, -1, 0, true, key, +1, 0, true, TakeFirst, &first);
  return first.found ? first.value : 0;
}

uintptr_t AVLDupShardedFindNextOrPrevious(AVLDupTree* tree, const ThingRecord** key, bool forward) {
  FirstEntry first = {nullptr, 0, false};
  // The smallest value of the next larger key, or the largest of the next
  // smaller one: the first entry of a walk beyond every value of *key.
  if (forward) {
    AVLDupShardedIterate(tree, true, *key, +1, 0, false, nullptr, 0, 0, false, TakeFirst, &first);
  } else {
    AVLDupShardedIterate(tree, false, nullptr, 0, 0, false, *key, -1, 0, false, TakeFirst, &first);
  }
  if (!first.found) return 0;
  *key = first.key;
  return first.value;
}
