// The vnode layer: the kernel's references to a volume's objects.
//
// Each (volume, VNodeID) that the layer knows has one entry:
//
//   state     | meaning                                    | node valid
//   ----------|--------------------------------------------|-----------
//   kLoading  | read_vnode runs (outside the mutex)        | no
//   kLoaded   | the file system's node is known            | yes
//   kLeaving  | write_vnode or remove_vnode runs (outside) | yes
//
// A kLoaded entry with no references sits in the volume's LRU list; once that
// list is longer than the cache limit, its oldest entry is written back
// (write_vnode) and forgotten. When the last reference of an entry marked
// removed goes, remove_vnode is called and the entry is forgotten. Either
// callback runs exactly once per load, and nothing is called for an entry
// afterwards. Threads that meet an entry in kLoading or kLeaving wait on the
// condition variable until it settles, then look again.
//
// The layer's mutex is never held while the file system is called:
// read_vnode may call get_vnode for other objects, and every callback takes
// file-system locks.
//
// Deferred release (LockChecker.h): when the last reference goes while the
// thread holds file-system locks or is inside a call bracket, the reference
// count drops at once but the callback is queued on the thread: for a
// removed object its removal, for any other its place in the LRU list is
// taken at once and the eviction of the volume's surplus is queued. A queued
// item is looked at again when it runs: a removal runs only if the entry is
// still loaded, unreferenced and removed (get_vnode may have taken it again
// meanwhile, or another thread released it).
//
// read_vnode runs inside the checker's read_vnode bracket (it may take no
// lock); write_vnode and remove_vnode run only when the thread holds no lock.
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {


struct Entry {
  enum State { kLoading, kLoaded, kLeaving } state = kLoading;
  void* node = nullptr;
  int64_t references = 0;
  bool removed = false;
  std::thread::id loader;                // kLoading only
  bool inLru = false;
  std::list<vnode_id>::iterator lruPosition;
};

struct Volume {
  const vnode_ops* ops = nullptr;
  void* ns = nullptr;
  std::unordered_map<vnode_id, Entry> entries;
  std::list<vnode_id> lru;                   // unreferenced kLoaded entries, oldest first
  std::unordered_set<vnode_id> handedOut;    // see VnodeWasHandedOut
};

struct Layer {
  std::mutex mutex;
  std::condition_variable settled;                             // an entry left kLoading/kLeaving
  std::unordered_map<nspace_id, std::unique_ptr<Volume>> volumes;  // guarded by mutex
  size_t cacheLimit = kDefaultVnodeCacheLimit;                      // guarded by mutex
  status_t failNextNewVnode = B_OK;                            // guarded by mutex
};

// One callback put_vnode owes, queued on the thread that owes it.
struct DeferredRelease {
  nspace_id nsid;
  vnode_id vnid;  // the removed object; unused for an eviction
  bool remove;    // false: evict the volume's surplus of unreferenced objects
};
thread_local std::vector<DeferredRelease> t_deferred;
thread_local bool t_runningDeferred = false;

Layer& TheLayer() {
  static Layer* layer = new Layer;  // outlives static destructors
  return *layer;
}

Volume* FindVolume_locked(Layer& layer, nspace_id nsid) {
  auto found = layer.volumes.find(nsid);
  return found == layer.volumes.end() ? nullptr : found->second.get();
}

void LeaveLru_locked(Volume& volume, Entry& entry) {
  if (entry.inLru) {
    volume.lru.erase(entry.lruPosition);
    entry.inLru = false;
  }
}

// Runs one leaving callback outside the mutex and forgets the entry.
void Release_locked(Layer& layer, std::unique_lock<std::mutex>& lock, Volume& volume,
                    vnode_id vnid, bool remove) {
  Entry& entry = volume.entries.at(vnid);
  LeaveLru_locked(volume, entry);
  entry.state = Entry::kLeaving;
  void* node = entry.node;
  const vnode_ops* ops = volume.ops;
  void* ns = volume.ns;
  lock.unlock();
  internal::CheckVnodeCallbackAllowed(remove ? "remove_vnode" : "write_vnode");
  int result = 0;
  if (remove && ops->remove_vnode)
    result = ops->remove_vnode(ns, node, 0);
  else if (!remove && ops->write_vnode)
    result = ops->write_vnode(ns, node, 0);
  lock.lock();
  if (result != 0)
    internal::LogLine("kernel: %s of vnode %lld answered %d\n",
                      remove ? "remove_vnode" : "write_vnode", static_cast<long long>(vnid),
                      result);
  volume.entries.erase(vnid);
  if (remove)
    volume.handedOut.erase(vnid);  // the file system freed it: the number is dead
  layer.settled.notify_all();
}

void EvictOverLimit_locked(Layer& layer, std::unique_lock<std::mutex>& lock, nspace_id nsid) {
  for (;;) {
    Volume* volume = FindVolume_locked(layer, nsid);
    if (!volume || volume->lru.size() <= layer.cacheLimit)
      return;
    Release_locked(layer, lock, *volume, volume->lru.front(), false);
  }
}

status_t Bug(const char* operation, nspace_id nsid, vnode_id vnid, const char* what,
             status_t status) {
  internal::LogLine("kernel: %s(%d, %lld): Bug! %s\n", operation, static_cast<int>(nsid),
                    static_cast<long long>(vnid), what);
  return status;
}

}  // namespace

