// The barrier in front of a volume: a pause waits for the requests under way
// and holds back new ones until the resume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/CallBarrier.h"

namespace {

using komuhost::CallBarrier;

TEST(CallBarrierConcurrency, APauseWaitsForRequestsUnderWayAndHoldsBackNewOnes) {
  CallBarrier barrier;
  std::atomic<int> inside{0};
  std::atomic<int> seenWhilePaused{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        CallBarrier::Pass pass(&barrier);
        inside.fetch_add(1);
        if (paused.load()) seenWhilePaused.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
        requests.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    barrier.Pause();
    paused.store(true);
    EXPECT_EQ(inside.load(), 0) << "a request inside while paused";
    long before = requests.load();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(requests.load(), before) << "a request finished while paused";
    paused.store(false);
    barrier.Resume();
    long resumedAt = requests.load();
    // Requests flow again after the resume (bounded wait).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests.load() == resumedAt && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GT(requests.load(), resumedAt);
  }
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(seenWhilePaused.load(), 0);
}

// A pause with nothing inside returns at once; a request that comes while
// paused waits for the resume.
TEST(CallBarrierConcurrency, ARequestThatComesWhilePausedWaitsForTheResume) {
  CallBarrier barrier;
  barrier.Pause();
  std::atomic<bool> entered{false};
  std::thread request([&] {
    CallBarrier::Pass pass(&barrier);
    entered.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  barrier.Resume();
  request.join();
  EXPECT_TRUE(entered.load());
  barrier.Pause();  // the request left: nothing to wait for
  barrier.Resume();
}

}  // namespace
