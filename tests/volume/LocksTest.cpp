// Object and live query list locks: unit counts, the timed retries of writers
// and converters, the impatient reader, and the messages of each failure.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/LockHolder.h"
#include "support/VolumeFixture.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// A mounted volume and active file objects, made and cleaned up per test.
// The fixture runs kernel time 1000 times faster, so 3-second timeouts and
// 4- to 10-second pauses take milliseconds.
class LockTestBase : public VolumeFixture {
 protected:
  void TearDown() override {
    for (FSO* fso : objects_) {
      if (fso->semaphoreID >= 0) DeactivateFSO(fso);
      DeallocateAnyFSO(volume, fso);
    }
    VolumeFixture::TearDown();
  }

  FSO* ActiveObject() {
    FSO* fso = AllocateFileFSO(volume, "lockable");
    EXPECT_NE(fso, nullptr);
    EXPECT_EQ(ActivateFSO(fso), B_OK);
    objects_.push_back(fso);
    return fso;
  }

  // Units free right now, found by probing without waiting (a probe that
  // gets its units gives them back at once).
  static int32_t FreeUnits(sem_id semaphore) {
    int32_t low = 0, high = LOCK_CAPACITY;  // low is known free
    while (low < high) {
      const int32_t units = (low + high + 1) / 2;
      if (kernel::acquire_sem_etc(semaphore, units, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT, 0) == B_OK) {
        kernel::release_sem_etc(semaphore, units, 0);
        low = units;
      } else {
        high = units - 1;
      }
    }
    return low;
  }

  static std::vector<std::string> Lines() { return kernel::LogLines(); }

 private:
  std::vector<FSO*> objects_;
};

using Locks = LockTestBase;
using LocksConcurrency = LockTestBase;

std::string SemText(sem_id id) { return std::to_string(id); }

TEST_F(Locks, ReadersShareAndWriterTakesEverything) {
  FSO* object = ActiveObject();
  const sem_id sem = object->semaphoreID;
  {
    LockHolder other([object] { return ReadLock(object); }, [object] { return ReadUnlock(object); });
    ASSERT_EQ(other.status(), B_OK);
    ASSERT_EQ(ReadLock(object, true), B_OK);
    EXPECT_EQ(FreeUnits(sem), LOCK_CAPACITY - 2);
    EXPECT_EQ(ReadUnlock(object), B_OK);
  }
  EXPECT_EQ(FreeUnits(sem), LOCK_CAPACITY);

  ASSERT_EQ(WriteLock(object), B_OK);
  EXPECT_EQ(FreeUnits(sem), 0);
  EXPECT_EQ(WriteUnlock(object), B_OK);
  EXPECT_EQ(FreeUnits(sem), LOCK_CAPACITY);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Locks, ConversionAddsTheMissingUnitsAndWriteUnlockReleasesAll) {
  FSO* object = ActiveObject();
  ASSERT_EQ(ReadLock(object), B_OK);
  ASSERT_EQ(ConvertReadLockToWriteLock(object), B_OK);
  EXPECT_EQ(FreeUnits(object->semaphoreID), 0);
  EXPECT_EQ(WriteUnlock(object), B_OK);
  EXPECT_EQ(FreeUnits(object->semaphoreID), LOCK_CAPACITY);
}

TEST_F(Locks, WriterAfterTwoReadersGivesUpAfterFourAttemptsAndThreePauses) {
  FSO* object = ActiveObject();
  LockHolder first([object] { return ReadLock(object); }, [object] { return ReadUnlock(object); });
  LockHolder second([object] { return ReadLock(object); }, [object] { return ReadUnlock(object); });
  ASSERT_EQ(first.status(), B_OK);
  ASSERT_EQ(second.status(), B_OK);

  const bigtime_t start = kernel::system_time();
  EXPECT_EQ(WriteLock(object), B_EDEADLK);
  const bigtime_t elapsed = kernel::system_time() - start;
  // Four timeouts of 3 s and three pauses of at least 4 s each.
  EXPECT_GE(elapsed, 4 * 3000000 + 3 * 4000000);

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "KOMU:WriteLock timed out too many times, maybe there is a real deadlock?  Failed to aquire semaphore "
            "for " + std::string(FSOAsString(object)) + ", semaphoreID is " + SemText(object->semaphoreID) +
                ", returning error " + std::to_string(B_EDEADLK) + " (EDEADLK).");
  // The failed writer holds nothing: both readers' units are still out.
  EXPECT_EQ(FreeUnits(object->semaphoreID), LOCK_CAPACITY - 2);
}

