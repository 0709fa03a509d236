// The session loop's workers (see SessionLoop.h).
#include "daemon/SessionLoop.h"

#include "daemon/DeviceChannels.h"
#include "host/CallBarrier.h"
#include "kernel/Harness.h"

#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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
// How many takes in a row must leave a request queued before an idle worker
// is woken to read (see TookRequest).
constexpr unsigned kBacklogsToWake = 2;
// What ReadRequest answers when nothing came and the worker stops reading.
constexpr int kGaveUp = -EAGAIN;

using Clock = std::chrono::steady_clock;

// Whether a request waits on fd now (the connection has one queue, so any
// channel tells).
bool RequestWaits(int fd) {
  pollfd device{fd, POLLIN, 0};
  return poll(&device, 1, 0) == 1 && (device.revents & POLLIN) != 0;
}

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
    // Without a channel of its own the worker shares the session's; it
    // serves as well, only through the kernel's shared lock.
    int channel = device_->OpenChannel();
    int fd = channel >= 0 ? channel : fd_;
    fuse_buf buffer{};
    bool reading = TakeReading();
    while (reading) {
      int received = ReadRequest(channel, fd, &buffer);
      if (received == kGaveUp) {
        reading = TakeReading();
        continue;
      }
      TookRequest(fd);
      if (received <= 0) {
        End(received);
        break;
      }
      {
        komuhost::CallBarrier::Pass pass(settings_.barrier);
        device_->Answer(channel, &buffer);
      }
      reading = ReturnToReading();
    }
    std::free(buffer.mem);
    if (channel >= 0) device_->CloseChannel(channel);
  }

  // As an idle worker: waits until woken to read (true, counted in readers_)
  // or the session ended.
  bool TakeReading() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool reader = false;
    while (!ended_.load()) {
      if (TakeGrant()) {
        reader = true;
        // The standby may have been woken for this grant; the next idle
        // worker takes its place, or nobody would watch.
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
    return reader;
  }

  // The one idle worker that watches for readers that do not come back:
  // when nobody has read for kHandOverMicros (every reader is still
  // answering a slow request), it becomes a reader (true) and another idle
  // worker stands by. Readers take requests without telling anybody, so the
  // watch is timed; while a reader sleeps in poll(2) there is nothing to
  // watch, since it sees whatever comes.
  bool StandBy(std::unique_lock<std::mutex>* lock) {
    standing_ = true;
    const auto patience = std::chrono::microseconds(kHandOverMicros);
    bool reader = false;
    while (!ended_.load()) {
      if (TakeGrant()) {
        reader = true;
        break;
      }
      if (sleeping_) {
        standbyWake_.wait(*lock);
      } else if (readers_.load() > 0) {
        standbyWake_.wait_for(*lock, patience);
      } else if (Clock::now() - nobodySince_ >= patience) {
        readers_.fetch_add(1);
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

  // After an answer: reads again at once (true), unless the session ended.
  // Without the mutex: this and TookRequest are what every request passes.
  bool ReturnToReading() {
    if (ended_.load()) return false;
    // A wake-up granted while every worker was answering is this one.
    if (!TakeGrant()) readers_.fetch_add(1);
    return true;
  }

  // Takes one granted wake-up (counted in readers_ already), if there is one.
  bool TakeGrant() {
    int granted = grants_.load();
    while (granted > 0 && !grants_.compare_exchange_weak(granted, granted - 1)) {
    }
    return granted > 0;
  }

  // A reader took a request: when it was the last reader and more requests
  // waited the last time too, one idle worker is woken to read them. One
  // program alone leaves a request queued now and then (a release, which it
  // does not wait for, before its next open); waking a worker for that
  // would move its requests from CPU to CPU.
  void TookRequest(int fd) {
    if (readers_.fetch_sub(1) != 1) return;  // another reader goes on reading
    bool grant = false;
    {
      // The standby may see readers_ at 0 before the moment is noted and
      // take over early, which only adds a reader.
      std::lock_guard<std::mutex> lock(mutex_);
      nobodySince_ = Clock::now();
      bool backlog = !ended_.load() && RequestWaits(fd);
      backlogs_ = backlog ? backlogs_ + 1 : 0;
      grant = backlogs_ >= kBacklogsToWake;
      if (grant) {
        backlogs_ = 0;
        readers_.fetch_add(1);
        grants_.fetch_add(1);
      }
    }
    if (grant) {
      idleWake_.notify_one();
      standbyWake_.notify_one();
    }
  }

  // As a reader: the next request in *buffer (its size), 0 when the session
  // ended, a negative errno when the device failed, or kGaveUp when nothing
  // came while polling and another reader sleeps (no longer a reader then).
  int ReadRequest(int channel, int fd, fuse_buf* buffer) {
    auto pollUntil = Clock::now() + std::chrono::microseconds(settings_.pollMicros);
    for (;;) {
      if (device_->Ended() || ended_.load()) return 0;
      int received = device_->Receive(channel, buffer);
      if (received != -EAGAIN && received != -EINTR && received != -ENOENT) return received;
      if (received != -EAGAIN) continue;
      if (Clock::now() < pollUntil) continue;
      if (!Sleep(fd)) return kGaveUp;
    }
  }

  // Sleeps in poll(2) until a request comes (or a while passed) when no other
  // reader sleeps (true); else stops reading (false).
  bool Sleep(int fd) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sleeping_) {
        readers_.fetch_sub(1);  // the sleeper remains, so readers_ stays above 0
        return false;
      }
      sleeping_ = true;
    }
    pollfd device{fd, POLLIN, 0};
    poll(&device, 1, kSleepMillis);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeping_ = false;
    }
    // The standby watches again while this reader polls and answers.
    standbyWake_.notify_one();
    return true;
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
  std::atomic<int> readers_{0};           // see invariant 1; changed outside mutex_ too
  std::atomic<int> grants_{0};            // wake-ups to read not yet taken; given under mutex_
  unsigned backlogs_ = 0;                 // guarded by mutex_: takes in a row that left a request queued
  bool sleeping_ = false;                 // guarded by mutex_: a reader sleeps in poll(2)
  Clock::time_point nobodySince_;         // guarded by mutex_: when readers_ last became 0
  bool standing_ = false;                 // guarded by mutex_: a worker stands by
  std::atomic<bool> ended_{false};        // set under mutex_, read anywhere
  std::atomic<bool> failed_{false};       // the device answered an error
  sem_t finished_;                        // posted when the session ended
};

