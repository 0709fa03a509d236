// Fault runs: one operation run again and again, with allocation 1, 2, 3, ...
// of it failing until a run goes clean (no armed fault fired), then the same
// for each semaphore creation and each notification in turn.
//
// After every run that answered an error the harness checks that the pool's
// bytes in use, the live semaphores, the volume's vnode references and, when
// the runs name them, the volume's own counters are back where they were
// before the run. After a fault the operation tolerates by
// design (a failed notification, failed index upkeep) it checks that the
// answer was B_OK and that the run logged more lines than the clean run did:
// the report (one line for a notification; upkeep reports on one line per
// layer it passes through). No run may log a "Bug!" line.
//
//   FaultRuns runs = FaultRunsOn(volume->poolHandle, host.nsid());
//   runs.operation = [&] { return host.Create(dir, "x", ...); };
//   runs.afterError = [&](const Fault&) { EXPECT_EQ(Entry("x"), nullptr); };
//   runs.afterSuccess = [&](const Fault*) { ...check the change, undo it... };
//   FaultTally tally = runs.Run();
//   EXPECT_GE(tally.errors[kAllocationFault], 3);
//
// The harness clears the log before each run, so the callbacks see that
// run's lines only (LogLines, LogContains).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/KernelTypes.h"

enum FaultKind { kAllocationFault = 0, kSemaphoreFault = 1, kNotificationFault = 2, kFaultKinds = 3 };

// What the operation may answer when a fault of one kind fires.
enum class FaultAnswer {
  kNotInjected,       // this kind is not tried
  kError,             // an error, with nothing changed
  kTolerated,         // B_OK, one report line, the change made
  kErrorOrTolerated,  // either, depending on which step failed
};

struct Fault {
  FaultKind kind;
  int k;  // the k-th of its kind failed
};

inline std::string Describe(const Fault& fault) {
  static const char* const kNames[kFaultKinds] = {"allocation", "semaphore creation", "notification"};
  return std::string(kNames[fault.kind]) + " " + std::to_string(fault.k) + " failed";
}

struct FaultTally {
  int errors[kFaultKinds] = {};     // runs that answered an error
  int tolerated[kFaultKinds] = {};  // runs that answered B_OK despite the fault
  int cleanRuns = 0;
};

// One fault is armed at a time; the pool's other fault (PoolRefuseAbove) is
// reset by the harness as well.
inline void ArmFault(FaultKind kind, int k) {
  switch (kind) {
    case kAllocationFault: kernel::PoolFailAllocation(k); break;
    case kSemaphoreFault: kernel::FailSemaphoreCreation(k); break;
    case kNotificationFault: kernel::FailNotification(k); break;
    case kFaultKinds: break;
  }
}
inline bool FaultPending(FaultKind kind) {
  switch (kind) {
    case kAllocationFault: return kernel::PoolFaultPending();
    case kSemaphoreFault: return kernel::SemaphoreFaultPending();
    case kNotificationFault: return kernel::NotificationFaultPending();
    case kFaultKinds: break;
  }
  return false;
}
inline void DisarmFaults() {
  kernel::PoolResetFaults();
  kernel::FailSemaphoreCreation(0);
  kernel::FailNotification(0);
}

// What must be back where it was after a run that answered an error.
struct FaultBalance {
  size_t poolBytes;
  int semaphores;
  int64_t vnodeReferences;
  std::string counters;  // FaultRuns::counters' text, "" without it

  static FaultBalance Of(void* pool, nspace_id nsid, const std::function<std::string()>& counters = nullptr) {
    return {kernel::PoolBytesInUse(pool), kernel::LiveSemaphoreCount(), kernel::VnodeReferencesHeld(nsid),
            counters ? counters() : std::string()};
  }
};

