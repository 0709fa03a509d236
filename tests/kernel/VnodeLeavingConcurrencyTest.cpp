// A thread that holds a lock and asks for an object that is leaving the
// vnode layer, while the callback that makes it leave needs that same lock:
// an index lookup holds the index and finds an object whose removal has to
// take the object out of that index. Neither may wait for the other. These
// suites also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FakeVolume.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

using komutest::FakeNode;
using komutest::FakeVolume;

// Long enough that only a thread waiting for the holder runs into it.
constexpr bigtime_t kLockPatience = 2000000;

// A one-unit semaphore standing in for an index lock. The callback under test
// takes it with a time limit; timedOut says whether it ever had to give up.
class IndexLock {
 public:
  IndexLock() : id_(kernel::create_sem(1, "index")) {}
  ~IndexLock() { kernel::delete_sem(id_); }
  void Hold() { ASSERT_EQ(kernel::acquire_sem(id_), B_OK); }
  void Release() { ASSERT_EQ(kernel::release_sem(id_), B_OK); }
  // What the callback does: lock, touch the index, unlock.
  void TakeBriefly() {
    status_t status = kernel::acquire_sem_etc(id_, 1, B_RELATIVE_TIMEOUT, kLockPatience);
    if (status == B_OK)
      kernel::release_sem(id_);
    else
      timedOut = true;
  }
  std::atomic<bool> timedOut{false};

 private:
  sem_id id_;
};

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load())
    std::this_thread::yield();
}

class VnodeLeavingConcurrency : public ::testing::Test {
 protected:
  VnodeLeavingConcurrency() : volume_(komutest::NextNsid()) {}
  void TearDown() override {
    volume_.duringWrite = nullptr;
    volume_.duringRemove = nullptr;
    kernel::SetVnodeCacheLimit(kernel::kDefaultVnodeCacheLimit);
  }
  nspace_id nsid() const { return volume_.nsid(); }

  FakeVolume volume_;
};

// The removal has begun and waits for the lock; the lookup that holds the
// lock is told at once that the object is gone.
TEST_F(VnodeLeavingConcurrency, LookupUnderALockIsNotKeptWaitingByARemovalThatNeedsIt) {
  FakeNode* object = volume_.CreateRemoved(8);
  IndexLock index;
  std::atomic<bool> removing{false};
  volume_.duringRemove = [&](vnode_id) {
    removing = true;
    index.TakeBriefly();
  };
  index.Hold();
  std::thread remover([&] { EXPECT_EQ(kernel::put_vnode(nsid(), 8), B_OK); });
  WaitFor(removing);
  void* node = nullptr;
  EXPECT_EQ(kernel::get_vnode(nsid(), 8, &node), B_ENTRY_NOT_FOUND);
  index.Release();
  remover.join();
  EXPECT_FALSE(index.timedOut) << "the removal waited for the lookup that waited for it";
  EXPECT_EQ(object->removes, 1);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 8), -1);
}

// A view written back gives its removed object back. The object's removal
// needs the lock, which a lookup of the view holds while the view leaves: the
// removal waits until the view has settled, so the lookup loads it again.
TEST_F(VnodeLeavingConcurrency, WhatAWriteBackGivesBackIsReleasedOnceItHasSettled) {
  FakeNode* object = volume_.CreateRemoved(16);  // its one reference is the view's
  FakeNode* view = volume_.Create(17);
  IndexLock index;
  std::atomic<bool> writing{false};
  volume_.duringWrite = [&](vnode_id vnid) {
    if (vnid != 17 || writing) return;  // only the first load held the object
    writing = true;
    EXPECT_EQ(kernel::put_vnode(nsid(), 16), B_OK);
  };
  volume_.duringRemove = [&](vnode_id) { index.TakeBriefly(); };
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 17, &node), B_OK);
  kernel::SetVnodeCacheLimit(0);  // the view is written back as its last reference goes
  index.Hold();
  std::thread evicter([&] { EXPECT_EQ(kernel::put_vnode(nsid(), 17), B_OK); });
  WaitFor(writing);
  EXPECT_EQ(kernel::get_vnode(nsid(), 17, &node), B_OK);
  EXPECT_EQ(node, view);
  index.Release();
  evicter.join();
  EXPECT_FALSE(index.timedOut) << "the write-back waited for the lookup that waited for it";
  EXPECT_EQ(object->removes, 1);
  EXPECT_EQ(view->writes, 1);
  EXPECT_EQ(view->reads, 2);
  EXPECT_EQ(kernel::put_vnode(nsid(), 17), B_OK);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
}

