// A real komufs mount for tests (see MountFixture.h).
#include "MountFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace komutest {

// Runs a daemon process on a mount under /tmp and clears both away again when the test ends. SetUp
// makes the directory and calls Start, which forks the daemon and polls the kernel's mount table
// until the mount shows; TearDown calls Stop for an orderly exit, reads the log and leaves the
// rest to Abandon. The test thread and the watchdog thread share pid_, while mutex_ guards
// watching_, through which Abandon ends the watchdog. WaitFor asks once more after its deadline,
// so a condition met during the last sleep still counts.
bool WaitFor(int seconds, const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

namespace {

// Decodes the octal escapes of /proc/self/mountinfo (\040 for a blank).
std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape at the very end still has its three digits: for \040 alone, i + 3 is 3 and the
    // size is 4.
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

// Closes the quotes at each single quote, adds an escaped one and opens them again: a'b becomes
// 'a'\''b'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

CommandResult RunCommand(const std::string& command, int seconds) {
  CommandResult result;
  // timeout sends TERM at the limit and KILL 5 s later if the command is still there. The command
  // is one quoted word, so its pipes and builtins run in the inner sh, under the limit.
  std::string line = "timeout -k 5 " + std::to_string(seconds) + " sh -c " + Quoted(command) + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool IsKomufsMounted(const std::string& path) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (Unescaped(point) != path) continue;
    // A varying number of optional fields precedes this separator, so it is searched for. Blanks
    // in paths are escaped and cannot imitate it. The 12 characters compared include the blank
    // after the type, which keeps longer type names out.
    size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 12, "fuse.komufs ") == 0) return true;
  }
  return false;
}

std::string WhyMountsCannotRun() {
  if (geteuid() != 0) return "mount tests need root (FUSE mounts as another user and allow_other)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "mount tests need /dev/fuse, which is missing or closed here";
  if (RunCommand("command -v fusermount3", 10).status != 0) return "mount tests need fusermount3 (Debian's fuse3)";
  return "";
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A file system may report a failed write as late as close, so its result counts too.
  return close(fd) == 0;
}

bool ReadFile(const std::string& path, std::string* content) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  content->clear();
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) content->append(buffer, static_cast<size_t>(n));
  close(fd);
  // 0 is the end of the file; after a failed read (-1) content holds the bytes read so far.
  return n == 0;
}

Daemon::~Daemon() { Abandon(); }

bool Daemon::Start(const std::string& mountPoint, const std::string& options, const std::string& logPath,
                   const std::vector<std::string>& extra) {
  mountPoint_ = mountPoint;
  logPath_ = logPath;
  // -f keeps the daemon in the forked process, so pid_ is the one to signal and wait for.
  std::vector<std::string> args = {KOMUFS_DAEMON, "-f"};
  if (!options.empty()) {
    args.push_back("-o");
    args.push_back(options);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(mountPoint);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the thread starts, since Watch returns at once when it finds this false.
    watching_ = true;
  }
  watchdog_ = std::thread([this] { Watch(); });
  // A daemon that dies early also ends the wait, with pid_ at -1; the checks behind the wait then
  // make the result false without using up kMountSeconds.
  return WaitFor(kMountSeconds, [this] {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // ended before mounting
      pid_ = -1;
      return true;
    }
    return IsKomufsMounted(mountPoint_);
  }) && pid_ > 0 && IsKomufsMounted(mountPoint_);
}

void Daemon::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is also checked before sleeping, so a notification sent before this thread waits
  // is not lost.
  if (stopWatching_.wait_for(lock, std::chrono::seconds(kWatchdogSeconds), [this] { return !watching_; })) return;
  // The test is stuck on the mount: detach it so that every call returns.
  std::fprintf(stderr, "watchdog: the mount at %s outlived %d s; detaching it\n", mountPoint_.c_str(),
               kWatchdogSeconds);
  RunCommand("fusermount3 -u -z " + Quoted(mountPoint_), 10);
  if (pid_ > 0) kill(pid_, SIGKILL);
}

int Daemon::Stop(int signal, int seconds) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  bool ended = WaitFor(seconds, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  // Once reaped, the process number may be reused; -1 keeps a later kill from hitting another
  // process.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Daemon::Abandon() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A killed daemon can leave its mount behind. The check reads /proc and never touches the mount
  // itself, which might not answer.
  if (!mountPoint_.empty() && IsKomufsMounted(mountPoint_)) RunCommand("fusermount3 -u -z " + Quoted(mountPoint_), 10);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watching_ = false;
  }
  // Without this wake-up, join would last for the rest of kWatchdogSeconds.
  stopWatching_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

std::string Daemon::Log() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void MountedVolume::SetUp() {
  std::string why = WhyMountsCannotRun();
  if (!why.empty()) GTEST_SKIP() << why;
  char pattern[] = "/tmp/komufs-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // Set only once the directory exists: TearDown runs even after a skip and returns early while
  // this is empty.
  directory = pattern;
  mountPoint = directory + "/mnt";
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);  // other users' tests reach the mount through it
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  ASSERT_TRUE(daemon.Start(mountPoint, MountOptions(), directory + "/daemon.log")) << daemon.Log();
}

std::string MountedVolume::BugLines() const {
  std::istringstream log(daemon.Log());
  std::string line, bugs;
  while (std::getline(log, line))
    if (line.find("Bug!") != std::string::npos) bugs += line + "\n";
  return bugs;
}

void MountedVolume::TearDown() {
  if (directory.empty()) return;
  if (daemon.running()) {
    // A clean exit means a clean unmount: every vnode reference given back.
    int status = daemon.Stop(SIGTERM);
    EXPECT_EQ(status, 0) << daemon.Log();
  }
  // Read after Stop, so that faults logged during the shutdown count as well.
  EXPECT_EQ(BugLines(), "");
  if (HasFailure()) std::fprintf(stderr, "---- daemon log ----\n%s---- end of daemon log ----\n", daemon.Log().c_str());
  daemon.Abandon();
  EXPECT_FALSE(IsKomufsMounted(mountPoint));
  RunCommand("rm -rf " + Quoted(directory), 60);
}

size_t MountedVolume::FillUpLosingNothing() {
  EXPECT_TRUE(WriteFile(At("keep"), std::string(600 << 10, 'k')));
  int fd = open(At("grow").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_GE(fd, 0);
  std::string chunk(64 << 10, 'g');
  // Counts what write really took: after 600 KiB, 1 MiB has at most 424 KiB left, which is six
  // whole chunks and part of a seventh.
  size_t written = 0;
  ssize_t n = 0;
  errno = 0;
  while ((n = write(fd, chunk.data(), chunk.size())) > 0) written += static_cast<size_t>(n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
  std::string content;
  EXPECT_TRUE(ReadFile(At("keep"), &content));
  EXPECT_EQ(content, std::string(600 << 10, 'k'));
  EXPECT_TRUE(ReadFile(At("grow"), &content));
  EXPECT_EQ(content.size(), written);
  EXPECT_EQ(content.find_first_not_of('g'), std::string::npos);
  return written;
}

}  // namespace komutest