struct FaultRuns {
  void* pool = nullptr;  // the volume's pool (its bytes in use must come back)
  nspace_id nsid = -1;   // the volume whose vnode references must come back
  // The volume's own counters as a text (optional; VolumeFixture's Faults()
  // names the data total and the object count): they must come back too.
  std::function<std::string()> counters;
  FaultAnswer answers[kFaultKinds] = {FaultAnswer::kError, FaultAnswer::kError, FaultAnswer::kTolerated};
  // Runs before each run, outside the fault and the balance (optional): sets
  // up what the run consumes.
  std::function<void()> prepare;
  std::function<status_t()> operation;
  // After a run that answered an error, once the harness checked the balance
  // (optional): the test's own checks that nothing changed; it releases what
  // prepare made and the run left alone.
  std::function<void(const Fault&)> afterError;
  // After a clean run (nullptr) or a tolerated fault: checks the change and
  // undoes it so that the next run starts from the same state.
  std::function<void(const Fault*)> afterSuccess;
  // Whether afterSuccess gives back everything the run took, so that the
  // balance must be where it was before the run once it returns.
  bool balancedAfterUndo = false;
  int maxRunsPerKind = 2000;  // a loop that never goes clean is a failure

  FaultTally Run() const {
    FaultTally tally;
    for (int kind = 0; kind < kFaultKinds; kind++) {
      if (answers[kind] == FaultAnswer::kNotInjected) continue;
      RunKind(static_cast<FaultKind>(kind), &tally);
    }
    DisarmFaults();
    return tally;
  }

 private:
  // Bug! lines of the run, in one text (empty when none).
  static std::string BugText(size_t from) {
    std::vector<std::string> lines = kernel::BugLines();
    std::string text;
    for (size_t i = from; i < lines.size(); i++) text += lines[i] + "\n";
    return text;
  }
  static std::string LogText() {
    std::string text;
    for (const std::string& line : kernel::LogLines()) text += line + "\n";
    return text;
  }

  void ExpectBalance(const FaultBalance& before, const char* when) const {
    FaultBalance after = FaultBalance::Of(pool, nsid, counters);
    EXPECT_EQ(after.poolBytes, before.poolBytes) << "pool bytes in use" << when;
    EXPECT_EQ(after.counters, before.counters) << "the volume's counters" << when;
    EXPECT_EQ(after.semaphores, before.semaphores) << "live semaphores" << when;
    EXPECT_EQ(after.vnodeReferences, before.vnodeReferences) << "vnode references" << when;
  }

  void RunKind(FaultKind kind, FaultTally* tally) const {
    std::vector<std::pair<int, size_t>> toleratedLines;  // (k, lines logged) of each tolerated run
    for (int k = 1; k <= maxRunsPerKind; k++) {
      Fault fault{kind, k};
      SCOPED_TRACE(Describe(fault));
      if (prepare) prepare();
      DisarmFaults();
      kernel::ClearLog();
      size_t bugsBefore = kernel::BugLines().size();
      FaultBalance before = FaultBalance::Of(pool, nsid, counters);
      ArmFault(kind, k);
      status_t status = operation();
      bool fired = !FaultPending(kind);
      DisarmFaults();
      size_t logged = kernel::LogLines().size();
      EXPECT_EQ(BugText(bugsBefore), "");
      if (!fired) {
        tally->cleanRuns++;
        EXPECT_GE(status, B_OK) << "the clean run failed\n" << LogText();
        if (afterSuccess) afterSuccess(nullptr);
        if (balancedAfterUndo) ExpectBalance(before, " after the undo");
        for (const auto& [failedK, lines] : toleratedLines) {
          EXPECT_GT(lines, logged) << "a tolerated " << Describe(Fault{kind, failedK})
                                   << " logged no more lines than the clean run: it was not reported";
        }
        return;
      }
      if (status < B_OK) {
        tally->errors[kind]++;
        EXPECT_TRUE(answers[kind] == FaultAnswer::kError || answers[kind] == FaultAnswer::kErrorOrTolerated)
            << "answered " << status << " where the fault is to be tolerated\n" << LogText();
        ExpectBalance(before, "");
        if (afterError) afterError(fault);
      } else {
        tally->tolerated[kind]++;
        EXPECT_TRUE(answers[kind] == FaultAnswer::kTolerated || answers[kind] == FaultAnswer::kErrorOrTolerated)
            << "answered " << status << " despite the fault\n" << LogText();
        toleratedLines.emplace_back(k, logged);
        if (afterSuccess) afterSuccess(&fault);
        if (balancedAfterUndo) ExpectBalance(before, " after the undo");
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    ADD_FAILURE() << "no clean run after " << maxRunsPerKind << " faults of one kind";
  }
};

inline FaultRuns FaultRunsOn(void* pool, nspace_id nsid) {
  FaultRuns runs;
  runs.pool = pool;
  runs.nsid = nsid;
  return runs;
}
