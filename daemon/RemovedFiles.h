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
// the space comes back at the forget (SpaceRequests.cpp waits for it when a
// write finds the volume full just after a removal).
//
// Thread safety: OpenCounts is safe from any thread (one mutex guards both
// tables); the functions run on request threads.
//
// Invariants:
//   1. counts_[vnid] is the number of daemon file handles of vnid (taken in
//      open and create before the volume's open, given back after the
//      close), absent at 0.
//   2. A vnid in husks_ has no handle, was removed, and holds one vnode
//      reference of its own (so that its record, whose address is the vnid,
//      cannot be reused while it is marked); it leaves husks_ with that
//      reference when the kernel forgets the node, or at the session's end.
#pragma once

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

 private:
  mutable std::mutex mutex_;
  std::unordered_map<vnode_id, int> counts_;  // guarded by mutex_
  std::unordered_set<vnode_id> husks_;        // guarded by mutex_
};

// The node a removal in dir of name would take from the kernel's view (a
// hard link's target), as the superuser, with a reference the caller gives
// back with Session.volume.Put; 0 when there is none.
vnode_id NodeBeforeRemoval(Session& session, vnode_id dir, const char* name);
// After a removal that succeeded: when the daemon sees opens and vnid (from
// NodeBeforeRemoval) is a regular file without names or handles, punches out
// its data and keeps it as a husk until the kernel forgets it. Then gives
// back NodeBeforeRemoval's reference (vnid 0: nothing to do).
void GiveBackRemovedData(Session& session, vnode_id vnid);
// The kernel forgot vnid entirely: a husk's own reference goes.
void ForgetHusk(Session& session, vnode_id vnid);
// At the session's end: every husk's reference goes.
void ForgetAllHusks(Session& session);

}  // namespace komudaemon
