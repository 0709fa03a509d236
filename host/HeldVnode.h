// Internal to the host: a vnode reference held for the length of one call,
// as a kernel holds the object of a path it resolved while it calls a slot.
#pragma once

#include "kernel/Kernel.h"
#include "kernel/KernelTypes.h"

namespace komuhost {

class HeldVnode {
 public:
  HeldVnode(nspace_id nsid, vnode_id vnid) : nsid_(nsid), vnid_(vnid) {
    status_ = kernel::get_vnode(nsid, vnid, &node_);
  }
  ~HeldVnode() {
    if (status_ == B_OK) kernel::put_vnode(nsid_, vnid_);
  }
  HeldVnode(const HeldVnode&) = delete;
  HeldVnode& operator=(const HeldVnode&) = delete;
  status_t status() const { return status_; }
  void* node() const { return node_; }

 private:
  nspace_id nsid_;
  vnode_id vnid_;
  void* node_ = nullptr;
  status_t status_;
};

}  // namespace komuhost
