// Many processes at once through the mount, on komufs and on a tmpfs made in
// the same run: 1, 4, 8 and 16 processes each create, then stat, then unlink
// their own one-byte files, either each in a directory of its own or all in
// one shared directory. Each phase is timed from the moment every process is
// told to start until the last one is done; the table gives operations per
// second, the ratio to one process on the same file system, and komufs
// against tmpfs.
//
//   komufs_parallel_bench [--files N] [--processes 1,4,8,16] [--options OPTS] [--daemon PATH]
//
// --files is per process (default 20,000); --options are komufs's mount
// options (default size=2047m); --daemon runs another komufs binary (to
// compare two builds in one sitting). Needs root (mount(2) for tmpfs, FUSE for
// komufs); says so and exits 0 without it. Both mounts live in a temporary
// directory and are unmounted at the end, also when a workload fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MountBenchSupport.h"

namespace {

using mountbench::Die;
using mountbench::IsMounted;

enum Phase { kCreate, kStat, kUnlink, kPhases };
const char* const kPhaseNames[kPhases] = {"create", "stat", "unlink"};
enum Layout { kOwn, kShared, kLayouts };
const char* const kLayoutNames[kLayouts] = {"own dirs", "one dir"};

// How long the parent waits for one phase of all processes before it calls
// the run failed (a hung mount must not hang the bench).
constexpr int kPhaseTimeoutMillis = 600 * 1000;

struct Settings {
  int files = 20000;
  std::vector<int> processes = {1, 4, 8, 16};
  std::string options = "size=2047m";
  std::string daemon = KOMUFS_DAEMON;
};

// One process's share of a phase; false when a call failed.
bool RunPhase(Phase phase, const std::string& dir, int process, int files) {
  char name[64];
  struct stat st;
  for (int i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "/p%d-f%d", process, i);
    std::string path = dir + name;
    if (phase == kCreate) {
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
      if (fd < 0) return false;
      bool wrote = write(fd, "x", 1) == 1;
      if (close(fd) != 0 || !wrote) return false;
    } else if (phase == kStat) {
      if (stat(path.c_str(), &st) != 0 || st.st_size != 1) return false;
    } else if (unlink(path.c_str()) != 0) {
      return false;
    }
  }
  return true;
}

// A child: waits for a byte on go before each phase and answers one byte on
// done ('+' when the phase went well, '-' when not).
[[noreturn]] void Child(int go, int done, const std::string& dir, int process, int files) {
  for (int phase = 0; phase < kPhases; ++phase) {
    char token;
    if (read(go, &token, 1) != 1) _exit(1);
    char answer = RunPhase(static_cast<Phase>(phase), dir, process, files) ? '+' : '-';
    if (write(done, &answer, 1) != 1) _exit(1);
  }
  _exit(0);
}

// Waits for count answers on fd; false on a failure, a dead child or the timeout.
bool Collect(int fd, int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPhaseTimeoutMillis);
  while (count > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char answers[64];
    ssize_t n = read(fd, answers, std::min<size_t>(sizeof answers, static_cast<size_t>(count)));
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (answers[i] != '+') return false;
    count -= static_cast<int>(n);
  }
  return true;
}

