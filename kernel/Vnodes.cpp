// The vnode layer: the kernel's references to a volume's objects.
//
// Each (volume, VNodeID) that the layer knows has one entry:
//
//   state     | meaning                                     | node valid
//   ----------|---------------------------------------------|-----------
//   kUnloaded | handed out before, written back since        | no
//   kLoading  | read_vnode runs (outside the stripe lock)    | no
//   kLoaded   | the file system's node is known              | yes
//   kLeaving  | write_vnode or remove_vnode runs (outside)   | yes
//
// A kUnloaded entry only remembers that the file system handed the number
// out (VnodeWasHandedOut); a remove_vnode callback forgets the entry.
//
// A removed object's number may be handed out again before its removal has
// returned: remove_vnode frees the record, and another thread may create an
// object at the same address at once. new_vnode then takes the leaving entry
// out of the stripe's table (it is "superseded": nobody can find it, and its
// removal recycles it when it returns) and enters a fresh one. The stripe
// counts its superseded entries, so a flush still sees the removal running.
//
// Locks and their order (no thread holds two stripe locks or two shard
// locks):
//   1. a stripe's mutex: the entries whose vnid hashes to the stripe, their
//      states and flags, the stripe's hash table and free entries, and every
//      change of a reference count to or from 0;
//   2. an LRU shard's mutex: the shard's list links and length.
// The volume table is read without a lock (attach and detach happen while
// no call for that volume is in flight); attach and detach take tableMutex.
// No layer lock is held while the file system is called: read_vnode may call
// get_vnode for other objects, and every callback takes file-system locks.
// Threads that meet an entry in kLoading or kLeaving wait on the stripe's
// condition variable until it settles, then look again; but an entry whose
// removal runs is answered B_ENTRY_NOT_FOUND at once (below).
//
// The LRU lists. A kLoaded entry enters its shard's list when its last
// reference goes. A get_vnode that finds it there leaves it in place and only
// marks it used, so that taking a cached object costs the stripe lock alone;
// the list may therefore hold entries that are referenced again. When a
// shard's list is longer than its share of the cache limit, the oldest entry
// is looked at: a referenced one leaves the list, a used one is moved to the
// young end with its mark cleared, and an unreferenced, unused one is written
// back (write_vnode) and becomes kUnloaded. The shards divide the limit;
// a limit below kEntriesPerShard * 2 keeps a single list, which is exact LRU
// order of last use. An entry stays in the shard it joined; a change of the
// limit that leaves fewer shards empties the others. An entry the file
// system marked with WriteBackWhenUnused never enters a list: its last
// reference going writes it back at once (queued like a removal when the
// release is deferred).
//
// Lock-free paths. A reference count moves between 0 and 1 only under the
// stripe lock. A get_vnode of an object somebody holds and a put_vnode that is
// not the last change the count alone (compare-and-swap) after finding the
// entry without the lock, and VnodeWasHandedOut answers true the same way;
// anything else looks again under the lock. Entries are reused, never freed,
// while the volume is attached, and replaced bucket arrays are kept, so such
// a reader only ever reads entries; a count taken on an entry that meanwhile
// became another object's is given back with put_vnode.
//
// Deferred release (LockChecker.h): when the last reference goes while the
// thread holds file-system locks or is inside a call bracket, the reference
// count drops at once but the callback is queued on the thread: for a
// removed object its removal, for any other the eviction of its shard's
// surplus. A queued removal runs only if the entry is still loaded,
// unreferenced and removed when the queue is run (get_vnode may have taken
// it again meanwhile, or another thread released it).
//
// read_vnode runs inside the checker's read_vnode bracket (it may take no
// lock); write_vnode and remove_vnode run only when the thread holds no lock.
//
// Waiting for a leaving entry. A thread that meets an entry in kLeaving may
// hold file-system locks (a lookup holds its directory or index), so what a
// leaving callback does must never need them:
//   - remove_vnode takes locks (the object leaves its indices), so nobody
//     waits for it: get_vnode of an entry whose removal runs answers
//     B_ENTRY_NOT_FOUND at once. The object is gone; an index lookup that
//     still found it there would otherwise wait for the removal while the
//     removal waits for the index the lookup holds.
//   - write_vnode takes no lock (the checker's write_vnode bracket), and what
//     either callback gives back with put_vnode (a view its object) is queued
//     on the thread and released only once the leaving entry has settled.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

constexpr int kStripeBits = 6;
constexpr int kStripes = 1 << kStripeBits;  // enough that 15 threads rarely meet on one
// Each LRU shard holds at least this many objects of the limit, so that the
// oldest of a shard is close to the oldest of the volume.
constexpr size_t kEntriesPerShard = 4096;
constexpr int kInitialBucketBits = 4;
// Volumes attached at once (the table keeps tombstones of detached ones,
// reused by later attaches).
constexpr size_t kVolumeSlots = 4096;