TEST_F(Locks, FailedConversionKeepsOnlyTheReadUnit) {
  FSO* object = ActiveObject();
  LockHolder another([object] { return ReadLock(object); }, [object] { return ReadUnlock(object); });
  ASSERT_EQ(another.status(), B_OK);
  ASSERT_EQ(ReadLock(object), B_OK);  // ours
  EXPECT_EQ(ConvertReadLockToWriteLock(object), B_EDEADLK);
  EXPECT_EQ(FreeUnits(object->semaphoreID), LOCK_CAPACITY - 2);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "KOMU:ConvertReadLockToWriteLock timed out too many times, maybe there is a real deadlock?  Failed to "
            "convert semaphore for " + std::string(FSOAsString(object)) + ", semaphoreID is " +
                SemText(object->semaphoreID) + ", returning error " + std::to_string(B_EDEADLK) + " (EDEADLK).");
  EXPECT_EQ(ReadUnlock(object), B_OK);
}

TEST_F(Locks, ImpatientReaderGivesUpAfterHalfASecond) {
  FSO* object = ActiveObject();
  ASSERT_EQ(WriteLock(object), B_OK);
  const bigtime_t start = kernel::system_time();
  EXPECT_EQ(ReadLock(object, true), B_EDEADLK);
  EXPECT_GE(kernel::system_time() - start, 500000);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "KOMU:ReadLock failed to aquire semaphore for " + std::string(FSOAsString(object)) +
                          ", semaphoreID is " + SemText(object->semaphoreID) + ", error " +
                          std::to_string(B_TIMED_OUT) + ".");
  EXPECT_EQ(FreeUnits(object->semaphoreID), 0);  // the writer still holds everything
  EXPECT_EQ(WriteUnlock(object), B_OK);
}

// Every operation on an object without a semaphore answers at once, without
// touching any semaphore, with its own message.
TEST_F(Locks, InactiveObjectIsRefusedAtOnce) {
  struct Case {
    const char* routine;
    status_t (*call)(FSO*);
  };
  const Case cases[] = {
      {"ReadLock", [](FSO* f) { return ReadLock(f); }},
      {"ReadLock", [](FSO* f) { return ReadLock(f, true); }},
      {"ReadUnlock", ReadUnlock},
      {"WriteLock", WriteLock},
      {"WriteUnlock", WriteUnlock},
      {"ConvertReadLockToWriteLock", ConvertReadLockToWriteLock},
  };
  FSO* object = ActiveObject();
  kernel::delete_sem(object->semaphoreID);
  object->semaphoreID = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    kernel::ClearLog();
    EXPECT_EQ(c.call(object), B_BAD_SEM_ID);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("KOMU:") + c.routine + " can't work with " + FSOAsString(object) +
                            ", semaphoreID is -1.");
  }
  // A missing or dead record is refused the same way.
  kernel::ClearLog();
  EXPECT_EQ(WriteLock(nullptr), B_BAD_SEM_ID);
  EXPECT_EQ(Lines().size(), 1u);
}

// A semaphore that is gone while the object still names it: the kernel's
// error is reported and answered, not mistaken for a timeout.
TEST_F(Locks, KernelErrorsAreReportedAndAnswered) {
  struct Case {
    const char* expectedStart;
    status_t (*call)(FSO*);
  };
  const Case cases[] = {
      {"KOMU:ReadLock failed to aquire semaphore for ", [](FSO* f) { return ReadLock(f); }},
      {"KOMU:ReadUnlock failed to release semaphore for ", ReadUnlock},
      {"KOMU:WriteLock failed to aquire semaphore for ", WriteLock},
      {"KOMU:WriteUnlock failed to release semaphore for ", WriteUnlock},
      {"KOMU:ConvertReadLockToWriteLock failed to convert lock for ", ConvertReadLockToWriteLock},
  };
  FSO* object = ActiveObject();
  const sem_id dead = object->semaphoreID;
  kernel::delete_sem(dead);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedStart);
    kernel::ClearLog();
    EXPECT_EQ(c.call(object), B_BAD_SEM_ID);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.expectedStart + std::string(FSOAsString(object)) + ", semaphoreID is " +
                            SemText(dead) + ", error " + std::to_string(B_BAD_SEM_ID) + ".");
  }
  object->semaphoreID = -1;
}

