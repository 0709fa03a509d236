// Failure paths of rename, unlink and rmdir: every allocation of the
// operation failed in turn, and the write lock of every object timed out in
// turn (another thread holds its read lock). Each failure answers an error,
// changes nothing that the checker or a program could see, and leaves the
// pool's bytes, locks and references as they were; lock timeouts are retried
// over five attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "namespace/RenameFixture.h"
#include "namespace/RenameRequest.h"

namespace {

// The kernel clock runs this much faster than real time here: a rename that
// gives up after five attempts waits about 200 kernel seconds.
constexpr double FAST_CLOCK = 20000;

}  // namespace

class RenameFaultTest : public RenameFixture {
 protected:
  double KernelClockSpeed() const override { return FAST_CLOCK; }

  struct Scenario {
    const char* name;
    std::function<void(RenameFaultTest*)> build;
    std::function<status_t(RenameFaultTest*)> operate;
  };

  static std::vector<Scenario> Scenarios() {
    return {
        {"rename within a directory", [](RenameFaultTest* t) { t->MakeFileWith("p", "a-long-file-name", "x"); },
         [](RenameFaultTest* t) { return t->Rename("p/a-long-file-name", "p/another-long-name"); }},
        {"rename over a file that a link keeps",
         [](RenameFaultTest* t) {
           t->MakeFileWith("p", "moving", "new");
           t->MakeFileWith("q", "kept-by-link", "old");
           t->MakeLink("r", "link-to-kept", "q/kept-by-link");
         },
         [](RenameFaultTest* t) { return t->Rename("p/moving", "q/kept-by-link"); }},
        {"rename leaving a placeholder",
         [](RenameFaultTest* t) {
           t->MakeDirectory("q", "early-directory");
           t->MakeDirectory("p", "a");
           EXPECT_EQ(t->Rename("q/early-directory", "p/a/early-directory"), B_OK);
           t->MakeLink("r", "link-to-early", "p/a/early-directory");
         },
         [](RenameFaultTest* t) { return t->Rename("p/a", "q/a-moved"); }},
        {"unlink of a file that a link keeps",
         [](RenameFaultTest* t) {
           t->MakeFileWith("p", "file", "data");
           t->MakeLink("q", "first-link", "p/file");
           t->MakeLink("r", "second-link", "q/first-link");
         },
         [](RenameFaultTest* t) { return t->Unlink("p/file"); }},
        {"unlink of a link",
         [](RenameFaultTest* t) {
           t->MakeFileWith("p", "file", "data");
           t->MakeLink("q", "one", "p/file");
           t->MakeLink("q", "two", "p/file");
         },
         [](RenameFaultTest* t) { return t->Unlink("q/one"); }},
        {"rmdir of a directory that a link keeps",
         [](RenameFaultTest* t) {
           t->MakeDirectory("p", "d");
           t->MakeFileWith("p/d", "inside", "data");
           t->MakeLink("q", "link-to-d", "p/d");
         },
         [](RenameFaultTest* t) { return t->Rmdir("p/d"); }},
        {"rmdir of an empty directory", [](RenameFaultTest* t) { t->MakeDirectory("p", "empty"); },
         [](RenameFaultTest* t) { return t->Rmdir("p/empty"); }},
        {"exchange of a file and a directory",
         [](RenameFaultTest* t) {
           t->MakeFileWith("p", "a-file-with-a-long-name", "x");
           t->MakeDirectory("q", "dir");
           t->MakeDirectory("q/dir", "sub");
         },
         [](RenameFaultTest* t) { return t->Exchange("p/a-file-with-a-long-name", "q/dir"); }},
        {"rename over a file leaving a whiteout",
         [](RenameFaultTest* t) {
           t->MakeFileWith("p", "moving-with-a-long-name", "new");
           t->MakeFileWith("q", "replaced", "old");
         },
         [](RenameFaultTest* t) {
           return t->RenameWithFlags("p/moving-with-a-long-name", "q/replaced", KOMU_RENAME_WHITEOUT);
         }},
    };
  }

  // A fresh volume holding p, q and r and the scenario's objects.
  void Prepare(const Scenario& scenario) {
    Remount();
    for (const char* dir : {"p", "q", "r"}) MakeDirectory("", dir);
    scenario.build(this);
    ExpectConsistent(std::string("after building ") + scenario.name);
    kernel::ClearLog();
  }

  // Every reachable object of the volume that the engine may lock, by path:
  // the root and indices are left out (index locks belong to index upkeep).
  std::vector<std::string> LockablePaths() {
    std::vector<std::string> ignored;
    std::vector<std::string> paths;
    for (const consistency::ReachedObject& r : consistency::ReachableObjects(volume, &ignored)) {
      if (!r.path.empty() && r.object->kind != FSO_KIND_INDEX) paths.push_back(r.path.substr(1));
    }
    return paths;
  }

