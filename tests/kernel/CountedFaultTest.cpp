// "The k-th call from now fails" faults of the kernel stand-in: pool
// allocations, semaphore creations and notifications. Each fails exactly the
// k-th call once, says whether it is still to come, and 0 turns it off.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

#include "ModulePoolFixture.h"

namespace {

struct CountedFault {
  const char* what;
  std::function<void(int k)> arm;
  std::function<bool()> pending;
  std::function<status_t()> call;  // one call of the kind
  status_t failure;                // what the failing call answers
};

class CountedFaults : public ModulePoolFixture {
 protected:
  void TearDown() override {
    kernel::FailSemaphoreCreation(0);
    kernel::FailNotification(0);
    for (sem_id id : semaphores_) EXPECT_EQ(kernel::delete_sem(id), B_OK);
    ModulePoolFixture::TearDown();
    kernel::ClearNotifications();
  }

  std::vector<CountedFault> Kinds() {
    return {
        {"allocation", kernel::PoolFailAllocation, kernel::PoolFaultPending,
         [this] { return module_->malloc(pool_, 24) != nullptr ? B_OK : B_NO_MEMORY; }, B_NO_MEMORY},
        {"semaphore creation", kernel::FailSemaphoreCreation, kernel::SemaphoreFaultPending,
         [this] {
           sem_id id = kernel::create_sem(1, "counted");
           if (id >= 0) semaphores_.push_back(id);
           return id >= 0 ? B_OK : id;
         },
         B_NO_MORE_SEMS},
        {"notification", kernel::FailNotification, kernel::NotificationFaultPending,
         [] { return kernel::notify_listener(B_ENTRY_CREATED, 1, 2, 0, 3, "n"); }, B_ERROR},
    };
  }

  std::vector<sem_id> semaphores_;
};

TEST_F(CountedFaults, OnlyTheKthCallFailsAndThePendingFlagFollowsIt) {
  for (const CountedFault& kind : Kinds()) {
    for (int k = 1; k <= 3; k++) {
      SCOPED_TRACE(std::string(kind.what) + " " + std::to_string(k));
      kind.arm(k);
      for (int call = 1; call <= k + 2; call++) {
        EXPECT_EQ(kind.pending(), call <= k) << "before call " << call;
        EXPECT_EQ(kind.call(), call == k ? kind.failure : B_OK) << "call " << call;
      }
    }
  }
}

TEST_F(CountedFaults, ZeroDisarmsAndAFaultNotReachedStaysPending) {
  for (const CountedFault& kind : Kinds()) {
    SCOPED_TRACE(kind.what);
    kind.arm(3);
    EXPECT_EQ(kind.call(), B_OK);
    EXPECT_TRUE(kind.pending());  // an operation that made one call never met the third
    kind.arm(0);
    EXPECT_FALSE(kind.pending());
    for (int call = 0; call < 4; call++) EXPECT_EQ(kind.call(), B_OK);
  }
}

// Bug lines survive ClearLog until ClearBugLines, so that a fixture sees
// those of a test that clears the log on its own.
TEST(BugLines, AreKeptApartFromTheLog) {
  kernel::ClearBugLines();
  kernel::dprintf("KOMU:Something Bug!  Broken %d.\n", 7);
  kernel::dprintf("KOMU:Something else, all well.\n");
  kernel::ClearLog();
  kernel::dprintf("KOMU:Potential Bug!  Again.\n");
  EXPECT_EQ(kernel::BugLines(), (std::vector<std::string>{"KOMU:Something Bug!  Broken 7.", "KOMU:Potential Bug!  Again."}));
  kernel::ClearBugLines();
  EXPECT_TRUE(kernel::BugLines().empty());
  EXPECT_EQ(kernel::LogLines().size(), 1u);
  kernel::ClearLog();
}

// What a caller chose (a file name, a query text) is formatted into log lines
// too; it cannot make a line count as a bug.
TEST(BugLines, AreToldByTheirFormatNotByWhatWasFormattedIntoThem) {
  kernel::ClearBugLines();
  kernel::dprintf("KOMU:Query: bad text (%s).\n", "name == Bug!");
  EXPECT_TRUE(kernel::BugLines().empty());
  kernel::dprintf("KOMU:Something Bug!  Named %s.\n", "f");
  EXPECT_EQ(kernel::BugLines(), (std::vector<std::string>{"KOMU:Something Bug!  Named f."}));
  kernel::ClearBugLines();
  kernel::ClearLog();
}

}  // namespace