struct Entry {
  enum State : uint8_t { kUnloaded, kLoading, kLoaded, kLeaving };
  std::atomic<vnode_id> vnid{0};       // see "Lock-free paths"
  std::atomic<Entry*> hashNext{nullptr};  // stripe's bucket chain, or its free list
  Entry* lruOlder = nullptr;   // shard's list, when inLru
  Entry* lruYounger = nullptr;
  std::atomic<void*> node{nullptr};  // kLoaded and kLeaving
  std::atomic<int64_t> references{0};
  std::thread::id loader;      // kLoading only
  State state = kUnloaded;
  bool removed = false;
  bool superseded = false;     // kLeaving, out of the table: a new entry has its vnid
  bool uncached = false;       // WriteBackWhenUnused: never listed, written back at once
  std::atomic<bool> handedOut{false};  // see VnodeWasHandedOut
  bool inLru = false;          // guarded by the shard's mutex (and the stripe's)
  bool usedInLru = false;      // taken again while in the list
  uint8_t stripe = 0;
  uint8_t lruShard = 0;        // the shard whose list holds it, when inLru
};

// A stripe's bucket array; replaced ones are kept until the volume goes, for
// readers that may still walk them.
struct Buckets {
  int bits;
  std::atomic<Entry*> heads[1];  // 1 << bits of them
};

struct alignas(64) Stripe {
  std::mutex mutex;
  std::condition_variable settled;  // an entry of this stripe left kLoading/kLeaving
  std::atomic<Buckets*> buckets{nullptr};  // written under mutex, read without
  std::vector<Buckets*> retired;    // guarded by mutex
  Entry* freeEntries = nullptr;     // guarded by mutex; linked through hashNext
  size_t entryCount = 0;            // guarded by mutex
  size_t supersededLeaving = 0;     // guarded by mutex; removals still running of superseded entries
};

struct alignas(64) Shard {
  std::mutex mutex;
  Entry* oldest = nullptr;  // guarded by mutex
  Entry* youngest = nullptr;
  size_t length = 0;
};

struct Volume {
  nspace_id nsid = 0;
  const vnode_ops* ops = nullptr;
  std::atomic<void*> ns{nullptr};
  // Changed only by SetVnodeCacheLimit. An entry stays in the shard it was
  // listed in; shards at or past shardCount keep nothing and are emptied.
  std::atomic<size_t> limit{kDefaultVnodeCacheLimit};
  std::atomic<int> shardCount{1};
  Stripe stripes[kStripes];
  Shard shards[kStripes];
};

struct VolumeSlot {
  static constexpr int64_t kNeverUsed = INT64_MIN;
  std::atomic<int64_t> key{kNeverUsed};
  std::atomic<Volume*> volume{nullptr};  // nullptr: detached (tombstone) or being attached
};

struct Layer {
  std::mutex tableMutex;                            // attach, detach, limit changes
  VolumeSlot slots[kVolumeSlots];
  size_t cacheLimit = kDefaultVnodeCacheLimit;      // guarded by tableMutex
  std::atomic<status_t> failNextNewVnode{B_OK};
};

// One callback put_vnode owes, queued on the thread that owes it.
struct DeferredRelease {
  nspace_id nsid;
  vnode_id vnid;  // the removed or uncached object
  int shard;      // kDeferredRemoval, kDeferredWriteBack, else the shard whose surplus is to be evicted
};
constexpr int kDeferredRemoval = -1;
constexpr int kDeferredWriteBack = -2;  // of an uncached object (WriteBackWhenUnused)
thread_local std::vector<DeferredRelease> t_deferred;
thread_local bool t_runningDeferred = false;

Layer& TheLayer() {
  static Layer* layer = new Layer;  // outlives static destructors
  return *layer;
}

// ---- Volume table -----------------------------------------------------------------

size_t SlotOf(nspace_id nsid) {
  return (static_cast<uint32_t>(nsid) * 2654435761u) % kVolumeSlots;
}

Volume* FindVolume(nspace_id nsid) {
  Layer& layer = TheLayer();
  size_t index = SlotOf(nsid);
  for (size_t probe = 0; probe < kVolumeSlots; probe++) {
    VolumeSlot& slot = layer.slots[(index + probe) % kVolumeSlots];
    int64_t key = slot.key.load(std::memory_order_acquire);
    if (key == VolumeSlot::kNeverUsed)
      return nullptr;
    if (key == nsid) {
      Volume* volume = slot.volume.load(std::memory_order_acquire);
      return volume && volume->nsid == nsid ? volume : nullptr;
    }
  }
  return nullptr;
}

// The slot that holds nsid, else the first free one on its probe path.
VolumeSlot* SlotForAttach_locked(Layer& layer, nspace_id nsid) {
  size_t index = SlotOf(nsid);
  VolumeSlot* firstFree = nullptr;
  for (size_t probe = 0; probe < kVolumeSlots; probe++) {
    VolumeSlot& slot = layer.slots[(index + probe) % kVolumeSlots];
    int64_t key = slot.key.load(std::memory_order_relaxed);
    if (key == nsid)
      return &slot;
    if (key == VolumeSlot::kNeverUsed)
      return firstFree ? firstFree : &slot;
    if (!firstFree && slot.volume.load(std::memory_order_relaxed) == nullptr)
      firstFree = &slot;
  }
  return firstFree;
}