// Runs the three phases with n processes; the seconds of each phase, or an
// empty vector when one failed.
std::vector<double> RunProcesses(const std::string& root, Layout layout, int n, int files) {
  std::string shared = root + "/shared" + std::to_string(n);
  if (layout == kShared && mkdir(shared.c_str(), 0755) != 0) Die("mkdir " + shared);
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) Die("pipe");
  std::vector<pid_t> children;
  std::vector<std::string> dirs;
  for (int p = 0; p < n; ++p) {
    std::string dir = layout == kShared ? shared : root + "/own" + std::to_string(n) + "-" + std::to_string(p);
    if (layout == kOwn && mkdir(dir.c_str(), 0755) != 0) Die("mkdir " + dir);
    dirs.push_back(dir);
    pid_t child = fork();
    if (child < 0) Die("fork");
    if (child == 0) {
      close(go[1]);
      close(done[0]);
      Child(go[0], done[1], dir, p, files);
    }
    children.push_back(child);
  }
  close(go[0]);
  close(done[1]);
  std::vector<double> seconds;
  for (int phase = 0; phase < kPhases; ++phase) {
    std::string tokens(static_cast<size_t>(n), 'g');
    auto start = std::chrono::steady_clock::now();
    if (write(go[1], tokens.data(), tokens.size()) != static_cast<ssize_t>(tokens.size())) Die("write go");
    if (!Collect(done[0], n)) {
      std::fprintf(stderr, "komufs_parallel_bench: %s with %d processes (%s) failed\n", kPhaseNames[phase], n,
                   kLayoutNames[layout]);
      seconds.clear();
      break;
    }
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  close(go[1]);
  close(done[0]);
  for (pid_t child : children) {
    if (seconds.empty()) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  for (const std::string& dir : dirs) rmdir(dir.c_str());
  return seconds;
}

// seconds[layout][process count index][phase]
using Times = std::vector<std::vector<std::vector<double>>>;

bool RunAll(const std::string& root, const Settings& s, Times* times) {
  times->assign(kLayouts, {});
  for (int layout = 0; layout < kLayouts; ++layout) {
    for (int n : s.processes) {
      std::vector<double> seconds = RunProcesses(root, static_cast<Layout>(layout), n, s.files);
      if (seconds.empty()) return false;
      (*times)[layout].push_back(seconds);
    }
  }
  return true;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (int value = std::atoi(item.c_str()); value > 0) values.push_back(value);
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") s.files = std::atoi(argv[i + 1]);
    else if (flag == "--processes") s.processes = ParseList(argv[i + 1]);
    else if (flag == "--options") s.options = argv[i + 1];
    else if (flag == "--daemon") s.daemon = argv[i + 1];
  }
  if (s.files <= 0 || s.processes.empty()) {
    std::fprintf(stderr, "usage: komufs_parallel_bench [--files N] [--processes 1,4,8,16] [--options OPTS] [--daemon PATH]\n");
    return 1;
  }
  if (!mountbench::MayMount()) return 0;
  char pattern[] = "/tmp/komufs-parallel-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  std::string base = pattern, tmpfs = base + "/tmpfs", komufs = base + "/komufs";
  mkdir(tmpfs.c_str(), 0755);
  mkdir(komufs.c_str(), 0755);
  if (mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=2047m") != 0) Die("mount tmpfs");

  std::printf("%d one-byte files per process, by", s.files);
  for (int n : s.processes) std::printf(" %d", n);
  std::printf(" processes, on tmpfs and on komufs (%s -o %s)...\n", s.daemon.c_str(), s.options.c_str());
  std::fflush(stdout);
  Times onTmpfs, onKomufs;
  bool tmpfsRan = RunAll(tmpfs, s, &onTmpfs);
  bool komufsRan = false;
  int exitStatus = -1;
  pid_t daemon = fork();
  if (daemon == 0) {
    execl(s.daemon.c_str(), s.daemon.c_str(), "-f", "-o", s.options.c_str(), komufs.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000 && !IsMounted(komufs, "fuse.komufs"); ++i) usleep(10000);
  if (IsMounted(komufs, "fuse.komufs")) komufsRan = RunAll(komufs, s, &onKomufs);
  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (IsMounted(komufs, "fuse.komufs")) std::system(("fusermount3 -u -z " + komufs).c_str());
  umount(tmpfs.c_str());
  rmdir(tmpfs.c_str());
  rmdir(komufs.c_str());
  rmdir(base.c_str());
  if (!tmpfsRan || !komufsRan) {
    std::fprintf(stderr, "komufs_parallel_bench: the run on %s failed\n", tmpfsRan ? "komufs" : "tmpfs");
    return 1;
  }

  std::printf("\n%-7s %-9s %5s %12s %7s %12s %7s %9s\n", "phase", "layout", "procs", "tmpfs op/s", "vs 1",
              "komufs op/s", "vs 1", "komu/tmp");
  for (int phase = 0; phase < kPhases; ++phase) {
    for (int layout = 0; layout < kLayouts; ++layout) {
      for (size_t k = 0; k < s.processes.size(); ++k) {
        double ops = static_cast<double>(s.files) * s.processes[k];
        double tmpfsRate = ops / onTmpfs[layout][k][phase];
        double komufsRate = ops / onKomufs[layout][k][phase];
        double tmpfsOne = static_cast<double>(s.files) * s.processes[0] / onTmpfs[layout][0][phase];
        double komufsOne = static_cast<double>(s.files) * s.processes[0] / onKomufs[layout][0][phase];
        std::printf("%-7s %-9s %5d %12.0f %6.2fx %12.0f %6.2fx %8.2fx\n", kPhaseNames[phase], kLayoutNames[layout],
                    s.processes[k], tmpfsRate, tmpfsRate / tmpfsOne, komufsRate, komufsRate / komufsOne,
                    komufsRate / tmpfsRate);
      }
    }
  }
  std::printf("\ngoals: 8 processes in own dirs create >= 5x one; in one dir >= 2x one\n");
  std::printf("komufs exited with status %d\n", exitStatus);
  return 0;
}