status_t get_vnode(nspace_id nsid, vnode_id vnid, void** node) {
  if (!node)
    return B_BAD_VALUE;
  Layer& layer = TheLayer();
  std::unique_lock<std::mutex> lock(layer.mutex);
  for (;;) {
    Volume* volume = FindVolume_locked(layer, nsid);
    if (!volume)
      return Bug("get_vnode", nsid, vnid, "unknown volume", B_BAD_VALUE);
    auto found = volume->entries.find(vnid);
    if (found != volume->entries.end()) {
      Entry& entry = found->second;
      if (entry.state == Entry::kLoaded) {
        LeaveLru_locked(*volume, entry);
        entry.references++;
        *node = entry.node;
        return B_OK;
      }
      if (entry.state == Entry::kLoading && entry.loader == std::this_thread::get_id())
        return Bug("get_vnode", nsid, vnid, "read_vnode asked for its own object", B_BUSY);
      layer.settled.wait(lock);
      continue;
    }

    Entry& entry = volume->entries[vnid];
    entry.loader = std::this_thread::get_id();
    const vnode_ops* ops = volume->ops;
    void* ns = volume->ns;
    lock.unlock();
    void* loaded = nullptr;
    internal::EnterReadVnode();
    int result = ops->read_vnode ? ops->read_vnode(ns, vnid, 0, &loaded) : B_UNSUPPORTED;
    internal::LeaveReadVnode();
    lock.lock();
    volume = FindVolume_locked(layer, nsid);
    if (!volume)
      return Bug("get_vnode", nsid, vnid, "volume detached while loading", B_BAD_VALUE);
    auto loading = volume->entries.find(vnid);
    if (loading == volume->entries.end())
      return Bug("get_vnode", nsid, vnid, "vnode forgotten while loading", B_ERROR);
    Entry& settledEntry = loading->second;
    layer.settled.notify_all();
    if (result != 0 || !loaded) {
      volume->entries.erase(loading);
      return result != 0 ? result : Bug("get_vnode", nsid, vnid, "read_vnode gave no node",
                                        B_ERROR);
    }
    settledEntry.state = Entry::kLoaded;
    settledEntry.node = loaded;
    settledEntry.references = 1;
    volume->handedOut.insert(vnid);
    *node = loaded;
    return B_OK;
  }
}