template <typename Visit>
void ForEachVolume_locked(Layer& layer, Visit visit) {
  for (VolumeSlot& slot : layer.slots)
    if (Volume* volume = slot.volume.load(std::memory_order_relaxed))
      visit(*volume);
}

// ---- Entries --------------------------------------------------------------------

uint64_t HashOf(vnode_id vnid) {
  return static_cast<uint64_t>(vnid) * 0x9E3779B97F4A7C15ull;  // VNodeIDs are aligned addresses
}

Stripe& StripeOf(Volume& volume, vnode_id vnid, int* index = nullptr) {
  int stripe = static_cast<int>(HashOf(vnid) >> (64 - kStripeBits));
  if (index)
    *index = stripe;
  return volume.stripes[stripe];
}

size_t BucketOf(const Buckets& buckets, vnode_id vnid) {
  return static_cast<size_t>((HashOf(vnid) << kStripeBits) >> (64 - buckets.bits));
}

template <typename Visit>
void ForEachEntry_locked(Stripe& stripe, Visit visit) {
  Buckets* buckets = stripe.buckets.load(std::memory_order_relaxed);
  if (!buckets)
    return;
  for (size_t b = 0; b < (size_t{1} << buckets->bits); b++)
    for (Entry* entry = buckets->heads[b].load(std::memory_order_relaxed); entry;
         entry = entry->hashNext.load(std::memory_order_relaxed))
      visit(entry);
}

Entry* Find_locked(Stripe& stripe, vnode_id vnid) {
  Buckets* buckets = stripe.buckets.load(std::memory_order_relaxed);
  if (!buckets)
    return nullptr;
  for (Entry* entry = buckets->heads[BucketOf(*buckets, vnid)].load(std::memory_order_relaxed); entry;
       entry = entry->hashNext.load(std::memory_order_relaxed))
    if (entry->vnid.load(std::memory_order_relaxed) == vnid)
      return entry;
  return nullptr;
}

// Without the stripe lock: an entry that had vnid when it was looked at, or
// nullptr. Entries are never freed while the volume lives and bucket arrays
// are kept, so the walk only ever reads entries; a walk that a concurrent
// change sends astray ends at a null link or the step bound and finds nothing,
// and the caller then looks again under the lock.
Entry* FindWithoutLock(Stripe& stripe, vnode_id vnid) {
  constexpr int kMaxSteps = 64;
  Buckets* buckets = stripe.buckets.load(std::memory_order_acquire);
  if (!buckets)
    return nullptr;
  Entry* entry = buckets->heads[BucketOf(*buckets, vnid)].load(std::memory_order_acquire);
  for (int step = 0; entry && step < kMaxSteps; step++) {
    if (entry->vnid.load(std::memory_order_acquire) == vnid)
      return entry;
    entry = entry->hashNext.load(std::memory_order_acquire);
  }
  return nullptr;
}

Buckets* NewBuckets(int bits) {
  size_t count = size_t{1} << bits;
  void* memory = ::operator new(sizeof(Buckets) + (count - 1) * sizeof(std::atomic<Entry*>));
  Buckets* buckets = static_cast<Buckets*>(memory);
  buckets->bits = bits;
  for (size_t b = 0; b < count; b++)
    new (&buckets->heads[b]) std::atomic<Entry*>(nullptr);
  return buckets;
}

void Grow_locked(Stripe& stripe) {
  Buckets* old = stripe.buckets.load(std::memory_order_relaxed);
  Buckets* grown = NewBuckets(old ? old->bits + 1 : kInitialBucketBits);
  if (old) {
    for (size_t b = 0; b < (size_t{1} << old->bits); b++) {
      Entry* chain = old->heads[b].load(std::memory_order_relaxed);
      while (chain) {
        Entry* next = chain->hashNext.load(std::memory_order_relaxed);
        std::atomic<Entry*>& head = grown->heads[BucketOf(*grown, chain->vnid.load(std::memory_order_relaxed))];
        chain->hashNext.store(head.load(std::memory_order_relaxed), std::memory_order_release);
        head.store(chain, std::memory_order_relaxed);
        chain = next;
      }
    }
    stripe.retired.push_back(old);
  }
  stripe.buckets.store(grown, std::memory_order_release);
}

Entry* Insert_locked(Stripe& stripe, int stripeIndex, vnode_id vnid) {
  Buckets* buckets = stripe.buckets.load(std::memory_order_relaxed);
  if (!buckets || stripe.entryCount >= (size_t{1} << buckets->bits)) {
    Grow_locked(stripe);
    buckets = stripe.buckets.load(std::memory_order_relaxed);
  }
  Entry* entry = stripe.freeEntries;
  if (entry) {
    stripe.freeEntries = entry->hashNext.load(std::memory_order_relaxed);
  } else {
    entry = new Entry;
  }
  entry->state = Entry::kUnloaded;
  entry->removed = false;
  entry->superseded = false;
  entry->uncached = false;
  entry->handedOut.store(false, std::memory_order_relaxed);
  entry->inLru = entry->usedInLru = false;
  entry->stripe = static_cast<uint8_t>(stripeIndex);
  entry->vnid.store(vnid, std::memory_order_relaxed);
  std::atomic<Entry*>& head = buckets->heads[BucketOf(*buckets, vnid)];
  entry->hashNext.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
  head.store(entry, std::memory_order_release);
  stripe.entryCount++;
  return entry;
}

