// The lock checker: the order rules at every acquisition, and the vnode
// callbacks that put_vnode defers while the thread holds locks or is inside
// a file-system call bracket.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "FakeVolume.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

using komutest::FakeNode;
using komutest::FakeVolume;

// Collects violations instead of aborting.
class Violations {
 public:
  Violations() {
    kernel::SetLockViolationHandler([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~Violations() { kernel::SetLockViolationHandler(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One step of a lock sequence. Ids are made up: the checker keeps its own
// records and never looks at the semaphores of held locks.
struct Step {
  enum What { kLock, kTry, kConvert, kUnlock, kBeginPhase, kEndPhase } what;
  sem_id id = 0;
  int32_t rank = 0;
  uintptr_t key = 0;
  kernel::LockMode mode = kernel::LOCK_MODE_READ;
};

Step Read(sem_id id, int32_t rank, uintptr_t key) { return {Step::kLock, id, rank, key, kernel::LOCK_MODE_READ}; }
Step Write(sem_id id, int32_t rank, uintptr_t key) { return {Step::kLock, id, rank, key, kernel::LOCK_MODE_WRITE}; }
Step Try(sem_id id, int32_t rank, uintptr_t key) { return {Step::kTry, id, rank, key, kernel::LOCK_MODE_READ}; }
Step Convert(sem_id id) { return {Step::kConvert, id}; }
Step Unlock(sem_id id) { return {Step::kUnlock, id}; }
Step Begin() { return {Step::kBeginPhase}; }
Step End() { return {Step::kEndPhase}; }

void RunSteps(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    switch (s.what) {
      case Step::kLock:
      case Step::kTry: {
        uint32_t flags = s.what == Step::kTry ? kernel::LOCK_FLAG_TRY : kernel::LOCK_FLAG_NONE;
        kernel::LockCheckBeforeAcquire(s.id, s.rank, s.key, s.mode, flags);
        kernel::LockCheckAcquired(s.id, s.rank, s.key, s.mode, flags);
        break;
      }
      case Step::kConvert:
        kernel::LockCheckBeforeConvert(s.id);
        kernel::LockCheckConverted(s.id);
        break;
      case Step::kUnlock:
        kernel::LockCheckReleased(s.id);
        break;
      case Step::kBeginPhase:
        kernel::BeginOrderedLockPhase();
        break;
      case Step::kEndPhase:
        kernel::EndOrderedLockPhase();
        break;
    }
  }
}

class LockChecker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kernel::LockCheckerChecksOrder()) GTEST_SKIP() << "built without KOMU_LOCK_CHECKER";
  }
};

TEST_F(LockChecker, OrderRulesAtEveryAcquisition) {
  // Ranks as the file system uses them: 1 objects, 2 the indices directory,
  // 3 the live query list, 4 an index. Keys are addresses.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* violation;  // nullptr: none expected
  } cases[] = {
      {"the index path", {Write(1, 1, 0x500), Read(2, 2, 0x100), Read(3, 3, 0x10), Unlock(3), Write(4, 4, 0x200),
                          Unlock(4), Unlock(2), Unlock(1)}, nullptr},
      {"an object under an index", {Write(4, 4, 0x200), Write(1, 1, 0x500), Unlock(1), Unlock(4)},
       "of rank 1 is locked while a lock of rank 4 is held"},
      {"two indices at once", {Write(4, 4, 0x200), Write(5, 4, 0x300), Unlock(5), Unlock(4)},
       "outside an ordered phase"},
      {"two objects outside a phase", {Write(1, 1, 0x100), Write(2, 1, 0x200), Unlock(2), Unlock(1)},
       "outside an ordered phase"},
      {"a second read lock of one object", {Read(1, 1, 0x100), Read(1, 1, 0x100), Unlock(1), Unlock(1)},
       "is locked again"},
      {"reads in any order, then conversions in address order",
       {Begin(), Read(3, 1, 0x300), Read(1, 1, 0x100), Read(2, 1, 0x200), Convert(1), Convert(2), Convert(3), End(),
        Unlock(1), Unlock(2), Unlock(3)}, nullptr},
      {"a conversion against address order",
       {Begin(), Read(1, 1, 0x100), Read(2, 1, 0x200), Convert(2), Convert(1), End(), Unlock(1), Unlock(2)},
       "converted out of address order"},
      {"a conversion under another lock of its rank, outside a phase",
       {Read(1, 1, 0x100), Begin(), Read(2, 1, 0x200), End(), Convert(1), Unlock(2), Unlock(1)},
       "outside an ordered phase"},
      {"two write locks in address order", {Begin(), Write(1, 1, 0x100), Write(2, 1, 0x200), End(), Unlock(2), Unlock(1)},
       nullptr},
      {"two write locks against address order",
       {Begin(), Write(2, 1, 0x200), Write(1, 1, 0x100), End(), Unlock(1), Unlock(2)}, "write-locked out of address order"},
      {"a bounded try is exempt", {Read(1, 1, 0x200), Try(2, 1, 0x100), Unlock(2), Unlock(1)}, nullptr},
      {"a lock given back that is not held", {Unlock(9)}, "does not hold it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Violations violations;
    RunSteps(c.steps);
    std::vector<std::string> lines = violations.lines();
    if (c.violation == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("Bug!"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.violation), std::string::npos) << lines[0];
    }
    EXPECT_EQ(kernel::HeldLockCount(), 0);
  }
}

// A semaphore made while the thread holds locks belongs to an object nobody
// else can reach yet: its lock may be taken under a lock of the same rank.
TEST_F(LockChecker, FreshLocksAreExemptUntilTheThreadHoldsNothing) {
  Violations violations;
  RunSteps({Write(1, 1, 0x100)});
  sem_id fresh = kernel::create_sem(1000, "fresh");
  ASSERT_GT(fresh, 0);
  RunSteps({Write(fresh, 1, 0x50), Unlock(fresh), Unlock(1)});
  EXPECT_TRUE(violations.lines().empty());
  // Fresh no more once the thread held nothing.
  RunSteps({Write(1, 1, 0x100), Write(fresh, 1, 0x50), Unlock(fresh), Unlock(1)});
  EXPECT_EQ(violations.lines().size(), 1u);
  kernel::delete_sem(fresh);
}

TEST_F(LockChecker, NoLockInsideAnUnlockedReaderSection) {
  Violations violations;
  kernel::BeginUnlockedRead();
  RunSteps({Read(1, 1, 0x100)});
  kernel::EndUnlockedRead();
  RunSteps({Unlock(1)});
  ASSERT_EQ(violations.lines().size(), 1u);
  EXPECT_NE(violations.lines()[0].find("unlocked-reader section"), std::string::npos);
}

TEST_F(LockChecker, CallBracketMustEndHoldingNothing) {
  Violations violations;
  {
    kernel::FileSystemCallScope call;
    RunSteps({Write(1, 1, 0x100)});
  }
  ASSERT_EQ(violations.lines().size(), 1u);
  EXPECT_NE(violations.lines()[0].find("returned holding 1 locks"), std::string::npos);
  RunSteps({Unlock(1)});
}

// ---- Deferred vnode release ----------------------------------------------------------

class DeferredRelease : public ::testing::Test {
 protected:
  DeferredRelease() : volume_(komutest::NextNsid()) {}
  void TearDown() override { kernel::SetVnodeCacheLimit(kernel::kDefaultVnodeCacheLimit); }
  nspace_id nsid() const { return volume_.nsid(); }

