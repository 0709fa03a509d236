// Semaphores: units, bad ids, timeouts, first-come first-served order, and
// deletion waking waiters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

// Waits (without a time limit of its own) until `count` threads are queued.
void WaitForWaiters(sem_id id, int count) {
  while (kernel::SemaphoreWaiterCount(id) < count)
    std::this_thread::yield();
}

class Semaphore : public ::testing::Test {
 protected:
  void SetUp() override { kernel::SetClockSpeed(1000); }
  void TearDown() override { kernel::SetClockSpeed(1); }
};

TEST_F(Semaphore, UnitsAreTakenAndGivenBack) {
  sem_id id = kernel::create_sem(1000, "lock");
  ASSERT_GE(id, 0);
  EXPECT_EQ(kernel::acquire_sem_etc(id, 999, B_CAN_INTERRUPT, 0), B_OK);
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 1);
  EXPECT_EQ(kernel::acquire_sem_etc(id, 1, B_CAN_INTERRUPT, 0), B_OK);
  EXPECT_EQ(kernel::acquire_sem_etc(id, 1, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT, 0),
            B_TIMED_OUT);
  EXPECT_EQ(kernel::release_sem(id), B_OK);
  EXPECT_EQ(kernel::release_sem_etc(id, 999, 0), B_OK);
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 1000);
  EXPECT_EQ(kernel::acquire_sem_etc(id, 1000, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT, 0), B_OK);
  EXPECT_EQ(kernel::release_sem_etc(id, 1000, 0), B_OK);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
}

TEST_F(Semaphore, BadArgumentsAreRefused) {
  sem_id id = kernel::create_sem(1, "cookie");
  ASSERT_GE(id, 0);
  EXPECT_EQ(kernel::acquire_sem_etc(id, 0, 0, 0), B_BAD_VALUE);
  EXPECT_EQ(kernel::acquire_sem_etc(id, -1, 0, 0), B_BAD_VALUE);
  EXPECT_EQ(kernel::release_sem_etc(id, 0, 0), B_BAD_VALUE);
  EXPECT_EQ(kernel::release_sem_etc(id, INT32_MAX, 0), B_BAD_VALUE);  // would overflow
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 1);
  EXPECT_LT(kernel::create_sem(-1, "negative"), 0);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
}

