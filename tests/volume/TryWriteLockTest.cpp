// The write lock that is taken only when it can be had at once, and refused
// without a word in the log otherwise.
#include <gtest/gtest.h>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/LockHolder.h"
#include "support/VolumeFixture.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

class TryWriteLockTest : public VolumeFixture {
 protected:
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

}  // namespace