  FakeVolume volume_;
};

TEST_F(DeferredRelease, RemovalWaitsUntilTheThreadGivesBackItsLastLock) {
  FakeNode* node = volume_.CreateRemoved(8);
  RunSteps({Write(1, 1, 0x100), Read(2, 2, 0x200)});
  ASSERT_EQ(kernel::put_vnode(nsid(), 8), B_OK);
  EXPECT_EQ(node->removes, 0);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 8), 0);  // the count dropped at once
  RunSteps({Unlock(2)});
  EXPECT_EQ(node->removes, 0);
  RunSteps({Unlock(1)});
  EXPECT_EQ(node->removes, 1);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 8), -1);
}

TEST_F(DeferredRelease, CallBracketRunsTheQueueWhenItCloses) {
  FakeNode* node = volume_.CreateRemoved(16);
  FakeNode* cached = volume_.Create(24);
  void* loaded = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 24, &loaded), B_OK);
  kernel::SetVnodeCacheLimit(0);  // every unreferenced object is written back
  {
    kernel::FileSystemCallScope outer;
    {
      kernel::FileSystemCallScope inner;
      ASSERT_EQ(kernel::put_vnode(nsid(), 16), B_OK);
      ASSERT_EQ(kernel::put_vnode(nsid(), 24), B_OK);
    }
    EXPECT_EQ(node->removes, 0);  // only the outermost bracket runs the queue
    EXPECT_EQ(cached->writes, 0);
  }
  EXPECT_EQ(node->removes, 1);
  EXPECT_EQ(cached->writes, 1);
}