// Takes the entry out of its bucket chain. Its own link is left as it was,
// so that a reader walking the chain without the lock still reaches the rest.
void Unhash_locked(Stripe& stripe, Entry* entry) {
  Buckets* buckets = stripe.buckets.load(std::memory_order_relaxed);
  std::atomic<Entry*>* link = &buckets->heads[BucketOf(*buckets, entry->vnid.load(std::memory_order_relaxed))];
  for (Entry* at = link->load(std::memory_order_relaxed); at; at = link->load(std::memory_order_relaxed)) {
    if (at == entry) {
      link->store(entry->hashNext.load(std::memory_order_relaxed), std::memory_order_release);
      stripe.entryCount--;
      return;
    }
    link = &at->hashNext;
  }
}

// An entry that is out of the table goes to the stripe's free list; a reader
// may still be looking at it, and sees a reference count of 0.
void Recycle_locked(Stripe& stripe, Entry* entry) {
  entry->handedOut.store(false, std::memory_order_relaxed);
  entry->hashNext.store(stripe.freeEntries, std::memory_order_release);
  stripe.freeEntries = entry;
}

void Erase_locked(Stripe& stripe, Entry* entry) {
  Unhash_locked(stripe, entry);
  Recycle_locked(stripe, entry);
}

void FreeStripe(Stripe& stripe) {
  std::vector<Entry*> all;
  ForEachEntry_locked(stripe, [&](Entry* entry) { all.push_back(entry); });
  for (Entry* entry : all)
    delete entry;
  while (Entry* entry = stripe.freeEntries) {
    stripe.freeEntries = entry->hashNext.load(std::memory_order_relaxed);
    delete entry;
  }
  ::operator delete(stripe.buckets.load(std::memory_order_relaxed));
  for (Buckets* old : stripe.retired)
    ::operator delete(old);
}

// ---- LRU shards (shard mutex held) ---------------------------------------------------

void Unlink_locked(Shard& shard, Entry* entry) {
  (entry->lruOlder ? entry->lruOlder->lruYounger : shard.oldest) = entry->lruYounger;
  (entry->lruYounger ? entry->lruYounger->lruOlder : shard.youngest) = entry->lruOlder;
  entry->lruOlder = entry->lruYounger = nullptr;
  entry->inLru = false;
  shard.length--;
}

void Append_locked(Shard& shard, int shardIndex, Entry* entry) {
  entry->lruOlder = shard.youngest;
  entry->lruYounger = nullptr;
  (shard.youngest ? shard.youngest->lruYounger : shard.oldest) = entry;
  shard.youngest = entry;
  entry->lruShard = static_cast<uint8_t>(shardIndex);
  entry->inLru = true;
  entry->usedInLru = false;
  shard.length++;
}

// The shard a newly listed entry joins.
int ShardIndexOf(const Volume& volume, const Entry* entry) {
  return entry->stripe % volume.shardCount.load(std::memory_order_relaxed);
}

size_t ShardLimit(const Volume& volume, int shard) {
  size_t limit = volume.limit.load(std::memory_order_relaxed);
  size_t count = static_cast<size_t>(volume.shardCount.load(std::memory_order_relaxed));
  if (static_cast<size_t>(shard) >= count)
    return 0;
  return limit / count + (static_cast<size_t>(shard) < limit % count ? 1 : 0);
}

int ShardCountFor(size_t limit) {
  size_t count = limit / (2 * kEntriesPerShard);
  return count < 1 ? 1 : count > kStripes ? kStripes : static_cast<int>(count);
}

// Requires the entry's stripe lock.
void LeaveLru_locked(Volume& volume, Entry* entry) {
  if (!entry->inLru)
    return;
  Shard& shard = volume.shards[entry->lruShard];
  std::lock_guard<std::mutex> hold(shard.mutex);
  Unlink_locked(shard, entry);
}

// ---- Callbacks -------------------------------------------------------------------------

status_t Bug(const char* operation, nspace_id nsid, vnode_id vnid, const char* what,
             status_t status) {
  internal::LogLine("kernel: %s(%d, %lld): Bug! %s\n", operation, static_cast<int>(nsid),
                    static_cast<long long>(vnid), what);
  return status;
}

