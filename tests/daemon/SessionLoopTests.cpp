// The session loop's workers, driven by a stand-in device: a pipe carries
// one byte per request (the byte is the request's number), and the test
// decides how long each answer takes.
#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/SessionLoop.h"
#include "host/CallBarrier.h"

namespace {

using namespace std::chrono_literals;

// How long a wait for the workers may take before the test calls it a hang.
constexpr auto kPatience = 20s;

class PipeDevice : public komudaemon::RequestDevice {
 public:
  PipeDevice() {
    EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0);
  }
  ~PipeDevice() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // Requests whose answer waits until Release.
  void Hold(unsigned char request) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(request);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.clear();
    }
    changed_.notify_all();
  }
  void Send(unsigned char request) { ASSERT_EQ(write(fds_[1], &request, 1), 1); }
  // The writing end closes: the next read sees the end, as after an unmount.
  void Unmount() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  void Fail() { failed_.store(true); }
  void EndBySignal() { ended_.store(true); }

  // Waits until every one of requests was answered (the limit only stops a
  // hang; a loaded machine may take long to run the workers).
  bool Answered(std::initializer_list<unsigned char> requests) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (unsigned char r : requests)
        if (answered_.count(r) == 0) return false;
      return true;
    });
  }
  bool WasAnswered(unsigned char request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_.count(request) != 0;
  }
  int MostAtOnce() const { return mostAtOnce_.load(); }
  // Waits until count answers are under way at once.
  bool Answering(int count) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (atOnce_.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return atOnce_.load() >= count;
  }

  int Fd() override { return fds_[0]; }
  bool Ended() override { return ended_.load(); }
  int Receive(fuse_buf* buffer) override {
    if (failed_.load()) return -EIO;
    if (buffer->mem == nullptr) buffer->mem = std::malloc(1);  // freed by the loop, as libfuse's buffers are
    ssize_t n = read(fds_[0], buffer->mem, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    return -errno;
  }
  void Answer(fuse_buf* buffer) override {
    unsigned char request = *static_cast<unsigned char*>(buffer->mem);
    int now = ++atOnce_;
    for (int most = mostAtOnce_.load(); now > most && !mostAtOnce_.compare_exchange_weak(most, now);) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_.count(request) == 0; });
    answered_.insert(request);
    --atOnce_;
    changed_.notify_all();
  }

 private:
  int fds_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<unsigned char> held_;      // guarded by mutex_
  std::set<unsigned char> answered_;  // guarded by mutex_
  std::atomic<int> atOnce_{0};
  std::atomic<int> mostAtOnce_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
};

std::future<int> Serve(PipeDevice* device, unsigned workers, komuhost::CallBarrier* barrier = nullptr) {
  komudaemon::SessionLoopSettings settings;
  settings.workers = workers;
  settings.barrier = barrier;
  return std::async(std::launch::async, [device, settings] { return komudaemon::RunSessionLoop(device, settings); });
}

// A program that makes requests one after the other gets them answered
// without the workers needing each other; the end of the device ends the
// loop with every worker gone.
TEST(SessionLoopConcurrency, AnswersEveryRequestAndEndsWithTheDevice) {
  PipeDevice device;
  std::future<int> loop = Serve(&device, 4);
  for (unsigned char r = 1; r <= 100; ++r) {
    device.Send(r);
    ASSERT_TRUE(device.Answered({r})) << "request " << int(r);
  }
  device.Unmount();
  ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
}

// Slow answers must not hold up the requests behind them while workers are
// free: with three workers, two held requests leave one to serve the rest.
// Each request comes only once the one before is being answered, so no
// queue tells the loop that more are coming.
TEST(SessionLoopConcurrency, SlowAnswersDoNotHoldUpOthers) {
  PipeDevice device;
  std::future<int> loop = Serve(&device, 3);
  device.Hold(1);
  device.Hold(2);
  device.Send(1);
  ASSERT_TRUE(device.Answering(1));
  device.Send(2);
  ASSERT_TRUE(device.Answering(2)) << "nobody read the device while request 1 was answered";
  for (unsigned char r = 3; r <= 20; ++r) {
    device.Send(r);
    EXPECT_TRUE(device.Answered({r})) << "request " << int(r) << " waited for the held ones";
  }
  EXPECT_FALSE(device.WasAnswered(1));
  EXPECT_FALSE(device.WasAnswered(2));
  EXPECT_EQ(device.MostAtOnce(), 3);
  device.Release();
  EXPECT_TRUE(device.Answered({1, 2}));
  device.Unmount();
  ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
}

// A burst of requests is shared out: with every answer held, all workers
// take one each, and no more than that.
TEST(SessionLoopConcurrency, ABurstKeepsEveryWorkerBusy) {
  PipeDevice device;
  std::future<int> loop = Serve(&device, 4);
  for (unsigned char r = 1; r <= 6; ++r) device.Hold(r);
  for (unsigned char r = 1; r <= 6; ++r) device.Send(r);
  EXPECT_TRUE(device.Answering(4));
  device.Release();
  EXPECT_TRUE(device.Answered({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(device.MostAtOnce(), 4);
  device.Unmount();
  ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
}

// The ends that do not come from the device: a signal's mark, seen also by
// a reader asleep on an idle device, and a device error, which the loop
// reports.
TEST(SessionLoopConcurrency, EndsBySignalAndReportsDeviceErrors) {
  {
    PipeDevice device;
    std::future<int> loop = Serve(&device, 2);
    device.Send(1);
    ASSERT_TRUE(device.Answered({1}));
    std::this_thread::sleep_for(20ms);  // the reader is asleep by now
    device.EndBySignal();
    ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
  }
  {
    PipeDevice device;
    std::future<int> loop = Serve(&device, 2);
    device.Fail();
    ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(loop.get(), -1);
  }
}

// A pause of the barrier waits for the answer under way and holds back the
// requests that come meanwhile; after the resume they are answered.
TEST(SessionLoopConcurrency, APauseHoldsTheAnswersBackUntilTheResume) {
  PipeDevice device;
  komuhost::CallBarrier barrier;
  std::future<int> loop = Serve(&device, 3, &barrier);
  device.Hold(1);
  device.Send(1);
  ASSERT_TRUE(device.Answering(1));
  std::future<void> pause = std::async(std::launch::async, [&] { barrier.Pause(); });
  EXPECT_EQ(pause.wait_for(50ms), std::future_status::timeout) << "the pause did not wait for request 1";
  device.Release();
  ASSERT_EQ(pause.wait_for(kPatience), std::future_status::ready);
  device.Send(2);
  device.Send(3);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(device.WasAnswered(2));
  EXPECT_FALSE(device.WasAnswered(3));
  barrier.Resume();
  EXPECT_TRUE(device.Answered({2, 3}));
  device.Unmount();
  ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
}

}  // namespace