// ---- Pauses --------------------------------------------------------------------

using RandomDelayTest = LockTestBase;

TEST_F(RandomDelayTest, SeedStepsAndPauses) {
  struct Step {
    uint32_t seedBefore;
    uint32_t seedAfter;
    bigtime_t pause;
  };
  const Step steps[] = {
      {1, 69070, 4000096},
      {69070, 475628535, 4665214},
      {475628535, 3277404108u, 8583781},
      {0xFFFFFFFFu, 4294898228u, 10006850},  // wraps modulo 2^32
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seedBefore);
    EXPECT_EQ(NextRandomDelaySeed(step.seedBefore), step.seedAfter);
    EXPECT_EQ(RandomDelayMicroseconds(step.seedAfter), step.pause);
    uint32_t seed = step.seedBefore;
    const bigtime_t start = kernel::system_time();
    RandomDelay(&seed);
    EXPECT_GE(kernel::system_time() - start, step.pause);
    EXPECT_EQ(seed, step.seedAfter);
  }
  EXPECT_EQ(RandomDelayMicroseconds(0), 4000000);
  EXPECT_EQ(RandomDelayMicroseconds(0xFFFFFFFFu), 4000000 + 6006947);  // the longest pause
}

TEST_F(RandomDelayTest, ZeroSeedIsSeededBeforeTheStep) {
  uint32_t seed = 0;
  const bigtime_t start = kernel::system_time();
  RandomDelay(&seed);
  const bigtime_t elapsed = kernel::system_time() - start;
  // An unseeded step from 0 would give exactly 1 (69069 is odd, so only 0 maps to 1).
  EXPECT_NE(seed, 1u);
  EXPECT_GE(elapsed, RandomDelayMicroseconds(seed));
}

// ---- Live query list -----------------------------------------------------------

TEST_F(Locks, LiveQueryListLockUnitsAndRefusals) {
  const sem_id sem = volume->liveQueryListSemaphoreID;
  {
    DiskVolume* v = volume;
    LockHolder other([v] { return ReadLockLiveQueryList(v); }, [v] { return ReadUnlockLiveQueryList(v); });
    ASSERT_EQ(other.status(), B_OK);
    ASSERT_EQ(ReadLockLiveQueryList(volume), B_OK);
    EXPECT_EQ(FreeUnits(sem), LOCK_CAPACITY - 2);
    EXPECT_EQ(ReadUnlockLiveQueryList(volume), B_OK);
  }
  ASSERT_EQ(WriteLockLiveQueryList(volume), B_OK);
  EXPECT_EQ(FreeUnits(sem), 0);
  EXPECT_EQ(WriteUnlockLiveQueryList(volume), B_OK);
  EXPECT_EQ(FreeUnits(sem), LOCK_CAPACITY);
  EXPECT_TRUE(Lines().empty());

  struct Case {
    status_t (*call)(DiskVolume*);
    const char* withoutSemaphore;
    const char* kernelErrorStart;
    bool errorLineHasId;
  };
  const Case cases[] = {
      {ReadLockLiveQueryList, "KOMU:ReadLockLiveQueryList: liveQueryListSemaphoreID is -1.",
       "KOMU:ReadLockLiveQueryList: Failed to aquire semaphore, error ", false},
      {ReadUnlockLiveQueryList, "KOMU:ReadUnlockLiveQueryList: liveQueryListSemaphoreID is -1.",
       "KOMU:ReadUnlockLiveQueryList: Failed to release semaphore, semaphoreID is ", true},
      {WriteLockLiveQueryList, "KOMU:WriteLockLiveQueryList: SemaphoreID is -1.",
       "KOMU:WriteLockLiveQueryList: failed to aquire semaphore, liveQueryListSemaphoreID is ", true},
      {WriteUnlockLiveQueryList, "KOMU:WriteUnlockLiveQueryList: SemaphoreID is -1.",
       "KOMU:WriteUnlockLiveQueryList: failed to release semaphore, liveQueryListSemaphoreID is ", true},
  };
  kernel::delete_sem(sem);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.withoutSemaphore);
    volume->liveQueryListSemaphoreID = sem;  // deleted: the kernel's error
    kernel::ClearLog();
    EXPECT_EQ(c.call(volume), B_BAD_SEM_ID);
    std::string expected = c.kernelErrorStart;
    if (c.errorLineHasId) expected += SemText(sem) + ", error ";
    expected += std::to_string(B_BAD_SEM_ID) + ".";
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0], expected);

    volume->liveQueryListSemaphoreID = -1;  // none at all
    kernel::ClearLog();
    EXPECT_EQ(c.call(volume), B_BAD_SEM_ID);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0], c.withoutSemaphore);
  }
  volume->liveQueryListSemaphoreID = kernel::create_sem(LOCK_CAPACITY, "live queries");  // for unmount
}

