// A real komufs mount for tests: the daemon built with this suite, run in the
// foreground on a fresh temporary directory.
//
// Needs root and /dev/fuse; without them a test is skipped (GTEST_SKIP) and
// says why, it never passes. Nothing may hang a test run: mounting waits at
// most kMountSeconds, a watchdog lazily unmounts and kills the daemon after
// kWatchdogSeconds (so any syscall stuck on the mount returns), and TearDown
// always ends with the daemon gone and `fusermount3 -u -z` run when the mount
// is still there.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace komutest {

constexpr int kMountSeconds = 10;
constexpr int kWatchdogSeconds = 120;
// How long news the daemon sends the kernel on a thread of its own (an
// invalidation, the date a release set) may take to show on a loaded
// machine; a wait for it ends as soon as it shows.
constexpr int kNewsSeconds = 20;

// Whether condition() held within `seconds` (asked every 10 ms).
bool WaitFor(int seconds, const std::function<bool()>& condition);

// What a finished command left: exit status (-1 when it did not end normally,
// 124 after its time ran out) and its output (stdout and stderr together).
struct CommandResult {
  int status = -1;
  std::string output;
};
// Runs `sh -c command`, at most `seconds` long.
CommandResult RunCommand(const std::string& command, int seconds = 60);
// A single-quoted shell word.
std::string Quoted(const std::string& text);
// Whether path is a mount point of type fuse.komufs right now.
bool IsKomufsMounted(const std::string& path);
// Empty when the machine can run mount tests, else why not.
std::string WhyMountsCannotRun();

// Whole-file helpers for tests: true on success.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool ReadFile(const std::string& path, std::string* content);

// One daemon process and its mount point.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts `komufs -f [-o options] mountPoint` (extra arguments before the
  // mount point) with its output in logPath. true once mounted.
  bool Start(const std::string& mountPoint, const std::string& options, const std::string& logPath,
             const std::vector<std::string>& extra = {});
  // Sends signal and waits up to `seconds` for the daemon's exit status
  // (-1 when it did not end normally or in time, then it is killed).
  int Stop(int signal = SIGTERM, int seconds = 20);
  // Makes sure nothing is left: the daemon killed, the mount detached.
  void Abandon();
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  std::string Log() const;

 private:
  void Watch();
  std::atomic<pid_t> pid_{-1};
  std::string mountPoint_;
  std::string logPath_;
  std::thread watchdog_;
  std::mutex mutex_;
  std::condition_variable stopWatching_;
  bool watching_ = false;
};

// A fresh volume mounted in a temporary directory for each test.
class MountedVolume : public ::testing::Test {
 protected:
  virtual std::string MountOptions() const { return "size=64m"; }
  void SetUp() override;
  void TearDown() override;
  // A path inside the mount.
  std::string At(const std::string& relative) const { return mountPoint + "/" + relative; }

  // Lines of the daemon's log that report an internal fault ("Bug!").
  std::string BugLines() const;

  // On a 1 MiB volume: 600 KiB into "keep", then 64 KiB writes to "grow"
  // until one fails, which must be ENOSPC; then both files read back whole.
  // Answers the bytes "grow" took.
  size_t FillUpLosingNothing();

  std::string directory;   // the temporary directory (holds mnt/, the log and scratch files)
  std::string mountPoint;  // directory + "/mnt"
  Daemon daemon;
};

}  // namespace komutest