// The file system frees a removed object's record inside remove_vnode, so
// another thread may create an object at the same address (the same vnid)
// before the removal has returned. That create must not be refused, and the
// removal finishing afterwards must leave the new object's entry alone; a
// flush meanwhile still sees the removal in flight.
TEST_F(VnodeLeavingConcurrency, AnObjectCreatedAtTheNumberOfOneBeingRemovedIsAccepted) {
  FakeNode* object = volume_.CreateRemoved(24);
  FakeNode successor;
  successor.vnid = 24;
  std::atomic<bool> freed{false}, created{false};
  std::atomic<status_t> createStatus{B_ERROR};
  std::atomic<int> busyDuringRemoval{-1};
  volume_.duringRemove = [&](vnode_id) {
    freed = true;  // the record is free from here on
    WaitFor(created);
  };
  std::thread creator([&] {
    WaitFor(freed);
    createStatus = kernel::new_vnode(nsid(), 24, &successor);
    busyDuringRemoval = kernel::FlushVolume(nsid());
    created = true;
  });
  EXPECT_EQ(kernel::put_vnode(nsid(), 24), B_OK);  // the last reference: the removal runs here
  creator.join();
  EXPECT_EQ(createStatus.load(), B_OK);
  EXPECT_EQ(busyDuringRemoval.load(), 2) << "the new object's reference and the removal still running";
  EXPECT_EQ(object->removes, 1);
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 24, &node), B_OK);
  EXPECT_EQ(node, &successor);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 24), 2);
  EXPECT_FALSE(kernel::VnodeIsRemoved(nsid(), 24));
  EXPECT_EQ(kernel::put_vnode(nsid(), 24), B_OK);
  EXPECT_EQ(kernel::put_vnode(nsid(), 24), B_OK);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(kernel::VnodeReferencesHeld(nsid()), 0);
}

}  // namespace

namespace {

// Views marked to leave with their last reference, taken and given back by
// several threads at once, some inside call brackets (deferred write-backs):
// each load holds the object once and each write-back gives it back, so once
// all are done the object is held by nobody and goes at its removal.
TEST_F(VnodeLeavingConcurrency, ViewsThatLeaveWithTheirLastReferenceNeverLeakTheirObject) {
  FakeNode* object = volume_.Create(8);
  FakeNode* view = volume_.Create(9);
  std::atomic<int> loads{0};
  volume_.duringRead = [&](vnode_id vnid) {
    if (vnid != 9) return;
    void* held = nullptr;
    EXPECT_EQ(kernel::get_vnode(nsid(), 8, &held), B_OK);
    EXPECT_EQ(kernel::WriteBackWhenUnused(nsid(), 9), B_OK);
    loads++;
  };
  volume_.duringWrite = [&](vnode_id vnid) {
    if (vnid == 9) {
      EXPECT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        void* node = nullptr;
        if (kernel::get_vnode(nsid(), 9, &node) != B_OK) {
          ADD_FAILURE() << "get_vnode of the view failed";
          return;
        }
        if ((i + t) % 2 == 0) {
          kernel::FileSystemCallScope call;
          EXPECT_EQ(kernel::put_vnode(nsid(), 9), B_OK);
        } else {
          EXPECT_EQ(kernel::put_vnode(nsid(), 9), B_OK);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 9), -1);  // never cached
  EXPECT_EQ(view->reads, loads.load());
  EXPECT_EQ(view->writes, view->reads);
  EXPECT_LE(kernel::VnodeReferenceCount(nsid(), 8), 0);
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 8, &node), B_OK);
  ASSERT_EQ(kernel::remove_vnode(nsid(), 8), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  EXPECT_EQ(object->removes, 1);
  volume_.duringRead = nullptr;
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
}

}  // namespace
