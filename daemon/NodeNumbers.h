// FUSE's node numbers for the volume's nodes: node 1 (FUSE_ROOT_ID) is the
// root's VNodeID; every other node number is the VNodeID itself (view code
// included). The one mapping both ways, for the request handlers and the
// invalidator alike.
#pragma once

#include <cstdint>

#include "kernel/KernelTypes.h"

namespace komudaemon {

constexpr uint64_t kRootNode = 1;  // FUSE_ROOT_ID

inline uint64_t FuseNodeOf(vnode_id vnid, vnode_id root) {
  return vnid == root ? kRootNode : static_cast<uint64_t>(vnid);
}

inline vnode_id VnidOfFuseNode(uint64_t node, vnode_id root) {
  return node == kRootNode ? root : static_cast<vnode_id>(node);
}

}  // namespace komudaemon
