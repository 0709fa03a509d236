// Paths of objects (see Host.h): the fake symbolic link view of every object
// reads as its absolute true path; the mount point is where those paths begin.
#include "host/HeldVnode.h"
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

status_t Volume::ReadLink(vnode_id vnid, std::string* text) {
  auto readlink = Slot(&vnode_ops::readlink);
  if (readlink == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode node(nsid_, vnid);
  if (node.status() != B_OK) return node.status();
  std::string buffer(kFirstGuess, '\0');
  for (;;) {
    size_t size = buffer.size();
    status_t status = readlink(ns_, node.node(), buffer.data(), &size);
    if (status != B_OK) return status;
    if (size <= buffer.size()) {
      buffer.resize(size);
      *text = std::move(buffer);
      return B_OK;
    }
    buffer.assign(size, '\0');  // longer than the first guess, or renamed meanwhile to a longer path
  }
}

status_t Volume::LinkLength(vnode_id vnid, size_t* length) {
  auto readlink = Slot(&vnode_ops::readlink);
  if (readlink == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode node(nsid_, vnid);
  if (node.status() != B_OK) return node.status();
  *length = 0;
  return readlink(ns_, node.node(), nullptr, length);
}

status_t Volume::Access(vnode_id vnid, int bit) {
  auto access = Slot(&vnode_ops::access);
  if (access == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode node(nsid_, vnid);
  if (node.status() != B_OK) return node.status();
  return access(ns_, node.node(), bit);
}

status_t Volume::TruePathOf(vnode_id vnid, std::string* path) {
  vnode_id object = vnid & ~static_cast<vnode_id>(VIEW_CODE_MASK);
  if (!kernel::VnodeWasHandedOut(nsid_, object)) return B_BAD_VALUE;
  return ReadLink(object | static_cast<vnode_id>(VIEW_FAKE_SYMBOLIC_LINK), path);
}

}  // namespace komuhost