status_t put_vnode(nspace_id nsid, vnode_id vnid) {
  Layer& layer = TheLayer();
  std::unique_lock<std::mutex> lock(layer.mutex);
  Volume* volume = FindVolume_locked(layer, nsid);
  if (!volume)
    return Bug("put_vnode", nsid, vnid, "unknown volume", B_BAD_VALUE);
  auto found = volume->entries.find(vnid);
  if (found == volume->entries.end() || found->second.state != Entry::kLoaded)
    return Bug("put_vnode", nsid, vnid, "vnode not loaded", B_BAD_VALUE);
  Entry& entry = found->second;
  if (entry.references <= 0)
    return Bug("put_vnode", nsid, vnid, "reference count would go negative", B_ERROR);
  if (--entry.references > 0)
    return B_OK;
  bool defer = internal::MustDeferVnodeCallbacks();
  if (entry.removed) {
    if (defer)
      t_deferred.push_back(DeferredRelease{nsid, vnid, true});
    else
      Release_locked(layer, lock, *volume, vnid, true);
    return B_OK;
  }
  entry.lruPosition = volume->lru.insert(volume->lru.end(), vnid);
  entry.inLru = true;
  if (!defer)
    EvictOverLimit_locked(layer, lock, nsid);
  else if (volume->lru.size() > layer.cacheLimit)
    t_deferred.push_back(DeferredRelease{nsid, 0, false});
  return B_OK;
}

status_t new_vnode(nspace_id nsid, vnode_id vnid, void* node) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  if (status_t fault = layer.failNextNewVnode; fault != B_OK) {
    layer.failNextNewVnode = B_OK;
    return fault;
  }
  Volume* volume = FindVolume_locked(layer, nsid);
  if (!volume)
    return Bug("new_vnode", nsid, vnid, "unknown volume", B_BAD_VALUE);
  if (!node)
    return Bug("new_vnode", nsid, vnid, "no node", B_BAD_VALUE);
  auto [position, inserted] = volume->entries.try_emplace(vnid);
  if (!inserted)
    return Bug("new_vnode", nsid, vnid, "vnode already known", B_BAD_VALUE);
  Entry& entry = position->second;
  entry.state = Entry::kLoaded;
  entry.node = node;
  entry.references = 1;
  volume->handedOut.insert(vnid);
  return B_OK;
}

// The caller must hold a reference: an unreferenced object would have nobody
// to give the last reference back, and removing it at once would call the
// file system back from inside its own call.
status_t remove_vnode(nspace_id nsid, vnode_id vnid) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  Volume* volume = FindVolume_locked(layer, nsid);
  if (!volume)
    return Bug("remove_vnode", nsid, vnid, "unknown volume", B_BAD_VALUE);
  auto found = volume->entries.find(vnid);
  if (found == volume->entries.end() || found->second.state != Entry::kLoaded)
    return Bug("remove_vnode", nsid, vnid, "vnode not loaded", B_BAD_VALUE);
  if (found->second.references == 0)
    return Bug("remove_vnode", nsid, vnid, "vnode not referenced", B_NOT_ALLOWED);
  found->second.removed = true;
  return B_OK;
}

status_t unremove_vnode(nspace_id nsid, vnode_id vnid) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  Volume* volume = FindVolume_locked(layer, nsid);
  if (!volume)
    return Bug("unremove_vnode", nsid, vnid, "unknown volume", B_BAD_VALUE);
  auto found = volume->entries.find(vnid);
  if (found == volume->entries.end() || found->second.state != Entry::kLoaded)
    return Bug("unremove_vnode", nsid, vnid, "vnode not loaded", B_BAD_VALUE);
  found->second.removed = false;
  return B_OK;
}

