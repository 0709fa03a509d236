// Mount and unmount through fs_entry (see Host.h).
#include "host/Host.h"

#include <atomic>

#include "kernel/Kernel.h"

namespace komuhost {

namespace {

std::atomic<nspace_id> g_NextNsid{1};

}  // namespace

Volume::Volume() : ops_(&fs_entry) {}

Volume::~Volume() {
  if (mounted_) Unmount(true);
}

status_t Volume::Mount(const std::string& parameters, uint32_t flags, nspace_id nsid) {
  if (mounted_) return B_BUSY;
  if (api_version != kApiVersion) return B_MISMATCHED_VALUES;
  auto mount = Slot(&vnode_ops::mount);
  if (mount == nullptr) return B_UNSUPPORTED;
  if (nsid == kAutoNsid) nsid = g_NextNsid.fetch_add(1);

  // The vnode layer must know the volume's operations before mount calls
  // new_vnode for the root.
  kernel::AttachVolume(nsid, ops_);
  std::string block = parameters;  // a writable copy, as the kernel hands the file system
  void* ns = nullptr;
  vnode_id root = 0;
  status_t status;
  {
    auto caller = Caller();
    status = mount(nsid, nullptr, flags, block.data(), block.size() + 1, &ns, &root);
  }
  if (status != B_OK) {
    kernel::DetachVolume(nsid);
    return status;
  }
  kernel::SetVolumeCookie(nsid, ns);
  mounted_ = true;
  ns_ = ns;
  nsid_ = nsid;
  rootVnid_ = root;
  rootNode_ = reinterpret_cast<void*>(static_cast<uintptr_t>(root));
  referencedAtUnmount_ = 0;
  return B_OK;
}

status_t Volume::Unmount(bool force) {
  if (!mounted_) return B_NO_INIT;
  auto caller = Caller();
  // Write back everything nobody holds; what is still referenced besides the
  // root (whose reference from new_vnode is ours) keeps the volume busy.
  int referenced = kernel::FlushVolume(nsid_);
  if (referenced > 1 && !force) return B_BUSY;
  // Give back the root's reference, then let the vnode layer write back
  // everything still loaded before the volume goes away.
  kernel::put_vnode(nsid_, rootVnid_);
  referencedAtUnmount_ = kernel::FlushVolume(nsid_);
  status_t status = B_OK;
  auto unmount = Slot(&vnode_ops::unmount);
  if (unmount != nullptr) status = unmount(ns_);
  kernel::DetachVolume(nsid_);
  mounted_ = false;
  ns_ = nullptr;
  rootNode_ = nullptr;
  if (status == B_OK && referencedAtUnmount_ != 0) status = B_BUSY;
  return status;
}

}  // namespace komuhost
