// A tiny file system for the vnode layer tests: read_vnode makes a node for
// any vnid it is told exists, write_vnode and remove_vnode record their calls,
// and every callback checks that its node was never freed before.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "kernel/FSInterface.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace komutest {

struct FakeNode {
  vnode_id vnid;
  int reads = 0;     // times read_vnode produced this node
  int writes = 0;    // write_vnode calls for it
  int removes = 0;   // remove_vnode calls for it
  bool freed = false;
};

class FakeVolume {
 public:
  explicit FakeVolume(nspace_id nsid) : nsid_(nsid) {
    ops_.read_vnode = &ReadVnode;
    ops_.write_vnode = &WriteVnode;
    ops_.remove_vnode = &RemoveVnode;
    kernel::AttachVolume(nsid_, &ops_);
    kernel::SetVolumeCookie(nsid_, this);
  }
  ~FakeVolume() { kernel::DetachVolume(nsid_); }

  nspace_id nsid() const { return nsid_; }

  // Makes an object that read_vnode can load.
  FakeNode* Create(vnode_id vnid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = nodes_[vnid];
    slot = std::make_unique<FakeNode>();
    slot->vnid = vnid;
    return slot.get();
  }
  // An object loaded and marked removed, with one reference held.
  FakeNode* CreateRemoved(vnode_id vnid) {
    FakeNode* node = Create(vnid);
    void* loaded = nullptr;
    EXPECT_EQ(kernel::get_vnode(nsid(), vnid, &loaded), B_OK);
    EXPECT_EQ(kernel::remove_vnode(nsid(), vnid), B_OK);
    return node;
  }
  FakeNode* Find(vnode_id vnid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(vnid);
    return found == nodes_.end() ? nullptr : found->second.get();
  }
  int readCalls() const { return readCalls_.load(); }
  int writeCalls() const { return writeCalls_.load(); }
  int removeCalls() const { return removeCalls_.load(); }

  // Runs inside read_vnode, before the node is handed out (reentrancy tests).
  std::function<void(vnode_id)> duringRead;
  // Runs inside write_vnode (a node that holds another gives it back here).
  std::function<void(vnode_id)> duringWrite;
  // Runs inside remove_vnode, before the node is freed (a removal that locks).
  std::function<void(vnode_id)> duringRemove;

 private:
  static FakeVolume* Self(void* ns) { return static_cast<FakeVolume*>(ns); }

  static int ReadVnode(void* ns, vnode_id vnid, char, void** node) {
    FakeVolume* self = Self(ns);
    self->readCalls_++;
    if (self->duringRead)
      self->duringRead(vnid);
    FakeNode* found = self->Find(vnid);
    if (!found || found->freed)
      return B_ENTRY_NOT_FOUND;
    found->reads++;
    *node = found;
    return 0;
  }
  static int WriteVnode(void* ns, void* node, char) {
    auto* fake = static_cast<FakeNode*>(node);
    EXPECT_FALSE(fake->freed) << "write_vnode of a freed node " << fake->vnid;
    fake->writes++;
    Self(ns)->writeCalls_++;
    if (Self(ns)->duringWrite)
      Self(ns)->duringWrite(fake->vnid);
    return 0;
  }
  static int RemoveVnode(void* ns, void* node, char) {
    auto* fake = static_cast<FakeNode*>(node);
    EXPECT_FALSE(fake->freed) << "remove_vnode of a freed node " << fake->vnid;
    if (Self(ns)->duringRemove)
      Self(ns)->duringRemove(fake->vnid);
    fake->removes++;
    fake->freed = true;
    Self(ns)->removeCalls_++;
    return 0;
  }

  nspace_id nsid_;
  vnode_ops ops_{};
  std::mutex mutex_;
  std::map<vnode_id, std::unique_ptr<FakeNode>> nodes_;
  std::atomic<int> readCalls_{0}, writeCalls_{0}, removeCalls_{0};
};

// Every test gets a volume id of its own.
inline nspace_id NextNsid() {
  static std::atomic<nspace_id> next{100};
  return next++;
}

}  // namespace komutest
