// The session loop's workers (see SessionLoop.h).
#include "daemon/SessionLoop.h"

#include "host/CallBarrier.h"

#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace komudaemon {

namespace {

// A sleeping reader wakes this often to see whether the session ended by a
// signal (libfuse's handlers only set a flag).
constexpr int kSleepMillis = 100;
// A request that takes longer than this to answer gets another worker to
// read the device meanwhile.
constexpr int kHandOverMicros = 1000;

// Who reads the device: nobody (the reader took a request and answers it),
// a reader polling it, or a reader asleep in poll(2).
enum class Reading { kNobody, kPolling, kSleeping };

using Clock = std::chrono::steady_clock;

class Loop {
 public:
  Loop(RequestDevice* device, const SessionLoopSettings& settings)
      : device_(device), fd_(device->Fd()), settings_(settings) {
    sem_init(&finished_, 0, 0);
  }
  ~Loop() { sem_destroy(&finished_); }

  int Run() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::vector<std::thread> workers;
    try {
      for (unsigned i = 0; i < (settings_.workers > 0 ? settings_.workers : 1); ++i)
        workers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for serve as well, only less at once.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (workers.empty()) return -1;
    // A signal interrupts the wait (libfuse installs its handlers without
    // SA_RESTART) and has already marked the session as ended.
    while (!ended_.load() && !device_->Ended()) sem_wait(&finished_);
    End(0);
    for (std::thread& worker : workers) worker.join();
    return failed_.load() ? -1 : 0;
  }

 private:
  void Work() {
    fuse_buf buffer{};
    while (TakeReading()) {
      int received = ReadRequest(&buffer);
      {
        // Nobody is woken here: the standby notices a reader that does not
        // come back soon. Waking a worker for every request moved the
        // reading from CPU to CPU and cost more than it gained.
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = Reading::kNobody;
        nobodySince_ = Clock::now();
      }
      if (received <= 0) {
        End(received);
        break;
      }
      komuhost::CallBarrier::Pass pass(settings_.barrier);
      device_->Answer(&buffer);
    }
    std::free(buffer.mem);
  }

  // Waits until this worker is the reader (true) or the session ended.
  bool TakeReading() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++idle_;
    bool reader = false;
    while (!ended_.load()) {
      if (reading_ == Reading::kNobody) {
        reading_ = Reading::kPolling;
        reader = true;
        // A worker woken to stand by finds the reading free when the reader
        // that woke it has read already; it reads, and wakes the next one
        // to stand by in its place, or the idle ones would sleep on while
        // requests wait.
        if (!standing_) idleWake_.notify_one();
        break;
      }
      if (!standing_) {
        reader = StandBy(&lock);
        if (reader) break;
        continue;
      }
      idleWake_.wait(lock);
    }
    --idle_;
    return reader;
  }

  // The one idle worker that watches for a reader that does not come back:
  // when nobody has read for kHandOverMicros (the last reader is still
  // answering a slow request), it becomes the reader (true) and another idle
  // worker stands by. The reader gives up reading without telling anybody,
  // so the watch is timed; while the reader sleeps there is nothing to watch.
  bool StandBy(std::unique_lock<std::mutex>* lock) {
    standing_ = true;
    const auto patience = std::chrono::microseconds(kHandOverMicros);
    bool reader = false;
    while (!ended_.load()) {
      if (reading_ == Reading::kSleeping) {
        standbyWake_.wait(*lock);
      } else if (reading_ == Reading::kPolling) {
        standbyWake_.wait_for(*lock, patience);
      } else if (Clock::now() - nobodySince_ >= patience) {
        reading_ = Reading::kPolling;
        reader = true;
        break;
      } else {
        standbyWake_.wait_until(*lock, nobodySince_ + patience);
      }
    }
    standing_ = false;
    if (reader) idleWake_.notify_one();  // the next standby
    return reader;
  }

  // As the reader: the next request in *buffer (its size), 0 when the
  // session ended, or a negative errno when the device failed.
  int ReadRequest(fuse_buf* buffer) {
    auto pollUntil = Clock::now() + std::chrono::microseconds(settings_.pollMicros);
    for (;;) {
      if (device_->Ended() || ended_.load()) return 0;
      int received = device_->Receive(buffer);
      if (received != -EAGAIN && received != -EINTR && received != -ENOENT) return received;
      if (received != -EAGAIN) continue;
      if (Clock::now() < pollUntil) continue;
      SetReading(Reading::kSleeping);
      pollfd device{fd_, POLLIN, 0};
      poll(&device, 1, kSleepMillis);
      SetReading(Reading::kPolling);
    }
  }

  void SetReading(Reading reading) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reading_ = reading;
      wake = standing_ && reading == Reading::kPolling;
    }
    if (wake) standbyWake_.notify_one();
  }

  void End(int received) {
    if (received < 0) failed_.store(true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_.store(true);
    }
    idleWake_.notify_all();
    standbyWake_.notify_all();
    sem_post(&finished_);
  }

  RequestDevice* const device_;
  const int fd_;
  const SessionLoopSettings settings_;
  std::mutex mutex_;
  std::condition_variable idleWake_;      // idle workers wait here
  std::condition_variable standbyWake_;   // the standby waits here
  Reading reading_ = Reading::kNobody;    // guarded by mutex_
  Clock::time_point nobodySince_;         // guarded by mutex_: when reading_ became kNobody
  unsigned idle_ = 0;                     // guarded by mutex_: workers waiting in TakeReading
  bool standing_ = false;                 // guarded by mutex_: a worker stands by
  std::atomic<bool> ended_{false};        // set under mutex_, read anywhere
  std::atomic<bool> failed_{false};       // the device answered an error
  sem_t finished_;                        // posted when the session ended
};

// The FUSE session as a device.
class SessionDevice : public RequestDevice {
 public:
  explicit SessionDevice(fuse_session* session) : session_(session) {}
  int Fd() override { return fuse_session_fd(session_); }
  bool Ended() override { return fuse_session_exited(session_) != 0; }
  int Receive(fuse_buf* buffer) override { return fuse_session_receive_buf(session_, buffer); }
  void Answer(fuse_buf* buffer) override { fuse_session_process_buf(session_, buffer); }

 private:
  fuse_session* const session_;
};

}  // namespace

int RunSessionLoop(RequestDevice* device, const SessionLoopSettings& settings) {
  Loop loop(device, settings);
  return loop.Run();
}

int RunSessionLoop(fuse_session* session, const SessionLoopSettings& settings) {
  SessionDevice device(session);
  // The reader polls the device without blocking; poll(2) is where it sleeps.
  int fd = device.Fd();
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int result = RunSessionLoop(&device, settings);
  fcntl(fd, F_SETFL, flags);
  return result;
}

}  // namespace komudaemon
