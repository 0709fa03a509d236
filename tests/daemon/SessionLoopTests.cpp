// The session loop's workers, driven by a stand-in device: a pipe carries
// one byte per request (the byte is the request's number), and the test
// decides how long each answer takes. With channels, each worker reads
// through a descriptor of its own (a dup of the pipe's reading end), and
// every answer must go out on the channel its request came in on.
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
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "daemon/SessionLoop.h"
#include "host/CallBarrier.h"

namespace {

using namespace std::chrono_literals;

// How long a wait for the workers may take before the test calls it a hang.
constexpr auto kPatience = 20s;

class PipeDevice : public komudaemon::RequestDevice {
 public:
  explicit PipeDevice(bool channels = false) : channels_(channels) {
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

  // How often request was answered.
  int Answers(unsigned char request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_.count(request);
  }
  // Waits until request was answered `times` times.
  bool AnsweredTimes(unsigned char request, int times) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience,
                             [&] { return static_cast<int>(answered_.count(request)) >= times; });
  }
  // Answers sent on another channel than their request came in on, or on
  // a channel nobody opened.
  int Misrouted() const { return misrouted_.load(); }
  int ChannelsOpened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  int ChannelsOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(open_.size());
  }

  int Fd() override { return fds_[0]; }
  bool Ended() override { return ended_.load(); }
  int OpenChannel() override {
    if (!channels_) return -1;
    int channel = dup(fds_[0]);
    std::lock_guard<std::mutex> lock(mutex_);
    ++opened_;
    open_.insert(channel);
    return channel;
  }
  void CloseChannel(int channel) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_.erase(channel) == 0) ++misrouted_;
    }
    close(channel);
  }
  int Receive(int channel, fuse_buf* buffer) override {
    if (failed_.load()) return -EIO;
    // Byte 0 is the request, the rest the channel it came in on; the loop
    // frees the buffer, as libfuse's.
    if (buffer->mem == nullptr) buffer->mem = std::malloc(1 + sizeof channel);
    if (channels_ ? channel < 0 : channel >= 0) ++misrouted_;
    ssize_t n = read(channels_ ? channel : fds_[0], buffer->mem, 1);
    std::memcpy(static_cast<char*>(buffer->mem) + 1, &channel, sizeof channel);
    if (n == 1) return 1;
    if (n == 0) return 0;
    return -errno;
  }
  void Answer(int channel, fuse_buf* buffer) override {
    unsigned char request = *static_cast<unsigned char*>(buffer->mem);
    int receivedOn;
    std::memcpy(&receivedOn, static_cast<char*>(buffer->mem) + 1, sizeof receivedOn);
    if (receivedOn != channel) ++misrouted_;
    if (channels_) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_.count(channel) == 0) ++misrouted_;
    }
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
  const bool channels_;
  int fds_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<unsigned char> held_;           // guarded by mutex_
  std::multiset<unsigned char> answered_;  // guarded by mutex_
  std::set<int> open_;                     // guarded by mutex_: channels open now
  int opened_ = 0;                         // guarded by mutex_: channels ever opened
  std::atomic<int> misrouted_{0};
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

// Every behaviour holds with workers sharing the device's descriptor (false)
// and with a channel of their own each (true).
class SessionLoopConcurrency : public ::testing::TestWithParam<bool> {};

// A program that makes requests one after the other gets them answered
// without the workers needing each other; the end of the device ends the
// loop with every worker gone.
TEST_P(SessionLoopConcurrency, AnswersEveryRequestAndEndsWithTheDevice) {
  PipeDevice device(GetParam());
  std::future<int> loop = Serve(&device, 4);
  for (unsigned char r = 1; r <= 100; ++r) {
    device.Send(r);
    ASSERT_TRUE(device.Answered({r})) << "request " << int(r);
  }
  device.Unmount();
  ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
  EXPECT_EQ(device.ChannelsOpen(), 0);
  EXPECT_EQ(device.Misrouted(), 0);
}

// Slow answers must not hold up the requests behind them while workers are
// free: with three workers, two held requests leave one to serve the rest.
// Each request comes only once the one before is being answered, so no
// queue tells the loop that more are coming.
TEST_P(SessionLoopConcurrency, SlowAnswersDoNotHoldUpOthers) {
  PipeDevice device(GetParam());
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
TEST_P(SessionLoopConcurrency, ABurstKeepsEveryWorkerBusy) {
  PipeDevice device(GetParam());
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
TEST_P(SessionLoopConcurrency, EndsBySignalAndReportsDeviceErrors) {
  {
    PipeDevice device(GetParam());
    std::future<int> loop = Serve(&device, 2);
    device.Send(1);
    ASSERT_TRUE(device.Answered({1}));
    std::this_thread::sleep_for(20ms);  // the reader is asleep by now
    device.EndBySignal();
    ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
  }
  {
    PipeDevice device(GetParam());
    std::future<int> loop = Serve(&device, 2);
    device.Fail();
    ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(loop.get(), -1);
  }
}

// A pause of the barrier waits for the answer under way and holds back the
// requests that come meanwhile; after the resume they are answered.
TEST_P(SessionLoopConcurrency, APauseHoldsTheAnswersBackUntilTheResume) {
  PipeDevice device(GetParam());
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

// Several programs at once, each making requests back to back: every
// request is answered exactly once, each on the channel it came in on, and
// every worker had a channel of its own, all closed at the end. A held
// burst first makes every worker read, so that each channel is used.
TEST_P(SessionLoopConcurrency, StreamsSideBySideAreAnsweredOnceOnTheirChannels) {
  constexpr unsigned kWorkers = 4;
  constexpr int kPrograms = 6;
  constexpr int kRounds = 300;
  PipeDevice device(GetParam());
  std::future<int> loop = Serve(&device, kWorkers);
  for (unsigned char r = 200; r < 200 + kWorkers; ++r) device.Hold(r);
  for (unsigned char r = 200; r < 200 + kWorkers; ++r) device.Send(r);
  EXPECT_TRUE(device.Answering(kWorkers));
  device.Release();
  std::vector<std::thread> programs;
  std::atomic<int> lost{0};
  for (int p = 1; p <= kPrograms; ++p) {
    programs.emplace_back([&, p] {
      unsigned char request = static_cast<unsigned char>(p);
      for (int round = 1; round <= kRounds; ++round) {
        device.Send(request);
        if (!device.AnsweredTimes(request, round)) {
          ++lost;
          return;
        }
      }
    });
  }
  for (std::thread& program : programs) program.join();
  EXPECT_EQ(lost.load(), 0);
  for (int p = 1; p <= kPrograms; ++p) EXPECT_EQ(device.Answers(static_cast<unsigned char>(p)), kRounds) << p;
  device.Unmount();
  ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
  EXPECT_EQ(device.Misrouted(), 0);
  EXPECT_EQ(device.ChannelsOpened(), GetParam() ? static_cast<int>(kWorkers) : 0);
  EXPECT_EQ(device.ChannelsOpen(), 0);
}

INSTANTIATE_TEST_SUITE_P(SharedAndOwnChannels, SessionLoopConcurrency, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OwnChannels") : std::string("SharedDescriptor");
                         });

}  // namespace
