// A removed file's memory, given back at the removal when nothing can reach
// its data any more, rather than at the kernel's forget.
//
// The volume frees a removed file with its last vnode reference, which the
// kernel's lookups hold until its forget: after `rm` of an unopened file
// that is a little later than the unlink's answer. When the daemon sees
// every open and release (the mount's own permission rule, fs_permissions),
// it knows whether a handle holds the file: a file whose last name went and
// that no handle holds can never be read again, so its data is punched out
// at once. The record stays, as a husk, until the forget; an open of a husk
// (one that raced the removal: the kernel looked the name up before it went)
// answers ENOENT, as if it came after the removal.
//
// When the kernel opens files itself (the default mount, default_permissions
// and opens answered ENOSYS), no open or release reaches the daemon, which
// then cannot tell an open file from an unopened one: nothing is punched, and
// the space comes back at the forget. Such a file is noted as awaiting its
// forget, and a write that finds the volume full just after a removal waits
// for it, a little longer while one is still awaited (SpaceRequests.cpp).
// The kernel sends the forget of a large file only once it has dropped the
// file's cached pages, and the volume then frees the data: about half a
// second for 4 GiB.
//
// Thread safety: OpenCounts is safe from any thread (one mutex guards its
// three tables); the functions run on request threads.
//
// Invariants:
//   1. counts_[vnid] is the number of daemon file handles of vnid (taken by
//      open before the volume's open, by create once the volume made or
//      opened the file, which it then makes again if the file turned out a
//      husk; given back after the close), absent at 0.
//   2. A vnid in awaitingForget_ is a removed regular file that the
//      kernel still knew at its removal; it leaves when the kernel forgets
//      the node (its data is then given back).
//   3. A vnid in husks_ has no handle, was removed, and holds one vnode
//      reference of its own (so that its record, whose address is the vnid,
//      cannot be reused while it is marked); it leaves husks_ with that
//      reference when the kernel forgets the node, or at the session's end.
#pragma once

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/KernelTypes.h"

namespace komudaemon {

struct Session;

class OpenCounts {
 public:
  // One more handle of vnid, taken before the file is opened: false (nothing
  // taken) when vnid is a husk.
  bool TakeHandle(vnode_id vnid);
  // Gives back a handle TakeHandle took.
  void GiveBackHandle(vnode_id vnid);
  // Marks vnid a husk when no handle holds it: true when marked (the caller
  // then hands the husk a vnode reference).
  bool MarkHuskIfUnheld(vnode_id vnid);
  // Unmarks a husk: true when vnid was one (its reference is the caller's).
  bool Unmark(vnode_id vnid);
  // Unmarks every husk and answers them (their references are the caller's).
  std::vector<vnode_id> TakeAllHusks();
  // A removed file whose data comes back at the kernel's forget.
  void NoteAwaitingForget(vnode_id vnid);
  void ForgetArrived(vnode_id vnid);
  bool AnyAwaitingForget() const;
  // When the last awaited forget arrived (the epoch when none has): the
  // data may still be on its way back, held for a moment by whoever else
  // had the object in hand (the invalidator's thread, a request).
  std::chrono::steady_clock::time_point LastAwaitedForget() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<vnode_id, int> counts_;  // guarded by mutex_
  std::unordered_set<vnode_id> husks_;        // guarded by mutex_
  std::unordered_set<vnode_id> awaitingForget_;  // guarded by mutex_
  std::chrono::steady_clock::time_point lastAwaitedForget_;  // guarded by mutex_
};

// The node a removal in dir of name would take from the kernel's view (a
// hard link's target), as the superuser, with a reference the caller gives
// back with Session.volume.Put; 0 when there is none.
vnode_id NodeBeforeRemoval(Session& session, vnode_id dir, const char* name);
// After a removal: when vnid (from NodeBeforeRemoval) is a regular file the
// removal left without names, and the daemon sees opens and no handle holds
// it, punches out its data and keeps it as a husk until the kernel forgets
// it; when the daemon does not see opens, notes it as awaiting its forget.
// Then gives back
// NodeBeforeRemoval's reference (vnid 0: nothing to do).
void GiveBackRemovedData(Session& session, vnode_id vnid);
// The kernel forgot vnid entirely (and the volume has let go of what the
// kernel's lookups held): a husk's own reference goes.
void ForgetHusk(Session& session, vnode_id vnid);
// At the session's end: every husk's reference goes.
void ForgetAllHusks(Session& session);

}  // namespace komudaemon
