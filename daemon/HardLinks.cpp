// QELT links shown as hard links (HardLinks.h), and the table of the targets
// shown (LinkTargets.h).
#include "daemon/HardLinks.h"

#include <sys/stat.h>

#include <string>

#include "daemon/LinkTargets.h"
#include "kernel/Harness.h"

namespace komufs {

namespace {

// The size the volume gives a QELT link; a symbolic link's is 0.
constexpr int64_t kQeltLinkSize = 1;
// Attempts at reading a link's target while its target is being renamed.
constexpr int kTargetAttempts = 3;
// A link of a link is followed this far (the kernel only ever links nodes it
// was shown, but the tools may link anything).
constexpr int kMaxLinkChain = 8;

bool IsQeltLink(Session& session, vnode_id vnid) {
  if ((vnid & VIEW_CODE_MASK) != VIEW_OBJECT) return false;
  komuhost::Volume::StatInfo info;
  if (session.volume.Stat(vnid, &info) != B_OK) return false;
  return S_ISLNK(info.mode) && info.size == kQeltLinkSize;
}

// The object at an absolute true path, held; false when there is none.
bool ResolveTruePath(Session& session, const std::string& text, vnode_id* found) {
  std::string mountPoint;
  if (session.volume.MountPoint(&mountPoint) != B_OK) return false;
  if (text.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  if (text.size() > mountPoint.size() && text[mountPoint.size()] != '/') return false;
  return session.volume.Resolve(text.substr(mountPoint.size()), false, found) == B_OK;
}

// The target of a QELT link, held: the object its text names, provided the
// text still names it once it was found.
bool TargetOfQeltLink(Session& session, vnode_id link, vnode_id* target) {
  for (int attempt = 0; attempt < kTargetAttempts; ++attempt) {
    std::string before;
    if (session.volume.ReadLink(link, &before) != B_OK) return false;
    vnode_id found = 0;
    bool resolved = ResolveTruePath(session, before, &found);
    std::string after;
    if (session.volume.ReadLink(link, &after) != B_OK) {
      if (resolved) session.volume.Put(found);
      return false;
    }
    if (resolved && after == before) {
      *target = found;
      return true;
    }
    if (resolved) session.volume.Put(found);
    if (after == before) return false;  // the text is stable and names nothing
  }
  return false;
}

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
  // A name reaches its node whoever may search the directories on the
  // target's path: the caller's rights count on the node itself alone.
  kernel::ScopedIdentity superuser(0, 0);
  if (!IsQeltLink(session, vnid)) return false;
  vnode_id current = 0;
  if (!TargetOfQeltLink(session, vnid, &current)) return false;
  for (int depth = 1; depth < kMaxLinkChain && IsQeltLink(session, current); ++depth) {
    vnode_id next = 0;
    if (!TargetOfQeltLink(session, current, &next)) break;
    session.volume.Put(current);
    current = next;
  }
  komuhost::Volume::StatInfo info;
  if (session.volume.Stat(current, &info) != B_OK || S_ISDIR(info.mode) || IsQeltLink(session, current)) {
    session.volume.Put(current);  // a directory, or a chain too long: the link stays a symbolic link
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

}  // namespace komufs