TEST_F(Semaphore, UnknownAndDeletedIdsAnswerBadSemId) {
  sem_id deleted = kernel::create_sem(1, "gone");
  ASSERT_GE(deleted, 0);
  ASSERT_EQ(kernel::delete_sem(deleted), B_OK);
  for (sem_id id : {deleted, sem_id{-1}, sem_id{0x7ffffff0}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(kernel::acquire_sem_etc(id, 1, B_CAN_INTERRUPT, 0), B_BAD_SEM_ID);
    EXPECT_EQ(kernel::acquire_sem(id), B_BAD_SEM_ID);
    EXPECT_EQ(kernel::release_sem(id), B_BAD_SEM_ID);
    EXPECT_EQ(kernel::release_sem_etc(id, 1000, 0), B_BAD_SEM_ID);
    EXPECT_EQ(kernel::set_sem_owner(id, B_SYSTEM_TEAM), B_BAD_SEM_ID);
    EXPECT_EQ(kernel::delete_sem(id), B_BAD_SEM_ID);
  }
}

TEST_F(Semaphore, ADeletedIdIsNotHandedOutAgainAtOnce) {
  sem_id first = kernel::create_sem(1, "a");
  ASSERT_GE(first, 0);
  ASSERT_EQ(kernel::delete_sem(first), B_OK);
  sem_id second = kernel::create_sem(1, "b");
  ASSERT_GE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(kernel::acquire_sem(first), B_BAD_SEM_ID);
  EXPECT_EQ(kernel::delete_sem(second), B_OK);
}

// A busy daemon opens and closes files for ever: every open makes a cookie
// semaphore. Slots are used again, each time with a new generation, so the
// table stays small, no id runs out, and an id once deleted stays dead.
TEST_F(Semaphore, AMillionCyclesReuseSlotsAndStaleIdsStayDead) {
  constexpr int kCycles = 1000000;
  const int slotsBefore = kernel::SemaphoreSlotCount();
  std::unordered_set<sem_id> seen;
  seen.reserve(kCycles);
  std::vector<sem_id> stale;
  for (int i = 0; i < kCycles; i++) {
    sem_id id = kernel::create_sem(1, "cookie");
    ASSERT_GT(id, 0) << "cycle " << i;
    ASSERT_TRUE(seen.insert(id).second) << "id " << id << " came back within " << i << " cycles";
    ASSERT_EQ(kernel::delete_sem(id), B_OK);
    if (i % 50000 == 0) stale.push_back(id);
  }
  EXPECT_LT(kernel::SemaphoreSlotCount(), slotsBefore + 8192);
  sem_id live = kernel::create_sem(1, "live");
  ASSERT_GT(live, 0);
  for (sem_id id : stale) {
    SCOPED_TRACE(id);
    EXPECT_NE(id, live);
    EXPECT_EQ(kernel::acquire_sem(id), B_BAD_SEM_ID);
    EXPECT_EQ(kernel::release_sem(id), B_BAD_SEM_ID);
    EXPECT_EQ(kernel::delete_sem(id), B_BAD_SEM_ID);
  }
  EXPECT_EQ(kernel::acquire_sem(live), B_OK);
  EXPECT_EQ(kernel::delete_sem(live), B_OK);
}

TEST_F(Semaphore, OwnerAndCountsAreKept) {
  int before = kernel::LiveSemaphoreCount();
  sem_id id = kernel::create_sem(1000, "lock");
  ASSERT_GE(id, 0);
  EXPECT_EQ(kernel::LiveSemaphoreCount(), before + 1);
  EXPECT_EQ(kernel::SemaphoreOwner(id), -1);
  EXPECT_EQ(kernel::set_sem_owner(id, B_SYSTEM_TEAM), B_OK);
  EXPECT_EQ(kernel::SemaphoreOwner(id), B_SYSTEM_TEAM);
  EXPECT_EQ(kernel::set_sem_owner(id, -5), B_BAD_VALUE);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
  EXPECT_EQ(kernel::LiveSemaphoreCount(), before);
}

TEST_F(Semaphore, InjectedFailuresHitTheNextCallOnly) {
  int before = kernel::LiveSemaphoreCount();
  kernel::FailNextCreateSem(B_NO_MORE_SEMS);
  EXPECT_EQ(kernel::create_sem(1, "fails"), B_NO_MORE_SEMS);
  EXPECT_EQ(kernel::LiveSemaphoreCount(), before);
  sem_id id = kernel::create_sem(1, "works");
  ASSERT_GE(id, 0);
  kernel::FailNextSetSemOwner(B_BAD_VALUE);
  EXPECT_EQ(kernel::set_sem_owner(id, B_SYSTEM_TEAM), B_BAD_VALUE);
  EXPECT_EQ(kernel::SemaphoreOwner(id), -1);
  EXPECT_EQ(kernel::set_sem_owner(id, B_SYSTEM_TEAM), B_OK);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
}

// A holder of units asking for more with B_AHEAD_OF_WAITERS is not kept
// behind a writer that queued before it and needs the very units it holds.
TEST_F(Semaphore, ARequestAheadOfWaitersPassesAQueuedWriter) {
  sem_id id = kernel::create_sem(1000, "lock");
  ASSERT_GE(id, 0);
  ASSERT_EQ(kernel::acquire_sem(id), B_OK);  // our reader's unit
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    EXPECT_EQ(kernel::acquire_sem_etc(id, 1000, B_CAN_INTERRUPT, 0), B_OK);
    writerIn = true;
    EXPECT_EQ(kernel::release_sem_etc(id, 1000, 0), B_OK);
  });
  WaitForWaiters(id, 1);
  // Plainly, the remaining 999 wait behind the writer, which waits for us.
  EXPECT_EQ(kernel::acquire_sem_etc(id, 999, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT, 0), B_TIMED_OUT);
  EXPECT_EQ(kernel::acquire_sem_etc(id, 999, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT | B_AHEAD_OF_WAITERS, 0), B_OK);
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 0);
  EXPECT_FALSE(writerIn.load());
  EXPECT_EQ(kernel::release_sem_etc(id, 1000, 0), B_OK);
  writer.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 1000);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
}