  void ExpectUnchanged(const std::string& before, size_t bytesBefore, const std::string& what) {
    EXPECT_EQ(consistency::VolumeSnapshot(volume), before) << what << "\n" << LogText();
    EXPECT_EQ(PoolBytes(), bytesBefore) << what;
  }
};

TEST_F(RenameFaultTest, EveryFailedAllocationLeavesEverythingAsItWas) {
  for (const Scenario& scenario : Scenarios()) {
    int failures = 0;
    int successesInARow = 0;
    // Past the operation's last allocation every run succeeds; a few runs in
    // a row make sure no later allocation was skipped.
    for (int k = 1; successesInARow < 5 && k < 400; k++) {
      Prepare(scenario);
      std::string before = consistency::VolumeSnapshot(volume);
      size_t bytesBefore = PoolBytes();
      kernel::PoolFailAllocation(k);
      status_t status = scenario.operate(this);
      kernel::PoolResetFaults();
      std::string what = std::string(scenario.name) + ", allocation " + std::to_string(k);
      if (status == B_OK) {
        successesInARow++;
        continue;  // the operation ran its course (the checker ran inside operate)
      }
      successesInARow = 0;
      failures++;
      EXPECT_TRUE(status == B_NO_MEMORY || status == B_ERROR) << what << ": " << status;
      ExpectUnchanged(before, bytesBefore, what);
    }
    EXPECT_GT(failures, 2) << scenario.name;
  }
}

// Holds one object's read lock from another thread, as a reader elsewhere would.
class ReadLockHolder {
 public:
  explicit ReadLockHolder(FSO* fso) : fso_(fso) {
    thread_ = std::thread([this] {
      locked_ = ReadLock(fso_) == B_OK;
      ready_ = true;
      while (!release_) std::this_thread::yield();
      if (locked_) ReadUnlock(fso_);
    });
    while (!ready_) std::this_thread::yield();
  }
  ~ReadLockHolder() { Release(); }
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool locked() const { return locked_; }

 private:
  FSO* fso_;
  std::thread thread_;
  std::atomic<bool> ready_{false}, release_{false}, locked_{false};
};

TEST_F(RenameFaultTest, EveryLockTimeoutLeavesEverythingAsItWas) {
  for (const Scenario& scenario : Scenarios()) {
    Prepare(scenario);
    std::vector<std::string> paths = LockablePaths();
    int deadlocks = 0;
    for (const std::string& path : paths) {
      Prepare(scenario);
      FSO* held = At(path);
      std::string before = consistency::VolumeSnapshot(volume);
      size_t bytesBefore = PoolBytes();
      ReadLockHolder holder(held);
      ASSERT_TRUE(holder.locked());
      checkAfterOperations = false;  // the checker would see the foreign read unit
      status_t status = scenario.operate(this);
      holder.Release();
      checkAfterOperations = true;
      std::string what = std::string(scenario.name) + ", " + path + " held";
      ExpectConsistent(what);
      if (status == B_OK) continue;  // the operation does not change this object
      deadlocks++;
      EXPECT_EQ(status, B_EDEADLK) << what << "\n" << LogText();
      EXPECT_EQ(LogCount("KOMU:RenameOrDeleteWithRetry: Trying again"), RENAME_ATTEMPTS - 1) << what;
      EXPECT_TRUE(LogContains("attempt #5 of 5")) << what;
      ExpectUnchanged(before, bytesBefore, what);
    }
    EXPECT_GE(deadlocks, 2) << scenario.name;  // at least the directory and the object named
  }
}

TEST_F(RenameFaultTest, AnAttemptThatTimedOutIsRetriedUntilItGetsThrough) {
  // Slow enough that the lock is given back well within the last attempts.
  kernel::SetClockSpeed(FAST_CLOCK / 10);
  Prepare(Scenarios()[0]);
  FSO* p = At("p");
  FSO* file = At("p/a-long-file-name");
  status_t status = B_ERROR;
  {
    ReadLockHolder holder(p);
    std::thread renamer([&] { status = host.Rename(VnidOf("p"), "a-long-file-name", VnidOf("p"), "b"); });
    while (!LogContains("attempt #3 of 5")) std::this_thread::yield();
    holder.Release();
    renamer.join();
  }
  EXPECT_EQ(status, B_OK) << LogText();
  EXPECT_EQ(Find("p/b"), file);
  ExpectConsistent("after the retried rename");
}