// Runs one leaving callback outside the stripe lock; a written-back entry
// becomes kUnloaded, a removed one is forgotten.
void Release_locked(Volume& volume, Stripe& stripe, std::unique_lock<std::mutex>& lock,
                    Entry* entry, bool remove) {
  LeaveLru_locked(volume, entry);
  entry->state = Entry::kLeaving;
  void* node = entry->node.load(std::memory_order_relaxed);
  vnode_id vnid = entry->vnid.load(std::memory_order_relaxed);
  void* ns = volume.ns.load(std::memory_order_acquire);
  lock.unlock();
  internal::CheckVnodeCallbackAllowed(remove ? "remove_vnode" : "write_vnode");
  int result = 0;
  internal::EnterLeavingCallback(!remove);
  if (remove && volume.ops->remove_vnode)
    result = volume.ops->remove_vnode(ns, node, 0);
  else if (!remove && volume.ops->write_vnode)
    result = volume.ops->write_vnode(ns, node, 0);
  internal::LeaveLeavingCallback(!remove);
  lock.lock();
  if (result != 0)
    internal::LogLine("kernel: %s of vnode %lld answered %d\n",
                      remove ? "remove_vnode" : "write_vnode", static_cast<long long>(vnid),
                      result);
  if (remove && entry->superseded) {
    // Out of the table already: its number belongs to a newer object.
    entry->superseded = false;
    stripe.supersededLeaving--;
    Recycle_locked(stripe, entry);
  } else if (remove) {
    Erase_locked(stripe, entry);  // the file system freed it: the number is dead
  } else {
    entry->state = Entry::kUnloaded;
    entry->uncached = false;
    entry->node.store(nullptr, std::memory_order_relaxed);
  }
  stripe.settled.notify_all();
}

// Looks at the oldest entry of a shard whose list is longer than `keep`
// (SIZE_MAX: its share of the limit): a referenced entry leaves the list, a
// used one gets a second turn, any other is written back. False when the
// shard is within bounds.
bool TrimShardOnce(Volume& volume, int shardIndex, size_t keep) {
  Shard& shard = volume.shards[shardIndex];
  vnode_id vnid;
  {
    std::lock_guard<std::mutex> hold(shard.mutex);
    size_t bound = keep == SIZE_MAX ? ShardLimit(volume, shardIndex) : keep;
    if (shard.length <= bound || !shard.oldest)
      return false;
    vnid = shard.oldest->vnid.load(std::memory_order_relaxed);
  }
  Stripe& stripe = StripeOf(volume, vnid);
  std::unique_lock<std::mutex> lock(stripe.mutex);
  Entry* entry = Find_locked(stripe, vnid);
  if (!entry || !entry->inLru)
    return true;  // moved on meanwhile: look again
  bool evict = false;
  {
    Shard& owner = volume.shards[entry->lruShard];
    std::lock_guard<std::mutex> hold(owner.mutex);
    if (entry->references.load(std::memory_order_relaxed) > 0 || entry->state != Entry::kLoaded) {
      Unlink_locked(owner, entry);
    } else if (entry->usedInLru && keep == SIZE_MAX) {
      Unlink_locked(owner, entry);
      Append_locked(owner, entry->lruShard, entry);
    } else {
      evict = true;
    }
  }
  if (evict)
    Release_locked(volume, stripe, lock, entry, false);
  return true;
}

void TrimShard(Volume& volume, int shardIndex) {
  while (TrimShardOnce(volume, shardIndex, SIZE_MAX)) {
  }
}

void TrimVolume(Volume& volume) {
  for (int shard = 0; shard < kStripes; shard++)
    TrimShard(volume, shard);
}

// Takes one more reference of an object somebody holds already, without the
// stripe lock; false when the caller must look under the lock.
bool TakeHeldWithoutLock(nspace_id nsid, Stripe& stripe, vnode_id vnid, void** node) {
  Entry* entry = FindWithoutLock(stripe, vnid);
  if (!entry)
    return false;
  int64_t count = entry->references.load(std::memory_order_relaxed);
  while (count >= 1) {
    if (!entry->references.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
      continue;
    // Held now, so the entry cannot be forgotten or reused; but it may have
    // been reused for another object between the look and the count.
    vnode_id held = entry->vnid.load(std::memory_order_acquire);
    if (held == vnid) {
      *node = entry->node.load(std::memory_order_relaxed);
      return true;
    }
    put_vnode(nsid, held);
    return false;
  }
  return false;
}

}  // namespace

