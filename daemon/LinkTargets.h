// The targets the daemon has shown for QELT links (daemon/HardLinks.h), so
// that the Invalidator can refresh a target's link count when one of its
// links goes by a change the kernel did not make itself (a tool's): no
// notification names the target then. VNodeIDs are addresses and may be
// reused; an entry left behind costs at most one needless invalidation.
//
// Thread safety: safe from any thread.
#pragma once

#include <mutex>
#include <unordered_map>

#include "kernel/KernelTypes.h"

namespace komudaemon {

class LinkTargets {
 public:
  void Remember(vnode_id link, vnode_id target);
  // The target remembered for link, 0 when none; Take also forgets it.
  vnode_id TargetOf(vnode_id link) const;
  vnode_id Take(vnode_id link);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<vnode_id, vnode_id> targets_;  // guarded by mutex_
};

}  // namespace komudaemon
