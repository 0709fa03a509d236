// Names through fs_entry (see Host.h): path resolution through the walk slot
// as a kernel does it, one component at a time, holding a reference to the
// directory being searched and giving it back once the next one is held.
#include <deque>
#include <string>

#include "host/Host.h"
#include "host/PathComponents.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komuhost {

namespace {

// The part of an absolute link text below the mount point, or false when the
// text leads out of the volume.
bool PathBelowMountPoint(const std::string& text, const std::string& mountPoint, std::string* below) {
  if (text.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  if (text.size() > mountPoint.size() && text[mountPoint.size()] != '/' && mountPoint != "/") return false;
  *below = text.substr(mountPoint.size());
  return true;
}

}  // namespace

void PrependPathComponents(const std::string& path, std::deque<std::string>* rest) {
  std::deque<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  rest->insert(rest->begin(), components.begin(), components.end());
}

status_t Volume::Put(vnode_id vnid) {
  return kernel::put_vnode(nsid_, vnid);
}

bool Volume::WasHandedOut(vnode_id vnid) const { return kernel::VnodeWasHandedOut(nsid_, vnid); }

bool Volume::IsRemoved(vnode_id vnid) const { return kernel::VnodeIsRemoved(nsid_, vnid); }

status_t Volume::Get(vnode_id vnid) {
  void* node = nullptr;
  return kernel::get_vnode(nsid_, vnid, &node);
}

status_t Volume::Walk(vnode_id dir, const char* name, vnode_id* vnid, std::optional<std::string>* linkText) {
  auto walk = Slot(&vnode_ops::walk);
  if (walk == nullptr) return B_UNSUPPORTED;
  // VNodeIDs are addresses: only numbers the file system gave out may reach it.
  if (!kernel::VnodeWasHandedOut(nsid_, dir)) return B_BAD_VALUE;
  auto caller = Caller();
  void* directory = nullptr;
  status_t status = kernel::get_vnode(nsid_, dir, &directory);
  if (status != B_OK) return status;
  char* path = nullptr;
  vnode_id found = 0;
  status = walk(ns_, directory, name, linkText != nullptr ? &path : nullptr, &found);
  kernel::put_vnode(nsid_, dir);
  if (status != B_OK) return status;
  if (linkText != nullptr) {
    linkText->reset();
    if (path != nullptr) {
      *linkText = std::string(path);
      kernel::free_path(path);
    }
  }
  *vnid = found;
  return B_OK;
}

status_t Volume::ParentOf(vnode_id vnid, uint32_t number, vnode_id* parent) {
  if (!mounted_) return B_NO_INIT;
  if (!kernel::VnodeWasHandedOut(nsid_, vnid)) return B_BAD_VALUE;
  auto caller = Caller();
  void* node = nullptr;
  status_t status = kernel::get_vnode(nsid_, vnid, &node);
  if (status != B_OK) return status;
  vnode_id found = 0;
  status = KOMU_parent_of(ns_, node, number, &found);
  kernel::put_vnode(nsid_, vnid);
  if (status != B_OK) return status;
  *parent = found;
  return B_OK;
}

status_t Volume::LinkTarget(vnode_id link, vnode_id* target) {
  if (!mounted_) return B_NO_INIT;
  if (!kernel::VnodeWasHandedOut(nsid_, link)) return B_BAD_VALUE;
  auto caller = Caller();
  void* node = nullptr;
  status_t status = kernel::get_vnode(nsid_, link, &node);
  if (status != B_OK) return status;
  vnode_id found = 0;
  status = KOMU_link_target(ns_, node, &found);
  kernel::put_vnode(nsid_, link);
  if (status != B_OK) return status;
  *target = found;
  return B_OK;
}

status_t Volume::Resolve(const std::string& path, bool followLastLink, vnode_id* vnid) {
  if (!mounted_) return B_NO_INIT;
  std::deque<std::string> rest;
  PrependPathComponents(path, &rest);
  void* node = nullptr;
  vnode_id current = rootVnid_;
  status_t status = kernel::get_vnode(nsid_, current, &node);
  if (status != B_OK) return status;
  int linksFollowed = 0;
  while (!rest.empty()) {
    std::string name = rest.front();
    rest.pop_front();
    bool follow = !rest.empty() || followLastLink;
    std::optional<std::string> linkText;
    vnode_id next = 0;
    status = Walk(current, name.c_str(), &next, follow ? &linkText : nullptr);
    if (status != B_OK) break;
    if (!linkText.has_value()) {  // we hold `next` now: let the directory go
      kernel::put_vnode(nsid_, current);
      current = next;
      continue;
    }
    if (++linksFollowed > kMaxLinksFollowed) {
      status = B_LINK_LIMIT;
      break;
    }
    if (!linkText->empty() && (*linkText)[0] == '/') {
      std::string mountPoint;
      std::string below;
      status = MountPoint(&mountPoint);  // asked each time: a rename moves it
      if (status != B_OK) break;
      if (!PathBelowMountPoint(*linkText, mountPoint, &below)) {
        status = B_ENTRY_NOT_FOUND;  // leads out of the volume, which this host cannot follow
        break;
      }
      // Restart at the root: hold it before letting the current directory go.
      status = kernel::get_vnode(nsid_, rootVnid_, &node);
      if (status != B_OK) break;
      kernel::put_vnode(nsid_, current);
      current = rootVnid_;
      PrependPathComponents(below, &rest);
    } else {
      PrependPathComponents(*linkText, &rest);  // relative to the link's directory
    }
  }
  if (status != B_OK) {
    kernel::put_vnode(nsid_, current);
    return status;
  }
  *vnid = current;
  return B_OK;
}

}  // namespace komuhost