status_t get_vnode(nspace_id nsid, vnode_id vnid, void** node) {
  if (!node)
    return B_BAD_VALUE;
  Volume* volume = FindVolume(nsid);
  if (!volume)
    return Bug("get_vnode", nsid, vnid, "unknown volume", B_BAD_VALUE);
  int stripeIndex = 0;
  Stripe& stripe = StripeOf(*volume, vnid, &stripeIndex);
  if (TakeHeldWithoutLock(nsid, stripe, vnid, node))
    return B_OK;
  std::unique_lock<std::mutex> lock(stripe.mutex);
  for (;;) {
    Entry* entry = Find_locked(stripe, vnid);
    if (entry && entry->state == Entry::kLoaded) {
      if (entry->references.fetch_add(1, std::memory_order_acq_rel) == 0)
        entry->usedInLru = true;  // stays listed; trimming sees it is taken
      *node = entry->node.load(std::memory_order_relaxed);
      return B_OK;
    }
    if (entry && entry->state == Entry::kLeaving && entry->removed)
      return B_ENTRY_NOT_FOUND;  // being destroyed; its removal may need our caller's locks
    if (entry && entry->state != Entry::kUnloaded) {
      if (entry->state == Entry::kLoading && entry->loader == std::this_thread::get_id())
        return Bug("get_vnode", nsid, vnid, "read_vnode asked for its own object", B_BUSY);
      stripe.settled.wait(lock);
      continue;
    }

    if (!entry)
      entry = Insert_locked(stripe, stripeIndex, vnid);
    entry->state = Entry::kLoading;
    entry->loader = std::this_thread::get_id();
    void* ns = volume->ns.load(std::memory_order_acquire);
    lock.unlock();
    void* loaded = nullptr;
    internal::EnterReadVnode();
    int result = volume->ops->read_vnode ? volume->ops->read_vnode(ns, vnid, 0, &loaded)
                                         : B_UNSUPPORTED;
    internal::LeaveReadVnode();
    lock.lock();
    stripe.settled.notify_all();
    if (result != 0 || !loaded) {
      entry->uncached = false;
      if (entry->handedOut.load(std::memory_order_relaxed))
        entry->state = Entry::kUnloaded;
      else
        Erase_locked(stripe, entry);
      return result != 0 ? result : Bug("get_vnode", nsid, vnid, "read_vnode gave no node",
                                        B_ERROR);
    }
    entry->state = Entry::kLoaded;
    entry->node.store(loaded, std::memory_order_relaxed);
    entry->handedOut.store(true, std::memory_order_relaxed);
    entry->references.store(1, std::memory_order_release);  // publishes node
    *node = loaded;
    return B_OK;
  }
}

