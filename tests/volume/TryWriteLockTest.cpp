// The write lock that is taken only when it can be had at once, and refused
// without a word in the log otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/LockHolder.h"
#include "support/VolumeFixture.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

class TryWriteLockTest : public VolumeFixture {
 protected:
  // Real time: a queued writer must not time out (3 s of kernel time) and
  // queue again while a busy machine keeps the other thread from its tries.
  double KernelClockSpeed() const override { return 1; }
  void SetUp() override {
    VolumeFixture::SetUp();
    fso_ = AllocateFileFSO(volume, "tried");
    ASSERT_NE(fso_, nullptr);
    ASSERT_EQ(ActivateFSO(fso_), B_OK);
  }
  void TearDown() override {
    if (fso_->semaphoreID >= 0) DeactivateFSO(fso_);
    DeallocateAnyFSO(volume, fso_);
    VolumeFixture::TearDown();
  }
  FSO* fso_ = nullptr;
};

TEST_F(TryWriteLockTest, TakesAFreeLockAndRefusesABusyOneSilently) {
  ASSERT_EQ(TryWriteLock(fso_), B_OK);
  EXPECT_EQ(WriteUnlock(fso_), B_OK);
  {
    LockHolder reader([this] { return ReadLock(fso_); }, [this] { return ReadUnlock(fso_); });
    ASSERT_EQ(reader.status(), B_OK);
    EXPECT_EQ(TryWriteLock(fso_), B_TIMED_OUT);
  }
  {
    LockHolder writer([this] { return WriteLock(fso_); }, [this] { return WriteUnlock(fso_); });
    ASSERT_EQ(writer.status(), B_OK);
    EXPECT_EQ(TryWriteLock(fso_), B_TIMED_OUT);
  }
  const sem_id hidden = fso_->semaphoreID;
  fso_->semaphoreID = -1;
  EXPECT_EQ(TryWriteLock(fso_), B_BAD_SEM_ID);
  fso_->semaphoreID = hidden;
  EXPECT_TRUE(kernel::LogLines().empty()) << LogText();
  // Nothing was left held.
  ASSERT_EQ(TryWriteLock(fso_), B_OK);
  EXPECT_EQ(WriteUnlock(fso_), B_OK);
}

// A lock busy for longer than the tries last is queued for at last, behind
// the writer that queued first.
TEST_F(TryWriteLockTest, TryingFirstQueuesBehindEarlierWaitersOnceTheTriesRunOut) {
  auto reader = std::make_unique<LockHolder>([this] { return ReadLock(fso_); }, [this] { return ReadUnlock(fso_); });
  ASSERT_EQ(reader->status(), B_OK);
  std::mutex orderMutex;
  std::string order;
  auto taker = [&](const char* who, bool tryingFirst) {
    return std::thread([&, who, tryingFirst] {
      const status_t status = tryingFirst ? WriteLockTryingFirst(fso_) : WriteLock(fso_);
      EXPECT_EQ(status, B_OK) << who;
      if (status != B_OK) return;
      {
        std::lock_guard<std::mutex> lock(orderMutex);
        order += who;
      }
      EXPECT_EQ(WriteUnlock(fso_), B_OK);
    });
  };
  std::thread queued = taker("W", false);
  while (kernel::SemaphoreWaiterCount(fso_->semaphoreID) < 1) std::this_thread::yield();
  std::thread trying = taker("T", true);
  while (kernel::SemaphoreWaiterCount(fso_->semaphoreID) < 2) std::this_thread::yield();
  reader.reset();
  queued.join();
  trying.join();
  EXPECT_EQ(order, "WT");
  EXPECT_TRUE(kernel::LogLines().empty()) << LogText();
}

}  // namespace