// ---- Threads -------------------------------------------------------------------

TEST_F(LocksConcurrency, WriterGetsInWhenReadersLeaveDuringItsRetries) {
  // The writer's attempts last about 12 kernel seconds: at a tenth of real
  // time that leaves a busy machine most of a second to run the releases.
  kernel::SetClockSpeed(10);
  FSO* object = ActiveObject();
  auto other = std::make_unique<LockHolder>([object] { return ReadLock(object); },
                                            [object] { return ReadUnlock(object); });
  ASSERT_EQ(other->status(), B_OK);
  ASSERT_EQ(ReadLock(object), B_OK);
  std::atomic<status_t> writerStatus{1};
  std::atomic<int32_t> unitsWhileWriting{-1};
  std::thread writer([&] {
    writerStatus = WriteLock(object);
    if (writerStatus.load() != B_OK) return;
    unitsWhileWriting = FreeUnits(object->semaphoreID);
    WriteUnlock(object);
  });
  // Past the writer's first timeout, well before its last attempt ends.
  kernel::snooze(5000000);
  ReadUnlock(object);
  other.reset();
  writer.join();
  EXPECT_EQ(writerStatus.load(), B_OK);
  EXPECT_EQ(unitsWhileWriting.load(), 0);
  EXPECT_EQ(FreeUnits(object->semaphoreID), LOCK_CAPACITY);
}

TEST_F(LocksConcurrency, PatientReaderWaitsForTheWriter) {
  FSO* object = ActiveObject();
  ASSERT_EQ(WriteLock(object), B_OK);
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    EXPECT_EQ(ReadLock(object), B_OK);
    readerIn = true;
    EXPECT_EQ(ReadUnlock(object), B_OK);
  });
  kernel::snooze(2000000);  // longer than the impatient reader would wait
  EXPECT_FALSE(readerIn.load());
  EXPECT_EQ(WriteUnlock(object), B_OK);
  reader.join();
  EXPECT_TRUE(readerIn.load());
  EXPECT_TRUE(Lines().empty());
}

// Two readers that both convert each hold a unit the other needs; the
// timeouts end it with EDEADLK for at least one of them.
TEST_F(LocksConcurrency, TwoConvertingReadersEndInDeadlockError) {
  FSO* object = ActiveObject();
  std::latch bothReading(2);
  status_t results[2] = {1, 1};
  auto converter = [&](int me) {
    EXPECT_EQ(ReadLock(object), B_OK);
    bothReading.arrive_and_wait();
    results[me] = ConvertReadLockToWriteLock(object);
    if (results[me] == B_OK)
      WriteUnlock(object);
    else
      ReadUnlock(object);
  };
  std::thread first(converter, 0);
  std::thread second(converter, 1);
  first.join();
  second.join();

  int deadlocks = 0;
  for (status_t result : results) {
    EXPECT_TRUE(result == B_OK || result == B_EDEADLK) << result;
    deadlocks += result == B_EDEADLK;
  }
  EXPECT_GE(deadlocks, 1);
  int timeoutLines = 0;
  for (const std::string& line : Lines())
    timeoutLines += line.rfind("KOMU:ConvertReadLockToWriteLock timed out too many times", 0) == 0;
  EXPECT_EQ(timeoutLines, deadlocks);
  EXPECT_EQ(FreeUnits(object->semaphoreID), LOCK_CAPACITY);  // nothing left held
}

