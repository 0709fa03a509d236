// Keeps the Linux kernel's caches honest about changes the file system makes
// on its own (a QELT link merged into its target, index entries that come and
// go as files change, a size catching up, the dates a directory gets): every
// node-monitor notification becomes the invalidations of the names and
// attributes it touches, sent from a thread of its own.
//
// Notifications arrive on request threads while the file system holds its
// locks, and an invalidation may wait for the kernel's locks on a directory
// whose request is still being served; so Post only queues, and the thread
// sends. Nodes the kernel does not know (not in the NodeTable) need nothing,
// and neither do the names and attributes a request changed itself
// (OwnChange, OwnStatChange); Post drops those before they wake the thread.
//
// Views. The kernel may hold the fake symbolic link view of an object under
// names no notification tells (an index entry's listing name "key #node",
// the extra-parent names "...", ...), and a view it holds keeps its object:
// a deleted file would keep its data and index entries for as long as the
// kernel keeps the view. So the NodeTable keeps the names of the views the
// kernel knows, and when an object loses a name, even by the request's own
// change, all the names of its view are invalidated: the kernel forgets the
// view and the object can go. When an index entry goes, the view's names in
// that index are invalidated with the key. A view the kernel looked up
// after its object lost its last name (a deleted file that was still open
// stays in the indices) is invalidated once the kernel forgets the object.
//
//   B_ENTRY_CREATED (dir, -, object, name)   the name in dir; dir's attributes
//   B_ENTRY_REMOVED (dir, -, object, name)   the name in dir; dir's and the object's attributes;
//                                            every name of the object's view (below); the
//                                            target's attributes when the object is a link
//                                            shown as a hard link (LinkTargets.h)
//   B_ENTRY_CREATED (index, -, view, entry)  the entry's name and its key alone in the index
//   B_ENTRY_REMOVED (index, -, view, entry)  the same; and the view's names there
//   B_ENTRY_MOVED (old, new, object, name)   the name in new; all three's attributes
//   B_STAT_CHANGED (-, -, object)            the object's attributes
//   B_ATTR_CHANGED, query updates            nothing: the kernel caches neither
//
// Thread safety: Post may be called from any thread; Start and Stop from the
// thread that owns the Invalidator. Stop sends what is queued and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/NodeNumbers.h"
#include "kernel/Harness.h"

namespace komuhost {
class NodeTable;
}  // namespace komuhost

namespace komudaemon {

class LinkTargets;

// The names a request changes on the kernel's behalf (mkdir, create, unlink,
// rename, ...): the kernel updates its own cache for them, and invalidating
// such a name would only drop a good entry, and with it the working
// directory of a program inside a directory just made or moved. While one
// is alive on a thread, Post drops the notifications sent on that thread
// that name one of its names: the kernel also refreshes the attributes of
// the directories and objects of its own changes.
class OwnChange {
 public:
  OwnChange(vnode_id dir, const char* name, vnode_id otherDir = 0, const char* otherName = nullptr);
  ~OwnChange();
  OwnChange(const OwnChange&) = delete;
  OwnChange& operator=(const OwnChange&) = delete;
  // Whether n names one of the current request's own names.
  static bool Covers(const kernel::Notification& n);

 private:
  vnode_id dir_, otherDir_;
  const char* name_;
  const char* otherName_;
  OwnChange* previous_;
};

// The attributes a request changes on the kernel's behalf (a write, the
// release after it, a setattr): the kernel takes them from the reply or
// fetches them again after a write by itself. While one is alive on a
// thread, Post drops the B_STAT_CHANGED of its object sent on that thread.
class OwnStatChange {
 public:
  explicit OwnStatChange(vnode_id object);
  ~OwnStatChange();
  OwnStatChange(const OwnStatChange&) = delete;
  OwnStatChange& operator=(const OwnStatChange&) = delete;
  static bool Covers(const kernel::Notification& n);

 private:
  vnode_id object_;
  OwnStatChange* previous_;
};

// Where invalidations go: the FUSE session in the daemon, a recorder in tests.
// Node numbers are FUSE's (the root is 1).
struct InvalidationTarget {
  std::function<void(uint64_t parent, const std::string& name)> entry;
  std::function<void(uint64_t node)> attributes;
};

class Invalidator {
 public:
  // links (may be nullptr): the targets shown for QELT links, whose
  // attributes go stale with a link removed behind the kernel's back.
  Invalidator(const komuhost::NodeTable* nodes, vnode_id rootVnid, InvalidationTarget target, LinkTargets* links = nullptr)
      : nodes_(nodes), rootVnid_(rootVnid), target_(std::move(target)), links_(links) {}
  ~Invalidator() { Stop(); }
  Invalidator(const Invalidator&) = delete;
  Invalidator& operator=(const Invalidator&) = delete;

  void Start();
  void Post(const kernel::Notification& notification);
  // The attributes of vnid, for a change that comes without a notification.
  void PostAttributes(vnode_id vnid);
  // The kernel has forgotten object (its last lookup went): every name of
  // the object's view, which the kernel may have looked up after the object
  // lost its last name (an index still lists a deleted file that is open).
  void PostForgotten(vnode_id object);
  // Blocks until everything posted so far has been sent (tests, unmount).
  void Drain();
  // The same for at most `limit`: whether it was all sent by then. Others
  // may go on posting meanwhile; what they post is not waited for.
  bool SentWithin(std::chrono::milliseconds limit);
  void Stop();

 private:
  // A notification to send; `own` when it is the current request's own
  // change, of which only the names of views are sent.
  struct Job {
    kernel::Notification notification;
    bool own;
  };
  void Run();
  // Whether n touches a node the kernel knows; what touches none is dropped
  // at once (most index entries: nobody browses the index directories).
  bool Needed(const kernel::Notification& n) const;
  // Whether n removes a name of an object whose view the kernel knows.
  bool RemovesViewedObject(const kernel::Notification& n) const;
  void Send(const Job& job);
  // The names of the view that n makes stale (see "Views").
  void SendViewNames(const kernel::Notification& n);
  uint64_t FuseNode(vnode_id vnid) const { return FuseNodeOf(vnid, rootVnid_); }

  const komuhost::NodeTable* nodes_;
  const vnode_id rootVnid_;
  InvalidationTarget target_;
  LinkTargets* const links_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Job> queue_;                   // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  bool sending_ = false;                    // guarded by mutex_
  uint64_t posted_ = 0;                     // guarded by mutex_; jobs queued so far
  uint64_t sent_ = 0;                       // guarded by mutex_; jobs sent so far
};

}  // namespace komudaemon
