// The fault harness itself (support/FaultHarness.h): operations with a known
// fault in their failure paths must make it fail, with a message that names
// the fault; a sound operation passes with every step's failure counted.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/VolumeFixture.h"

namespace {

class FaultHarness : public VolumeFixture {
 protected:
  void TearDown() override {
    for (sem_id id : semaphores) EXPECT_EQ(kernel::delete_sem(id), B_OK);
    for (void* block : blocks) volume->poolFree(volume->poolHandle, block);
    VolumeFixture::TearDown();
  }

  // The failures the harness reported while running `runs`, joined.
  static std::string FailuresOf(const FaultRuns& runs, FaultTally* tally = nullptr) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      FaultTally got = runs.Run();
      if (tally) *tally = got;
    }
    std::string text;
    for (int i = 0; i < results.size(); i++) text += std::string(results.GetTestPartResult(i).message()) + "\n";
    return text;
  }

  // One step of an operation: a block from the volume's pool (nullptr when refused).
  void* Block() {
    void* block = volume->poolAllocate(volume->poolHandle, 40);
    if (block) blocks.push_back(block);
    return block;
  }
  void FreeBlock(void* block) {
    volume->poolFree(volume->poolHandle, block);
    std::erase(blocks, block);
  }
  void FreeAllBlocks() {
    while (!blocks.empty()) FreeBlock(blocks.back());
  }
  sem_id Semaphore() {
    sem_id id = kernel::create_sem(1, "harness test");
    if (id >= 0) semaphores.push_back(id);
    return id;
  }
  void DeleteSemaphore(sem_id id) {
    EXPECT_EQ(kernel::delete_sem(id), B_OK);
    std::erase(semaphores, id);
  }
  void DeleteAllSemaphores() {
    while (!semaphores.empty()) DeleteSemaphore(semaphores.back());
  }
  // A notification of the change that the operation made; a failed one is
  // reported on one line (when `report`) and otherwise ignored.
  void Notify(bool report) {
    status_t status = kernel::notify_listener(B_ENTRY_CREATED, host.nsid(), 1, 0, 2, "x");
    if (status != B_OK && report) kernel::dprintf("KOMU:test: notification failed, error code %d.\n", status);
  }

  // A sound operation: two blocks and a semaphore, each failure undoing the
  // steps before it, then a notification whose failure is reported.
  status_t Sound() {
    void* first = Block();
    if (!first) return B_NO_MEMORY;
    void* second = Block();
    if (!second) {
      FreeBlock(first);
      return B_NO_MEMORY;
    }
    sem_id id = Semaphore();
    if (id < 0) {
      FreeBlock(second);
      FreeBlock(first);
      return id;
    }
    Notify(true);
    return B_OK;
  }
  FaultRuns SoundRuns() {
    FaultRuns runs = Faults();
    runs.balancedAfterUndo = true;
    runs.operation = [this] { return Sound(); };
    runs.afterSuccess = [this](const Fault*) {
      EXPECT_EQ(blocks.size(), 2u);
      FreeAllBlocks();
      DeleteAllSemaphores();
    };
    return runs;
  }

  // What a flawed operation may leave behind, given back between runs.
  void Undo() {
    FreeAllBlocks();
    if (holdsRoot) {
      EXPECT_EQ(kernel::put_vnode(host.nsid(), host.rootVnid()), B_OK);
    }
    holdsRoot = false;
  }

  std::vector<void*> blocks;
  std::vector<sem_id> semaphores;
  bool holdsRoot = false;   // a flawed operation kept a reference to the root
  std::vector<void*> strays;  // blocks a flawed operation took outside `blocks`
};

TEST_F(FaultHarness, ASoundOperationPassesWithEachStepFailedOnce) {
  FaultTally tally;
  int errorChecks = 0;
  FaultRuns runs = SoundRuns();
  runs.afterError = [&](const Fault&) {
    errorChecks++;
    EXPECT_TRUE(blocks.empty());
  };
  EXPECT_EQ(FailuresOf(runs, &tally), "");
  EXPECT_EQ(tally.errors[kAllocationFault], 2);
  EXPECT_EQ(tally.errors[kSemaphoreFault], 1);
  EXPECT_EQ(tally.tolerated[kNotificationFault], 1);
  EXPECT_EQ(tally.cleanRuns, 3);  // one per kind
  EXPECT_EQ(errorChecks, 3);
  EXPECT_TRUE(blocks.empty());
  EXPECT_TRUE(semaphores.empty());
}

