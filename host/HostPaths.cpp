// Paths of objects (see Host.h): the fake symbolic link view of every object
// reads as its absolute true path; the mount point is where those paths begin.
#include "host/Host.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komuhost {

namespace {
constexpr size_t kFirstGuess = 1024;  // most paths fit; a longer one is asked for again
}  // namespace

status_t Volume::MountPoint(std::string* path) {
  if (!mounted_) return B_NO_INIT;
  std::string buffer(kFirstGuess, '\0');
  for (;;) {
    size_t size = buffer.size();
    status_t status = KOMU_mount_point(ns_, buffer.data(), &size);
    if (status != B_OK) return status;
    if (size <= buffer.size()) {
      buffer.resize(size);
      *path = buffer;
      return B_OK;
    }
    buffer.assign(size, '\0');  // longer than the first guess, or renamed meanwhile to a longer name
  }
}

status_t Volume::TruePathOf(vnode_id vnid, std::string* path) {
  auto readlink = Slot(&vnode_ops::readlink);
  if (readlink == nullptr) return B_UNSUPPORTED;
  vnode_id object = vnid & ~static_cast<vnode_id>(VIEW_CODE_MASK);
  if (!kernel::VnodeWasHandedOut(nsid_, object)) return B_BAD_VALUE;
  auto caller = Caller();
  vnode_id view = object | static_cast<vnode_id>(VIEW_FAKE_SYMBOLIC_LINK);
  void* node = nullptr;
  status_t status = kernel::get_vnode(nsid_, view, &node);
  if (status != B_OK) return status;
  std::string buffer(kFirstGuess, '\0');
  size_t size = buffer.size();
  status = readlink(ns_, node, buffer.data(), &size);
  if (status == B_OK && size > buffer.size()) {
    buffer.assign(size, '\0');
    status = readlink(ns_, node, buffer.data(), &size);
  }
  kernel::put_vnode(nsid_, view);
  if (status != B_OK) return status;
  buffer.resize(size < buffer.size() ? size : buffer.size());
  *path = buffer;
  return B_OK;
}

}  // namespace komuhost
