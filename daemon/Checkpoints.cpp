// Checkpoints of a volume in use (see Checkpoints.h).
#include "daemon/Checkpoints.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/DeviceChannels.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komudaemon {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::microseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// The child: writes the dump and ends. Only calls that are safe after a fork
// of a threaded process (see Checkpoints.h).
[[noreturn]] void WriteInChild(const komuhost::Volume& volume, const std::string& path, int fuseFd, int report) {
  if (fuseFd >= 0) close(fuseFd);
  CloseChannelsInForkedChild();
  kernel::RestartLogInForkedChild([report](const std::string& line) {
    // The newline lets RunOnce cut the pipe's text back into lines for the parent's log.
    std::string text = line + "\n";
    ssize_t ignored = write(report, text.data(), text.size());
    (void)ignored;  // a parent that stopped reading loses the line, nothing else
  });
  kernel::ScopedIdentity superuser(0, 0);
  status_t status = volume.WriteDump(path);
  // _exit runs no exit handlers or static destructors, which belong to the parent's state. The
  // exit status is all that tells RunOnce whether the dump succeeded.
  _exit(status == 0 ? 0 : 1);
}

// Everything the child wrote to the pipe, until it closed it by ending.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

Checkpointer::Checkpointer(komuhost::Volume* volume, komuhost::CallBarrier* barrier, std::string path, int fuseFd)
    : volume_(volume), barrier_(barrier), path_(std::move(path)), fuseFd_(fuseFd) {}

// A std::thread destroyed while joinable ends the process, so the timer is joined first.
Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Start(unsigned seconds) {
  if (seconds == 0 || timer_.joinable()) return;
  // The timer thread takes no signal: SIGINT, SIGTERM and SIGHUP belong to
  // libfuse's handlers on the main thread.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so the signals are blocked before it starts
  // and the old mask is put back after.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  timer_ = std::thread([this, seconds] { Timer(std::chrono::seconds(seconds)); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Checkpointer::Stop() {
  {
    // Set under the mutex, so the timer cannot check the flag, miss the notification and then
    // sleep a whole interval. The join below still waits for a checkpoint under way.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopRequested_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void Checkpointer::Timer(std::chrono::seconds interval) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopRequested_.wait_for(lock, interval, [this] { return stopping_; })) {
    // Unlocked while the checkpoint runs, so Stop can set its flag meanwhile; wait_for then sees
    // it before sleeping. The interval counts from the end of one checkpoint to the start of the
    // next.
    lock.unlock();
    RunOnce();
    lock.lock();
  }
}

CheckpointReport Checkpointer::RunOnce() {
  // One checkpoint at a time, whether the timer or another caller asks for it.
  std::lock_guard<std::mutex> one(running_);
  CheckpointReport report;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    kernel::dprintf("komufs: no checkpoint of %s: no pipe for its report (%s).\n", path_.c_str(),
                    std::strerror(errno));
    return report;
  }
  Clock::time_point paused = Clock::now();
  // The fork copies memory as it is at this moment, so calls are held only around it. Once
  // resumed, they change the parent's memory while the child writes from its own copy.
  barrier_->Pause();
  pid_t child = fork();
  if (child == 0) WriteInChild(*volume_, path_, fuseFd_, pipeFds[1]);
  // Saved at once, as Resume may change errno.
  int forkError = errno;
  barrier_->Resume();
  report.held = Since(paused);
  // While the parent kept this end open, ReadAll would never see the end of the pipe.
  close(pipeFds[1]);
  if (child < 0) {
    close(pipeFds[0]);
    kernel::dprintf("komufs: no checkpoint of %s: fork failed (%s).\n", path_.c_str(), std::strerror(forkError));
    return report;
  }
  // Read before waiting: a child blocked on a full pipe would never exit, and waitpid would never
  // return.
  std::string childLines = ReadAll(pipeFds[0]);
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Time since the pause less the time held: 250 ms in all with 3 ms held gives 247 ms of writing.
  report.writing = Since(paused) - report.held;
  size_t start = 0;
  while (start < childLines.size()) {
    size_t end = childLines.find('\n', start);
    // A last line without a newline is still logged.
    if (end == std::string::npos) end = childLines.size();
    kernel::dprintf("komufs: checkpoint: %s\n", childLines.substr(start, end - start).c_str());
    start = end + 1;
  }
  report.written = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (report.written) {
    kernel::dprintf("komufs: checkpoint written to %s in %lld ms; requests were held %lld us.\n", path_.c_str(),
                    static_cast<long long>(report.writing.count() / 1000), static_cast<long long>(report.held.count()));
  } else {
    kernel::dprintf("komufs: checkpoint of %s failed (%s %d); the previous state is kept.\n", path_.c_str(),
                    WIFSIGNALED(status) ? "signal" : "exit status",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
  return report;
}

}  // namespace komudaemon