TEST_F(DeferredRelease, GetVnodeCancelsAQueuedRemoval) {
  FakeNode* node = volume_.CreateRemoved(32);
  RunSteps({Write(1, 1, 0x100)});
  ASSERT_EQ(kernel::put_vnode(nsid(), 32), B_OK);
  void* loaded = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 32, &loaded), B_OK);  // taken again before the queue ran
  EXPECT_EQ(loaded, node);
  RunSteps({Unlock(1)});
  EXPECT_EQ(node->removes, 0);
  EXPECT_EQ(kernel::VnodeReferenceCount(nsid(), 32), 1);
  ASSERT_EQ(kernel::put_vnode(nsid(), 32), B_OK);  // no lock held: at once
  EXPECT_EQ(node->removes, 1);
}

// Threads that meet an object being written back wait for it, holding what
// they hold; so write_vnode may take no lock. remove_vnode may: nobody waits
// for a removal.
TEST_F(DeferredRelease, NoLockInsideWriteVnodeWhileRemoveVnodeMayLock) {
  if (!kernel::LockCheckerChecksOrder()) GTEST_SKIP() << "built without KOMU_LOCK_CHECKER";
  Violations violations;
  FakeNode* object = volume_.CreateRemoved(48);
  FakeNode* cached = volume_.Create(56);
  volume_.duringWrite = [](vnode_id) { RunSteps({Read(1, 1, 0x100), Unlock(1)}); };
  volume_.duringRemove = [](vnode_id) { RunSteps({Write(2, 4, 0x200), Unlock(2)}); };
  void* loaded = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 56, &loaded), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 56), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 48), B_OK);
  EXPECT_EQ(object->removes, 1);
  EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
  EXPECT_EQ(cached->writes, 1);
  volume_.duringWrite = nullptr;
  volume_.duringRemove = nullptr;
  ASSERT_EQ(violations.lines().size(), 1u);
  EXPECT_NE(violations.lines()[0].find("inside a write_vnode callback"), std::string::npos);
}

// What a write_vnode owes (a view giving back its removed object) inside a
// call bracket is run by the flush itself, before it counts what is left.
TEST_F(DeferredRelease, FlushRunsTheRemovalsItsOwnCallbacksOwe) {
  FakeNode* object = volume_.CreateRemoved(40);  // its one reference is the view's
  FakeNode* view = volume_.Create(41);
  void* loaded = nullptr;
  ASSERT_EQ(kernel::get_vnode(nsid(), 41, &loaded), B_OK);
  ASSERT_EQ(kernel::put_vnode(nsid(), 41), B_OK);  // the view stays cached
  volume_.duringWrite = [this](vnode_id vnid) {
    if (vnid == 41) {
      EXPECT_EQ(kernel::put_vnode(nsid(), 40), B_OK);
    }
  };
  {
    kernel::FileSystemCallScope call;
    EXPECT_EQ(kernel::FlushVolume(nsid()), 0);
    EXPECT_EQ(view->writes, 1);
    EXPECT_EQ(object->removes, 1);
  }
  volume_.duringWrite = nullptr;
}

}  // namespace
