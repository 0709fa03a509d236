// Paths of objects (see Host.h): the fake symbolic link view of every object
// reads as its absolute true path.
#include "host/Host.h"
#include "kernel/Kernel.h"

namespace komuhost {

namespace {
constexpr vnode_id kViewMask = 7;        // the view code in a VNodeID's low bits
constexpr vnode_id kLinkView = 1;        // the fake symbolic link view
constexpr size_t kFirstGuess = 1024;     // most paths fit; a longer one is asked for again
}  // namespace

status_t Volume::TruePathOf(vnode_id vnid, std::string* path) {
  auto readlink = Slot(&vnode_ops::readlink);
  if (readlink == nullptr) return B_UNSUPPORTED;
  vnode_id object = vnid & ~kViewMask;
  if (!kernel::VnodeWasHandedOut(nsid_, object)) return B_BAD_VALUE;
  auto caller = Caller();
  vnode_id view = object | kLinkView;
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
