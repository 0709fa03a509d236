// QELT links shown as hard links (HardLinks.h), and the table of the targets
// shown (LinkTargets.h).
#include "daemon/HardLinks.h"

#include <sys/stat.h>

#include "daemon/LinkTargets.h"

namespace komudaemon {

namespace {

// A link of a link is followed this far (the kernel only ever links nodes it
// was shown, but the tools may link anything).
constexpr int kMaxLinkChain = 8;

}  // namespace

void LinkTargets::Remember(vnode_id link, vnode_id target) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_[link] = target;
}

vnode_id LinkTargets::TargetOf(vnode_id link) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = targets_.find(link);
  return it != targets_.end() ? it->second : 0;
}

vnode_id LinkTargets::Take(vnode_id link) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = targets_.find(link);
  if (it == targets_.end()) return 0;
  vnode_id target = it->second;
  targets_.erase(it);
  return target;
}

bool HardLinkTarget(Session& session, vnode_id vnid, vnode_id* target) {
  if ((vnid & VIEW_CODE_MASK) != VIEW_OBJECT) return false;
  vnode_id current = 0;
  if (session.volume.LinkTarget(vnid, &current) != B_OK) return false;  // no QELT link, or its target went
  for (int depth = 1;; ++depth) {
    vnode_id next = 0;
    status_t status = session.volume.LinkTarget(current, &next);
    if (status == B_BAD_TYPE) break;  // the end of the chain
    session.volume.Put(current);
    if (status != B_OK) return false;  // a target gone on the way
    if (depth == kMaxLinkChain) {      // too long a chain: the link stays a symbolic link
      session.volume.Put(next);
      return false;
    }
    current = next;
  }
  komuhost::Volume::StatInfo info;
  if (session.volume.Stat(current, &info) != B_OK || S_ISDIR(info.mode)) {
    session.volume.Put(current);  // a directory: the link stays a symbolic link
    return false;
  }
  session.linkTargets.Remember(vnid, current);
  *target = current;
  return true;
}

vnode_id PresentedNode(Session& session, vnode_id vnid) {
  vnode_id target = 0;
  if (!HardLinkTarget(session, vnid, &target)) return vnid;
  session.volume.Put(vnid);
  return target;
}

}  // namespace komudaemon