status_t put_vnode(nspace_id nsid, vnode_id vnid) {
  Volume* volume = FindVolume(nsid);
  if (!volume)
    return Bug("put_vnode", nsid, vnid, "unknown volume", B_BAD_VALUE);
  Stripe& stripe = StripeOf(*volume, vnid);
  if (Entry* held = FindWithoutLock(stripe, vnid)) {
    // Not the last reference: no lock needed (see "Lock-free paths").
    int64_t count = held->references.load(std::memory_order_relaxed);
    while (count >= 2)
      if (held->references.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
        return B_OK;
  }
  std::unique_lock<std::mutex> lock(stripe.mutex);
  Entry* entry = Find_locked(stripe, vnid);
  if (!entry || entry->state != Entry::kLoaded)
    return Bug("put_vnode", nsid, vnid, "vnode not loaded", B_BAD_VALUE);
  if (entry->references.load(std::memory_order_relaxed) <= 0)
    return Bug("put_vnode", nsid, vnid, "reference count would go negative", B_ERROR);
  if (entry->references.fetch_sub(1, std::memory_order_acq_rel) > 1)
    return B_OK;
  bool defer = internal::MustDeferVnodeCallbacks();
  if (entry->removed) {
    if (defer) {
      t_deferred.push_back(DeferredRelease{nsid, vnid, kDeferredRemoval});
      return B_OK;
    }
    Release_locked(*volume, stripe, lock, entry, true);
    lock.unlock();
    internal::RunDeferredVnodeReleases();  // what the removal gave back
    return B_OK;
  }
  if (entry->uncached) {
    if (defer) {
      t_deferred.push_back(DeferredRelease{nsid, vnid, kDeferredWriteBack});
      return B_OK;
    }
    Release_locked(*volume, stripe, lock, entry, false);
    lock.unlock();
    internal::RunDeferredVnodeReleases();  // what the write-back gave back
    return B_OK;
  }
  if (entry->inLru)
    return B_OK;  // listed still, marked used when it was taken
  int shardIndex = ShardIndexOf(*volume, entry);
  bool over;
  {
    Shard& shard = volume->shards[shardIndex];
    std::lock_guard<std::mutex> hold(shard.mutex);
    Append_locked(shard, shardIndex, entry);
    over = shard.length > ShardLimit(*volume, shardIndex);
  }
  lock.unlock();
  if (over) {
    if (defer) {
      t_deferred.push_back(DeferredRelease{nsid, 0, shardIndex});
    } else {
      TrimShard(*volume, shardIndex);
      internal::RunDeferredVnodeReleases();  // what the write-backs gave back
    }
  }
  return B_OK;
}

status_t new_vnode(nspace_id nsid, vnode_id vnid, void* node) {
  Layer& layer = TheLayer();
  if (layer.failNextNewVnode.load(std::memory_order_relaxed) != B_OK) {
    status_t fault = layer.failNextNewVnode.exchange(B_OK);
    if (fault != B_OK)
      return fault;
  }
  Volume* volume = FindVolume(nsid);
  if (!volume)
    return Bug("new_vnode", nsid, vnid, "unknown volume", B_BAD_VALUE);
  if (!node)
    return Bug("new_vnode", nsid, vnid, "no node", B_BAD_VALUE);
  int stripeIndex = 0;
  Stripe& stripe = StripeOf(*volume, vnid, &stripeIndex);
  std::lock_guard<std::mutex> lock(stripe.mutex);
  Entry* entry = Find_locked(stripe, vnid);
  if (entry && entry->state == Entry::kLeaving && entry->removed) {
    // The removal has freed the record the number named; the file system
    // made a new object there (see "superseded" above).
    Unhash_locked(stripe, entry);
    entry->superseded = true;
    stripe.supersededLeaving++;
    entry = nullptr;
  }
  if (entry && entry->state != Entry::kUnloaded)
    return Bug("new_vnode", nsid, vnid, "vnode already known", B_BAD_VALUE);
  if (!entry)
    entry = Insert_locked(stripe, stripeIndex, vnid);
  entry->state = Entry::kLoaded;
  entry->node.store(node, std::memory_order_relaxed);
  entry->removed = false;
  entry->handedOut.store(true, std::memory_order_relaxed);
  entry->references.store(1, std::memory_order_release);  // publishes node
  return B_OK;
}

namespace {

// Sets or clears the removal mark of a loaded entry.
status_t MarkRemoved(const char* operation, nspace_id nsid, vnode_id vnid, bool removed) {
  Volume* volume = FindVolume(nsid);
  if (!volume)
    return Bug(operation, nsid, vnid, "unknown volume", B_BAD_VALUE);
  Stripe& stripe = StripeOf(*volume, vnid);
  std::lock_guard<std::mutex> lock(stripe.mutex);
  Entry* entry = Find_locked(stripe, vnid);
  if (!entry || entry->state != Entry::kLoaded)
    return Bug(operation, nsid, vnid, "vnode not loaded", B_BAD_VALUE);
  if (removed && entry->references.load(std::memory_order_relaxed) == 0)
    return Bug(operation, nsid, vnid, "vnode not referenced", B_NOT_ALLOWED);
  entry->removed = removed;
  return B_OK;
}

}  // namespace

// The caller must hold a reference: an unreferenced object would have nobody
// to give the last reference back, and removing it at once would call the
// file system back from inside its own call.
status_t remove_vnode(nspace_id nsid, vnode_id vnid) {
  return MarkRemoved("remove_vnode", nsid, vnid, true);
}

status_t unremove_vnode(nspace_id nsid, vnode_id vnid) {
  return MarkRemoved("unremove_vnode", nsid, vnid, false);
}

status_t WriteBackWhenUnused(nspace_id nsid, vnode_id vnid) {
  Volume* volume = FindVolume(nsid);
  if (!volume)
    return B_BAD_VALUE;
  Stripe& stripe = StripeOf(*volume, vnid);
  std::lock_guard<std::mutex> lock(stripe.mutex);
  Entry* entry = Find_locked(stripe, vnid);
  bool loading = entry && entry->state == Entry::kLoading && entry->loader == std::this_thread::get_id();
  bool held = entry && entry->state == Entry::kLoaded && entry->references.load(std::memory_order_relaxed) > 0;
  if (!loading && !held)
    return B_BAD_VALUE;
  entry->uncached = true;
  return B_OK;
}

void internal::RunDeferredVnodeReleases() {
  if (t_runningDeferred || t_deferred.empty())
    return;
  t_runningDeferred = true;
  // Callbacks may queue more (their own put_vnode calls under locks); they
  // are appended and run in this same loop.
  for (size_t next = 0; next < t_deferred.size(); next++) {
    DeferredRelease item = t_deferred[next];
    Volume* volume = FindVolume(item.nsid);
    if (!volume)
      continue;
    if (item.shard >= 0) {
      TrimShard(*volume, item.shard);
      continue;
    }
    Stripe& stripe = StripeOf(*volume, item.vnid);
    std::unique_lock<std::mutex> lock(stripe.mutex);
    Entry* entry = Find_locked(stripe, item.vnid);
    bool remove = item.shard == kDeferredRemoval;
    // A removal queued after this write-back made its own item.
    if (entry && entry->state == Entry::kLoaded && entry->references.load(std::memory_order_relaxed) == 0 &&
        (remove ? entry->removed : entry->uncached && !entry->removed))
      Release_locked(*volume, stripe, lock, entry, remove);
  }
  t_deferred.clear();
  t_runningDeferred = false;
}

// ---- Harness ------------------------------------------------------------------

void AttachVolume(nspace_id nsid, const vnode_ops* ops) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.tableMutex);
  VolumeSlot* slot = SlotForAttach_locked(layer, nsid);
  if (!slot) {
    Bug("AttachVolume", nsid, 0, "too many volumes attached", B_OK);
    return;
  }
  Volume* old = slot->volume.exchange(nullptr);
  if (old && old->nsid == nsid) {
    Bug("AttachVolume", nsid, 0, "volume already attached; its vnodes are forgotten", B_OK);
  }
  Volume* volume = new Volume;
  volume->nsid = nsid;
  volume->ops = ops;
  volume->limit.store(layer.cacheLimit, std::memory_order_relaxed);
  volume->shardCount.store(ShardCountFor(layer.cacheLimit), std::memory_order_relaxed);
  slot->key.store(nsid, std::memory_order_release);
  slot->volume.store(volume, std::memory_order_release);
  if (old) {
    for (Stripe& stripe : old->stripes)
      FreeStripe(stripe);
    delete old;
  }
}

