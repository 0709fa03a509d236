// The rename and delete engine's lock conversions under real-time clock
// speed: engine calls meeting in one directory, and a writer queued on an
// object the engine holds a reader's unit of, all finish at once instead of
// waiting out write-lock timeouts (3 seconds each, then pauses and retries).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "namespace/NamespaceFixture.h"
#include "support/LockHolder.h"
#include "volume/Locks.h"

namespace {

// Far below one write-lock timeout, far above any honest call under TSan.
constexpr bigtime_t kQuickCall = 1500000;
constexpr auto kRunTime = std::chrono::milliseconds(700);

// The longest call of one thread, in kernel time.
class CallTimer {
 public:
  template <typename Call>
  status_t Time(Call call) {
    const bigtime_t start = kernel::system_time();
    status_t status = call();
    longest_ = std::max(longest_, kernel::system_time() - start);
    return status;
  }
  bigtime_t longest() const { return longest_; }

 private:
  bigtime_t longest_ = 0;
};

// Waits (without a limit of its own) until `count` requests are queued.
void WaitForWaiters(sem_id id, int count) {
  while (kernel::SemaphoreWaiterCount(id) < count) std::this_thread::yield();
}

}  // namespace

class EngineLockConcurrency : public NamespaceFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }

  void ExpectNoLockTrouble() {
    EXPECT_FALSE(LogContains("timed out")) << LogText();
    EXPECT_FALSE(LogContains("Trying again")) << LogText();
    EXPECT_FALSE(LogContains("Bug!")) << LogText();
  }
};

// Two threads unlink and rename in one directory while a third creates in
// it: before the gate, two engine calls each held a reader's unit of the
// directory and each waited for the other's.
TEST_F(EngineLockConcurrency, UnlinksRenamesAndCreatesInOneDirectoryAreQuick) {
  MakeDirectory("", "shared");
  const vnode_id directory = VnidOf("shared");
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  bigtime_t longest[3] = {0, 0, 0};
  const auto deadline = std::chrono::steady_clock::now() + kRunTime;

  // Each engine thread makes its own file (a create), then renames it and
  // unlinks it; the creator only creates and keeps what it made.
  auto engineThread = [&](int t) {
    CallTimer timer;
    for (int round = 0; std::chrono::steady_clock::now() < deadline; round++) {
      const std::string name = "e" + std::to_string(t) + "_" + std::to_string(round);
      const std::string moved = name + "_moved";
      OpenFile file;
      if (host.Create(directory, name.c_str(), KOMU_O_RDWR, 0644, &file) != B_OK || host.Close(&file) != B_OK) {
        failures++;
        continue;
      }
      if (timer.Time([&] { return host.Rename(directory, name.c_str(), directory, moved.c_str()); }) != B_OK)
        failures++;
      if (timer.Time([&] { return host.Unlink(directory, moved.c_str()); }) != B_OK) failures++;
      calls += 2;
    }
    longest[t] = timer.longest();
  };
  std::vector<std::thread> threads;
  threads.emplace_back(engineThread, 0);
  threads.emplace_back(engineThread, 1);
  threads.emplace_back([&] {
    CallTimer timer;
    for (int round = 0; std::chrono::steady_clock::now() < deadline; round++) {
      const std::string name = "c" + std::to_string(round);
      OpenFile file;
      if (timer.Time([&] { return host.Create(directory, name.c_str(), KOMU_O_RDWR, 0644, &file); }) != B_OK ||
          host.Close(&file) != B_OK)
        failures++;
    }
    longest[2] = timer.longest();
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0) << LogText();
  EXPECT_GT(calls.load(), 4);
  for (int t = 0; t < 3; t++) EXPECT_LT(longest[t], kQuickCall) << "thread " << t;
  ExpectNoLockTrouble();
  vnode_id found = 0;
  EXPECT_EQ(host.Lookup("shared/e0_0_moved", &found), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(host.Lookup("shared/c0", &found), B_OK);
}

// A writer that queued for an object while the engine held a reader's unit
// of it, before the engine converted: the conversion goes first (the writer
// waits for that very unit), then the writer. The engine is held up between
// its read lock and its conversion by a second object that another thread
// holds write-locked.
TEST_F(EngineLockConcurrency, AWriterQueuedBeforeTheConversionWaitsForTheEngine) {
  struct Case {
    const char* name;
    bool rename;  // rename the held-up directory's entry, or rmdir it
  } cases[] = {{"rmdir", false}, {"rename", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::ClearLog();
    const std::string parent = std::string("p_") + c.name;
    MakeDirectory("", parent.c_str());
    FSO* child = MakeDirectory(parent, "child");
    const vnode_id parentVnid = VnidOf(parent);
    FSO* parentFso = FSOOf(parentVnid);
    void* node = nullptr;
    ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(child), &node), B_OK);

    status_t engineStatus = B_ERROR;
    status_t createStatus = B_ERROR;
    // When each call returned, in kernel time: measured from the child's
    // release, since how soon the threads got to their places before it
    // says nothing about the locks.
    bigtime_t engineEnd = 0;
    bigtime_t createEnd = 0;
    bigtime_t released = 0;
    std::thread engine, creator;
    {
      // The engine read-locks the parent, then waits for the child.
      LockHolder holder([&] { return WriteLock(child); }, [&] { return WriteUnlock(child); });
      ASSERT_EQ(holder.status(), B_OK);
      engine = std::thread([&] {
        engineStatus = c.rename ? host.Rename(parentVnid, "child", parentVnid, "renamed")
                                : host.Rmdir(parentVnid, "child");
        engineEnd = kernel::system_time();
      });
      WaitForWaiters(child->semaphoreID, 1);
      // Now the creator queues for the parent's write lock behind the
      // engine's reader's unit.
      creator = std::thread([&] {
        OpenFile file;
        createStatus = host.Create(parentVnid, "made", KOMU_O_RDWR, 0644, &file);
        createEnd = kernel::system_time();
        if (createStatus == B_OK) host.Close(&file);
      });
      WaitForWaiters(parentFso->semaphoreID, 1);
      released = kernel::system_time();
    }  // the child is let go: the engine goes on to convert
    engine.join();
    creator.join();
    kernel::put_vnode(volume->nsid, VnodeIDOf(child));

    EXPECT_EQ(engineStatus, B_OK) << LogText();
    EXPECT_EQ(createStatus, B_OK) << LogText();
    EXPECT_LT(engineEnd - released, kQuickCall);
    EXPECT_LT(createEnd - released, kQuickCall);
    ExpectNoLockTrouble();
    vnode_id found = 0;
    EXPECT_EQ(host.Lookup(parent + "/made", &found), B_OK);
    EXPECT_EQ(host.Lookup(parent + "/child", &found), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(host.Lookup(parent + "/renamed", &found), c.rename ? B_OK : B_ENTRY_NOT_FOUND);
  }
}