void internal::RunDeferredVnodeReleases() {
  if (t_runningDeferred || t_deferred.empty())
    return;
  t_runningDeferred = true;
  Layer& layer = TheLayer();
  std::unique_lock<std::mutex> lock(layer.mutex);
  // Callbacks may queue more (their own put_vnode calls under locks); they
  // are appended and run in this same loop.
  for (size_t next = 0; next < t_deferred.size(); next++) {
    DeferredRelease item = t_deferred[next];
    Volume* volume = FindVolume_locked(layer, item.nsid);
    if (!volume)
      continue;
    if (!item.remove) {
      EvictOverLimit_locked(layer, lock, item.nsid);
      continue;
    }
    auto found = volume->entries.find(item.vnid);
    if (found == volume->entries.end())
      continue;
    const Entry& entry = found->second;
    if (entry.state == Entry::kLoaded && entry.references == 0 && entry.removed)
      Release_locked(layer, lock, *volume, item.vnid, true);
  }
  t_deferred.clear();
  t_runningDeferred = false;
}

// ---- Harness ------------------------------------------------------------------

void AttachVolume(nspace_id nsid, const vnode_ops* ops) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  auto& slot = layer.volumes[nsid];
  if (slot)
    Bug("AttachVolume", nsid, 0, "volume already attached; its vnodes are forgotten", B_OK);
  slot = std::make_unique<Volume>();
  slot->ops = ops;
}

void SetVolumeCookie(nspace_id nsid, void* ns) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  if (Volume* volume = FindVolume_locked(layer, nsid))
    volume->ns = ns;
  else
    Bug("SetVolumeCookie", nsid, 0, "unknown volume", B_OK);
}

int FlushVolume(nspace_id nsid) {
  internal::RunDeferredVnodeReleases();
  Layer& layer = TheLayer();
  std::unique_lock<std::mutex> lock(layer.mutex);
  for (;;) {
    Volume* volume = FindVolume_locked(layer, nsid);
    if (!volume)
      return 0;
    if (!volume->lru.empty()) {
      Release_locked(layer, lock, *volume, volume->lru.front(), false);
      continue;
    }
    // Callbacks run here may owe removals of their own (a view gives its
    // object back): run them too before counting.
    if (!t_deferred.empty() && !t_runningDeferred) {
      lock.unlock();
      internal::RunDeferredVnodeReleases();
      lock.lock();
      continue;
    }
    int referenced = 0;
    for (auto& [vnid, entry] : volume->entries) {
      (void)vnid;
      if (entry.state != Entry::kLoaded || entry.references > 0)
        referenced++;
    }
    return referenced;
  }
}

void DetachVolume(nspace_id nsid) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  layer.volumes.erase(nsid);
}

void SetVnodeCacheLimit(size_t limit) {
  Layer& layer = TheLayer();
  std::unique_lock<std::mutex> lock(layer.mutex);
  layer.cacheLimit = limit;
  std::vector<nspace_id> ids;
  for (auto& [nsid, volume] : layer.volumes) {
    (void)volume;
    ids.push_back(nsid);
  }
  for (nspace_id nsid : ids)
    EvictOverLimit_locked(layer, lock, nsid);
}

void FailNextNewVnode(status_t status) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  layer.failNextNewVnode = status;
}

int VnodeReferenceCount(nspace_id nsid, vnode_id vnid) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  Volume* volume = FindVolume_locked(layer, nsid);
  if (!volume)
    return -1;
  auto found = volume->entries.find(vnid);
  if (found == volume->entries.end() || found->second.state != Entry::kLoaded)
    return -1;
  return static_cast<int>(found->second.references);
}

int64_t VnodeReferencesHeld(nspace_id nsid) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  Volume* volume = FindVolume_locked(layer, nsid);
  int64_t held = 0;
  if (volume) {
    for (const auto& [vnid, entry] : volume->entries)
      held += entry.references;
  }
  return held;
}

bool VnodeIsRemoved(nspace_id nsid, vnode_id vnid) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  Volume* volume = FindVolume_locked(layer, nsid);
  if (!volume)
    return false;
  auto found = volume->entries.find(vnid);
  return found != volume->entries.end() && found->second.removed;
}

bool VnodeWasHandedOut(nspace_id nsid, vnode_id vnid) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  Volume* volume = FindVolume_locked(layer, nsid);
  return volume && volume->handedOut.count(vnid) != 0;
}

}  // namespace kernel