// Requests that must wait: the flagged ones queue behind earlier flagged
// ones and ahead of every plain waiter, whenever those came.
TEST_F(Semaphore, FlaggedWaitersQueueAheadOfPlainOnesInTheirOwnOrder) {
  sem_id id = kernel::create_sem(10, "lock");
  ASSERT_GE(id, 0);
  ASSERT_EQ(kernel::acquire_sem_etc(id, 10, 0, 0), B_OK);
  std::atomic<int> sequence{0};
  struct Request {
    const char* name;
    int32_t units;
    uint32_t flags;
    int granted = -1;
  } requests[] = {{"plain", 1, 0}, {"first flagged", 5, B_AHEAD_OF_WAITERS}, {"second flagged", 5, B_AHEAD_OF_WAITERS}};
  std::vector<std::thread> threads;
  int queued = 0;
  for (Request& request : requests) {
    threads.emplace_back([&] {
      EXPECT_EQ(kernel::acquire_sem_etc(id, request.units, B_CAN_INTERRUPT | request.flags, 0), B_OK);
      request.granted = sequence++;
    });
    WaitForWaiters(id, ++queued);
  }
  for (int step = 0; step < 3; step++) {
    ASSERT_EQ(kernel::release_sem_etc(id, 5, 0), B_OK);
    while (sequence.load() < std::min(step + 1, 3)) std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(requests[1].granted, 0) << requests[1].name;
  EXPECT_EQ(requests[2].granted, 1) << requests[2].name;
  EXPECT_EQ(requests[0].granted, 2) << requests[0].name;
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 15 - 11);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
}

TEST_F(Semaphore, TimeoutRunsOutInKernelTime) {
  sem_id id = kernel::create_sem(1000, "lock");
  ASSERT_GE(id, 0);
  ASSERT_EQ(kernel::acquire_sem_etc(id, 1, 0, 0), B_OK);  // a reader holds it
  bigtime_t start = kernel::system_time();
  constexpr bigtime_t kThreeSeconds = 3000000;
  EXPECT_EQ(kernel::acquire_sem_etc(id, 1000, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT,
                                    kThreeSeconds),
            B_TIMED_OUT);
  EXPECT_GE(kernel::system_time() - start, kThreeSeconds);
  EXPECT_EQ(kernel::SemaphoreWaiterCount(id), 0);  // the timed-out waiter left the queue
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 999);  // and took nothing
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
}

// A writer waiting for all 1000 units is served before readers that queued
// after it, although 999 units would be free for them.
TEST_F(Semaphore, WaitersAreServedFirstComeFirstServed) {
  sem_id id = kernel::create_sem(1000, "lock");
  ASSERT_GE(id, 0);
  ASSERT_EQ(kernel::acquire_sem(id), B_OK);  // one reader holds it

  std::atomic<int> sequence{0};
  int writerGranted = -1;
  int readerGranted[3] = {-1, -1, -1};
  std::thread writer([&] {
    ASSERT_EQ(kernel::acquire_sem_etc(id, 1000, B_CAN_INTERRUPT, 0), B_OK);
    writerGranted = sequence++;
    ASSERT_EQ(kernel::release_sem_etc(id, 1000, 0), B_OK);
  });
  WaitForWaiters(id, 1);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&, i] {
      ASSERT_EQ(kernel::acquire_sem_etc(id, 1, B_CAN_INTERRUPT, 0), B_OK);
      readerGranted[i] = sequence++;
      ASSERT_EQ(kernel::release_sem(id), B_OK);
    });
    WaitForWaiters(id, 2 + i);
  }
  EXPECT_EQ(sequence.load(), 0);  // nobody overtook the writer
  ASSERT_EQ(kernel::release_sem(id), B_OK);
  writer.join();
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(writerGranted, 0);
  for (int granted : readerGranted)
    EXPECT_GE(granted, 1);
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 1000);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
}