void SetVolumeCookie(nspace_id nsid, void* ns) {
  if (Volume* volume = FindVolume(nsid))
    volume->ns.store(ns, std::memory_order_release);
  else
    Bug("SetVolumeCookie", nsid, 0, "unknown volume", B_OK);
}

int FlushVolume(nspace_id nsid) {
  internal::RunDeferredVnodeReleases();
  Volume* volume = FindVolume(nsid);
  if (!volume)
    return 0;
  for (;;) {
    bool trimmed = false;
    for (int shard = 0; shard < kStripes; shard++)
      while (TrimShardOnce(*volume, shard, 0))
        trimmed = true;
    // Callbacks run here may owe removals of their own (a view gives its
    // object back): run them too before counting.
    if (!t_deferred.empty() && !t_runningDeferred) {
      internal::RunDeferredVnodeReleases();
      continue;
    }
    if (trimmed)
      continue;  // a write-back may have given the last reference of another
    int referenced = 0;
    for (Stripe& stripe : volume->stripes) {
      std::lock_guard<std::mutex> lock(stripe.mutex);
      referenced += static_cast<int>(stripe.supersededLeaving);
      ForEachEntry_locked(stripe, [&](const Entry* entry) {
        if (entry->state == Entry::kLoading || entry->state == Entry::kLeaving ||
            (entry->state == Entry::kLoaded && entry->references.load(std::memory_order_relaxed) > 0))
          referenced++;
      });
    }
    return referenced;
  }
}

void DetachVolume(nspace_id nsid) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.tableMutex);
  Volume* volume = FindVolume(nsid);
  if (!volume)
    return;
  for (VolumeSlot& slot : layer.slots) {
    if (slot.volume.load(std::memory_order_relaxed) == volume) {
      slot.volume.store(nullptr, std::memory_order_release);
      break;
    }
  }
  for (Stripe& stripe : volume->stripes)
    FreeStripe(stripe);
  delete volume;
}

void SetVnodeCacheLimit(size_t limit) {
  Layer& layer = TheLayer();
  std::unique_lock<std::mutex> lock(layer.tableMutex);
  layer.cacheLimit = limit;
  ForEachVolume_locked(layer, [&](Volume& volume) {
    volume.limit.store(limit, std::memory_order_relaxed);
    volume.shardCount.store(ShardCountFor(limit), std::memory_order_relaxed);
  });
  ForEachVolume_locked(layer, [&](Volume& volume) { TrimVolume(volume); });
  lock.unlock();
  internal::RunDeferredVnodeReleases();
}

void FailNextNewVnode(status_t status) { TheLayer().failNextNewVnode.store(status); }

namespace {

// Calls look(entry) under the stripe lock, for the entry of vnid or nullptr.
template <typename Look>
auto WithEntry(nspace_id nsid, vnode_id vnid, Look look) -> decltype(look(nullptr)) {
  Volume* volume = FindVolume(nsid);
  if (!volume)
    return look(nullptr);
  Stripe& stripe = StripeOf(*volume, vnid);
  std::lock_guard<std::mutex> lock(stripe.mutex);
  return look(Find_locked(stripe, vnid));
}

}  // namespace

int VnodeReferenceCount(nspace_id nsid, vnode_id vnid) {
  return WithEntry(nsid, vnid, [](const Entry* entry) {
    return entry && entry->state == Entry::kLoaded
               ? static_cast<int>(entry->references.load(std::memory_order_relaxed))
               : -1;
  });
}

int64_t VnodeReferencesHeld(nspace_id nsid) {
  Volume* volume = FindVolume(nsid);
  int64_t held = 0;
  if (!volume)
    return 0;
  for (Stripe& stripe : volume->stripes) {
    std::lock_guard<std::mutex> lock(stripe.mutex);
    ForEachEntry_locked(stripe, [&](const Entry* entry) {
      held += entry->references.load(std::memory_order_relaxed);
    });
  }
  return held;
}

bool VnodeIsRemoved(nspace_id nsid, vnode_id vnid) {
  return WithEntry(nsid, vnid, [](const Entry* entry) { return entry && entry->removed; });
}

bool VnodeWasHandedOut(nspace_id nsid, vnode_id vnid) {
  if (Volume* volume = FindVolume(nsid)) {
    Entry* entry = FindWithoutLock(StripeOf(*volume, vnid), vnid);
    if (entry && entry->handedOut.load(std::memory_order_acquire) &&
        entry->vnid.load(std::memory_order_acquire) == vnid)
      return true;
  }
  return WithEntry(nsid, vnid, [](const Entry* entry) {
    return entry && entry->handedOut.load(std::memory_order_relaxed);
  });
}

}  // namespace kernel