// The channel the calling worker reads and answers on; -1 on other threads
// (the invalidator's notifications go through the session's descriptor).
thread_local int tChannel = -1;

int On(int fd) { return tChannel >= 0 ? tChannel : fd; }

ssize_t ChannelRead(int fd, void* buffer, size_t length, void*) { return read(On(fd), buffer, length); }
ssize_t ChannelWrite(int fd, iovec* pieces, int count, void*) { return writev(On(fd), pieces, count); }
ssize_t ChannelSpliceIn(int from, off_t* fromOffset, int to, off_t* toOffset, size_t length, unsigned flags, void*) {
  return splice(On(from), fromOffset, to, toOffset, length, flags);
}
ssize_t ChannelSpliceOut(int from, off_t* fromOffset, int to, off_t* toOffset, size_t length, unsigned flags,
                         void*) {
  return splice(from, fromOffset, On(to), toOffset, length, flags);
}

// The FUSE session as a device: libfuse reads and writes through the
// functions above, which send each worker's traffic to its channel.
class SessionDevice : public RequestDevice {
 public:
  explicit SessionDevice(fuse_session* session) : session_(session) {}
  int Fd() override { return fuse_session_fd(session_); }
  bool Ended() override { return fuse_session_exited(session_) != 0; }
  int OpenChannel() override {
    int channel = komudaemon::OpenChannel(Fd());
    if (channel < 0 && !warned_.exchange(true))
      kernel::dprintf("komufs: the FUSE device cannot be cloned (%s); the workers share one descriptor.\n",
                      std::strerror(-channel));
    return channel;
  }
  void CloseChannel(int channel) override { komudaemon::CloseChannel(channel); }
  int Receive(int channel, fuse_buf* buffer) override {
    tChannel = channel;
    return fuse_session_receive_buf(session_, buffer);
  }
  void Answer(int channel, fuse_buf* buffer) override {
    tChannel = channel;
    fuse_session_process_buf(session_, buffer);
  }

 private:
  fuse_session* const session_;
  std::atomic<bool> warned_{false};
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
  // Before INIT: libfuse offers splice to the kernel only when the transport
  // has it, and ours does.
  fuse_custom_io io{};
  io.read = ChannelRead;
  io.writev = ChannelWrite;
  io.splice_receive = ChannelSpliceIn;
  io.splice_send = ChannelSpliceOut;
  if (fuse_session_custom_io(session, &io, fd) != 0) return -1;
  int result = RunSessionLoop(&device, settings);
  fcntl(fd, F_SETFL, flags);
  return result;
}

}  // namespace komudaemon