// Each flaw is one operation that differs from the sound one in one failure
// path; the harness must name what went wrong.
TEST_F(FaultHarness, EachFlawInAFailurePathIsReported) {
  struct Flaw {
    const char* what;
    std::function<status_t()> operation;
    const char* message;
    int maxRunsPerKind = 2000;
    bool balancedAfterUndo = false;
  };
  const Flaw flaws[] = {
      {"a block kept after a later step failed",
       [this] {
         void* first = Block();
         if (!first) return B_NO_MEMORY;
         return Block() ? B_OK : B_NO_MEMORY;
       },
       "pool bytes in use"},
      {"a semaphore kept after a later step failed",
       [this] {
         if (Semaphore() < 0) return B_NO_MORE_SEMS;
         return Block() ? B_OK : B_NO_MEMORY;
       },
       "live semaphores"},
      {"a vnode reference kept after a later step failed",
       [this] {
         void* node = nullptr;
         if (kernel::get_vnode(host.nsid(), host.rootVnid(), &node) != B_OK) return B_ERROR;
         holdsRoot = true;
         if (!Block()) return B_NO_MEMORY;
         holdsRoot = false;
         return kernel::put_vnode(host.nsid(), host.rootVnid());
       },
       "vnode references"},
      {"an allocation failure answered as success",
       [this] {
         Block();
         return B_OK;
       },
       "despite the fault"},
      {"a failed notification not reported",
       [this] {
         if (!Block()) return B_NO_MEMORY;
         Notify(false);
         return B_OK;
       },
       "it was not reported"},
      {"a failed notification answered as an error",
       [this] {
         if (!Block()) return B_NO_MEMORY;
         return kernel::notify_listener(B_ENTRY_CREATED, host.nsid(), 1, 0, 2, "x");
       },
       "where the fault is to be tolerated"},
      {"a Bug! line on a failure path",
       [this] {
         if (!Block()) {
           kernel::dprintf("KOMU:test: Bug!  No block.\n");
           return B_NO_MEMORY;
         }
         return B_OK;
       },
       "KOMU:test: Bug!  No block."},
      {"a block the undo does not know of",
       [this] {
         if (!Block()) return B_NO_MEMORY;
         strays.push_back(volume->poolAllocate(volume->poolHandle, 40));
         return B_OK;
       },
       "pool bytes in use after the undo", 2000, true},
      {"an operation that never runs clean",
       [this] { return Block() && Block() && Block() ? B_OK : B_NO_MEMORY; },
       "no clean run after 2 faults", 2},
  };
  ExpectBugLines("KOMU:test: Bug!");
  for (const Flaw& flaw : flaws) {
    SCOPED_TRACE(flaw.what);
    FaultRuns runs = Faults();
    runs.operation = flaw.operation;
    runs.maxRunsPerKind = flaw.maxRunsPerKind;
    runs.balancedAfterUndo = flaw.balancedAfterUndo;
    runs.afterError = [this](const Fault&) { Undo(); };
    runs.afterSuccess = [this](const Fault*) { Undo(); };
    std::string failures = FailuresOf(runs);
    EXPECT_NE(failures.find(flaw.message), std::string::npos) << failures;
    Undo();
    DeleteAllSemaphores();
    for (void* block : strays) volume->poolFree(volume->poolHandle, block);
    strays.clear();
  }
}

// The fixture's own checks: a test that leaves a semaphore alive or logged a
// "Bug!" line it did not announce fails in TearDown; an announced one passes.
class FixtureChecks : public VolumeFixture {
 protected:
  // The failures of one TearDown, joined.
  std::string TearDownFailures() {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      VolumeFixture::TearDown();
    }
    std::string text;
    for (int i = 0; i < results.size(); i++) text += std::string(results.GetTestPartResult(i).message()) + "\n";
    return text;
  }
};

TEST_F(FixtureChecks, ALeakedSemaphoreFailsTheTest) {
  sem_id leaked = kernel::create_sem(1, "leaked");
  ASSERT_GE(leaked, 0);
  std::string failures = TearDownFailures();
  EXPECT_NE(failures.find("semaphores left alive after the unmount"), std::string::npos) << failures;
  EXPECT_EQ(kernel::delete_sem(leaked), B_OK);
}

TEST_F(FixtureChecks, AnUnexpectedBugLineFailsTheTestEvenAfterTheLogWasCleared) {
  kernel::dprintf("KOMU:test: Bug!  Not announced.\n");
  kernel::ClearLog();
  std::string failures = TearDownFailures();
  EXPECT_NE(failures.find("KOMU:test: Bug!  Not announced."), std::string::npos) << failures;
  kernel::ClearBugLines();
}

TEST_F(FixtureChecks, AnnouncedBugLinesAndSemaphoresPass) {
  ExpectBugLines("KOMU:test: Bug!");
  ExpectLeakedSemaphores();
  sem_id leaked = kernel::create_sem(1, "announced");
  kernel::dprintf("KOMU:test: Bug!  Announced.\n");
  EXPECT_EQ(TearDownFailures(), "");
  kernel::dprintf("KOMU:other: Bug!  Not this one.\n");
  EXPECT_NE(TearDownFailures().find("KOMU:other: Bug!"), std::string::npos);
  kernel::ClearBugLines();
  EXPECT_EQ(kernel::delete_sem(leaked), B_OK);
}

}  // namespace
