// Paths resolved by the POSIX rules (see PathPermissions.h).
#include "control/PathPermissions.h"

#include <unistd.h>

#include <deque>
#include <optional>

#include "host/Host.h"
#include "host/PathComponents.h"
#include "kernel/Harness.h"
#include "posix/Rules.h"

namespace komuctl {

namespace {

using komuhost::Volume;

// An object whose stat fails counts as denied. The stat runs under whatever identity is in force,
// so both callers set a ScopedIdentity first.
bool MayAccess(Volume* volume, const komuposix::Credentials& caller, vnode_id vnid, int mask) {
  Volume::StatInfo info;
  if (volume->Stat(vnid, &info) != B_OK) return false;
  komuposix::Ownership ownership{static_cast<mode_t>(info.mode), static_cast<uid_t>(info.uid),
                                 static_cast<gid_t>(info.gid)};
  return komuposix::AccessAllowed(caller, ownership, mask);
}

}  // namespace

bool CallerMay(const MountView& mount, const komuposix::Credentials& caller, vnode_id vnid, int mask) {
  kernel::ScopedIdentity prober(0, 0);
  return MayAccess(mount.volume, caller, vnid, mask);
}

status_t ResolveForCaller(const MountView& mount, const komuposix::Credentials& caller, const std::string& path,
                          bool followLastLink, vnode_id* vnid, std::string* refused) {
  Volume* volume = mount.volume;
  kernel::ScopedIdentity prober(0, 0);
  std::deque<std::string> rest;
  komuhost::PrependPathComponents(path, &rest);
  vnode_id current = volume->rootVnid();
  std::string walked;  // current's path below the mount point, for the refusal
  // Held from here on, so that each later exit can release current the same way, even if the walk
  // never leaves the root.
  status_t status = volume->Walk(current, ".", &current);  // our own reference to the root
  if (status != B_OK) return status;
  int linksFollowed = 0;
  while (!rest.empty()) {
    // Tested before each lookup, on the directory searched; the object finally reached is not
    // tested here, which is left to CallerMay.
    if (!MayAccess(volume, caller, current, X_OK)) {
      status = B_PERMISSION_DENIED;
      *refused = mount.mountPoint + walked;
      break;
    }
    std::string name = rest.front();
    rest.pop_front();
    // With followLastLink false, "a/b" still follows a link at a, but returns b itself if that is
    // a link.
    bool follow = !rest.empty() || followLastLink;
    std::optional<std::string> linkText;
    vnode_id next = 0;
    status = volume->Walk(current, name.c_str(), &next, follow ? &linkText : nullptr);
    if (status != B_OK) break;
    if (!linkText.has_value()) {
      volume->Put(current);
      current = next;
      walked += "/" + name;
      continue;
    }
    // Counted over the whole resolution, so links that lead to each other end here.
    if (++linksFollowed > Volume::kMaxLinksFollowed) {
      status = B_LINK_LIMIT;
      break;
    }
    if (linkText->empty() || (*linkText)[0] != '/') {
      komuhost::PrependPathComponents(*linkText, &rest);  // relative to the link's directory
      continue;
    }
    std::string mountPoint;
    status = volume->MountPoint(&mountPoint);
    if (status != B_OK) break;
    const std::string& text = *linkText;
    // The byte after the prefix must end a component: for a mount at /mnt/v, "/mnt/v/a" is inside
    // but "/mnt/vol" is not.
    bool inside = text.compare(0, mountPoint.size(), mountPoint) == 0 &&
                  (text.size() == mountPoint.size() || text[mountPoint.size()] == '/' || mountPoint == "/");
    if (!inside) {
      status = B_ENTRY_NOT_FOUND;  // leads out of the volume
      break;
    }
    vnode_id root = 0;
    // The root's reference is taken before current's is released, so a failure here leaves current
    // valid for the release below.
    status = volume->Walk(volume->rootVnid(), ".", &root);
    if (status != B_OK) break;
    volume->Put(current);
    current = root;
    walked.clear();
    komuhost::PrependPathComponents(text.substr(mountPoint.size()), &rest);
  }
  // Every break leaves exactly one reference, on current: released on failure, passed to the
  // caller on success.
  if (status != B_OK) {
    volume->Put(current);
    return status;
  }
  *vnid = current;
  return B_OK;
}

}  // namespace komuctl