// With a writer queued, no request is granted past it, not even a try for
// one of the 999 free units, and a release that does not satisfy the head
// adds its units without granting anyone.
TEST_F(Semaphore, NothingIsGrantedPastAQueuedWaiter) {
  sem_id id = kernel::create_sem(1000, "lock");
  ASSERT_GE(id, 0);
  ASSERT_EQ(kernel::acquire_sem_etc(id, 2, B_CAN_INTERRUPT, 0), B_OK);
  std::thread writer([&] {
    EXPECT_EQ(kernel::acquire_sem_etc(id, 1000, B_CAN_INTERRUPT, 0), B_OK);
    EXPECT_EQ(kernel::release_sem_etc(id, 1000, 0), B_OK);
  });
  WaitForWaiters(id, 1);
  EXPECT_EQ(kernel::acquire_sem_etc(id, 1, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT, 0), B_TIMED_OUT);
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 998);
  ASSERT_EQ(kernel::release_sem(id), B_OK);
  EXPECT_EQ(kernel::SemaphoreWaiterCount(id), 1);
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 999);
  ASSERT_EQ(kernel::release_sem(id), B_OK);
  writer.join();
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 1000);
  EXPECT_EQ(kernel::SemaphoreWaiterCount(id), 0);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
}

// When the waiter at the head gives up, the ones behind it that fit are
// granted without anyone releasing. The writer's timeout is 100 kernel
// seconds (0.1 s real) so that the reader can queue behind it even on a
// loaded machine; the waits below also end if the writer gave up earlier.
TEST_F(Semaphore, HeadTimingOutLetsFollowersIn) {
  sem_id id = kernel::create_sem(1000, "lock");
  ASSERT_GE(id, 0);
  ASSERT_EQ(kernel::acquire_sem(id), B_OK);
  std::atomic<bool> writerDone{false};
  status_t writerResult = B_OK;
  std::thread writer([&] {
    writerResult = kernel::acquire_sem_etc(id, 1000, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT,
                                           100000000);
    writerDone = true;
  });
  while (kernel::SemaphoreWaiterCount(id) < 1 && !writerDone)
    std::this_thread::yield();
  std::thread reader([&] { EXPECT_EQ(kernel::acquire_sem(id), B_OK); });
  writer.join();
  reader.join();  // returns only because the writer's timeout let it in
  EXPECT_EQ(writerResult, B_TIMED_OUT);
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 998);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
}

TEST_F(Semaphore, DeletionWakesEveryWaiterWithBadSemId) {
  sem_id id = kernel::create_sem(0, "empty");
  ASSERT_GE(id, 0);
  std::vector<status_t> results(3, B_OK);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    uint32_t flags = i == 0 ? B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT : B_CAN_INTERRUPT;
    waiters.emplace_back([&, i, flags] {
      results[i] = kernel::acquire_sem_etc(id, 1 + i, flags, 1000000000000LL);
    });
  }
  WaitForWaiters(id, 3);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
  for (std::thread& waiter : waiters)
    waiter.join();
  for (status_t result : results)
    EXPECT_EQ(result, B_BAD_SEM_ID);
}

}  // namespace