// A writer queued behind our reader's unit waits for that unit; asking for
// more units of the same lock (converting, or reading it again inside an
// ordered phase) goes ahead of it instead of waiting for it to time out.
TEST_F(LocksConcurrency, ConversionAndRepeatedReadGoAheadOfAQueuedWriter) {
  struct Case {
    const char* name;
    bool convert;
  } cases[] = {{"conversion", true}, {"second read lock", false}};
  // Real time: the queued writer's first attempt (3 s) must outlast
  // whatever a busy machine makes of the steps below.
  kernel::SetClockSpeed(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::ClearLog();
    FSO* object = ActiveObject();
    ASSERT_EQ(ReadLock(object), B_OK);
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
      EXPECT_EQ(WriteLock(object), B_OK);
      writerIn = true;
      EXPECT_EQ(WriteUnlock(object), B_OK);
    });
    while (kernel::SemaphoreWaiterCount(object->semaphoreID) < 1) std::this_thread::yield();
    const bigtime_t start = kernel::system_time();
    if (c.convert) {
      EXPECT_EQ(ConvertReadLockToWriteLock(object), B_OK);
      EXPECT_EQ(FreeUnits(object->semaphoreID), 0);
      EXPECT_FALSE(writerIn.load());
      EXPECT_EQ(WriteUnlock(object), B_OK);
    } else {
      kernel::BeginOrderedLockPhase();
      EXPECT_EQ(ReadLock(object), B_OK);
      kernel::EndOrderedLockPhase();
      EXPECT_FALSE(writerIn.load());
      EXPECT_EQ(ReadUnlock(object), B_OK);
      EXPECT_EQ(ReadUnlock(object), B_OK);
    }
    EXPECT_LT(kernel::system_time() - start, 3000000);  // within the writer's first attempt
    writer.join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(FreeUnits(object->semaphoreID), LOCK_CAPACITY);
  }
}

// The conversion gate: one holder at a time, no time limit, taken while
// holding no lock, and refused without a semaphore.
TEST_F(LocksConcurrency, ConversionGateLetsOneHolderInAtATime) {
  DiskVolume* v = volume;
  std::atomic<bool> entered{false};
  std::thread second;
  {
    LockHolder first([v] { return EnterConversionGate(v); }, [v] { return LeaveConversionGate(v); });
    ASSERT_EQ(first.status(), B_OK);
    second = std::thread([&] {
      EXPECT_EQ(EnterConversionGate(v), B_OK);
      entered = true;
      EXPECT_EQ(LeaveConversionGate(v), B_OK);
    });
    kernel::snooze(50000000);  // far beyond every object lock's time limit
    EXPECT_FALSE(entered.load());
  }
  second.join();
  EXPECT_TRUE(entered.load());
  EXPECT_TRUE(Lines().empty());

  if (kernel::LockCheckerChecksOrder()) {
    ExpectBugLines("of rank 0 is locked while a lock of rank 1 is held");
    FSO* object = ActiveObject();
    LockViolationRecorder violations;
    ASSERT_EQ(ReadLock(object), B_OK);
    EXPECT_EQ(EnterConversionGate(volume), B_OK);  // under an object's lock: out of order
    EXPECT_EQ(violations.Count("of rank 0 is locked while a lock of rank 1 is held"), 1);
    EXPECT_EQ(LeaveConversionGate(volume), B_OK);
    EXPECT_EQ(ReadUnlock(object), B_OK);
  }

  const sem_id gate = volume->renameSemaphoreID;
  volume->renameSemaphoreID = -1;
  kernel::ClearLog();
  EXPECT_EQ(EnterConversionGate(volume), B_BAD_SEM_ID);
  EXPECT_EQ(LeaveConversionGate(volume), B_BAD_SEM_ID);
  std::vector<std::string> expected = {"KOMU:EnterConversionGate: renameSemaphoreID is -1.",
                                       "KOMU:LeaveConversionGate: renameSemaphoreID is -1."};
  EXPECT_EQ(Lines(), expected);
  volume->renameSemaphoreID = gate;
}

TEST_F(LocksConcurrency, LiveQueryWriterWaitsWithoutTimeLimit) {
  ASSERT_EQ(ReadLockLiveQueryList(volume), B_OK);
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    EXPECT_EQ(WriteLockLiveQueryList(volume), B_OK);
    writerIn = true;
    EXPECT_EQ(WriteUnlockLiveQueryList(volume), B_OK);
  });
  kernel::snooze(50000000);  // far beyond the object locks' 42 s worst case
  EXPECT_FALSE(writerIn.load());
  EXPECT_EQ(ReadUnlockLiveQueryList(volume), B_OK);
  writer.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
