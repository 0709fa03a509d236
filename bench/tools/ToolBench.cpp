// The komu tools on a real mount: `komu query` of 1% of a large tree through
// an index against `find` with the same predicate over the same tree on
// tmpfs, and the delay from a change made through the mount to the line a
// live query prints for it (median and 99th percentile). The query also runs
// as another user, whose matches are each checked against the permissions of
// the directories on their way.
//
//   komu_tool_bench [--files N] [--samples S]
//
// Needs root (mount(2) for tmpfs, FUSE for komufs); says so and exits 0
// without it. Both mounts live in a temporary directory and are taken down
// at the end, also after a failure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int files = 1000000;
  int samples = 1000;
};

constexpr int kDirectories = 1000;
constexpr int kEveryHundredth = 100;  // 1% of the files have size 1, the rest size 0
constexpr int kRuns = 5;              // each search is timed this often; the median counts

struct Scratch {
  std::string base, tmpfs, komufs;
  pid_t daemon = -1;
};
Scratch g_Scratch;

void TakeDown() {
  if (g_Scratch.daemon > 0) {
    kill(g_Scratch.daemon, SIGTERM);
    waitpid(g_Scratch.daemon, nullptr, 0);
    g_Scratch.daemon = -1;
  }
  if (!g_Scratch.komufs.empty()) {
    std::system(("fusermount3 -u -z " + g_Scratch.komufs + " 2>/dev/null").c_str());
    umount2(g_Scratch.tmpfs.c_str(), MNT_DETACH);
    rmdir(g_Scratch.tmpfs.c_str());
    rmdir(g_Scratch.komufs.c_str());
    rmdir(g_Scratch.base.c_str());
    g_Scratch.komufs.clear();
  }
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "komu_tool_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  TakeDown();
  std::exit(1);
}

bool IsKomufsMounted(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, rest;
  while (mounts >> device >> point >> type && std::getline(mounts, rest))
    if (point == path && type == "fuse.komufs") return true;
  return false;
}

void MakeTree(const std::string& root, int files) {
  for (int d = 0; d < kDirectories; ++d)
    if (mkdir((root + "/d" + std::to_string(d)).c_str(), 0755) != 0) Die("mkdir");
  for (int i = 0; i < files; ++i) {
    std::string path = root + "/d" + std::to_string(i % kDirectories) + "/f" + std::to_string(i);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || (i % kEveryHundredth == 0 && write(fd, "x", 1) != 1)) Die("create " + path);
    close(fd);
  }
}

// Runs `sh -c command`, answering its seconds and how many lines it printed.
double TimedLines(const std::string& command, long* lines) {
  auto start = Clock::now();
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) Die("popen");
  *lines = 0;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) *lines += std::count(buffer, buffer + n, '\n');
  if (pclose(out) != 0) Die("`" + command + "` failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// A live query running in the background, read line by line.
class LiveQuery {
 public:
  LiveQuery(const std::string& volume, const std::string& expression) {
    int fds[2];
    if (pipe(fds) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl(KOMU_TOOL, KOMU_TOOL, "query", "--live", "-v", volume.c_str(), expression.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~LiveQuery() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }
  // Waits up to 10 s for a line; false at the end of the stream or after the time.
  bool NextLine(std::string* line) {
    for (;;) {
      size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        *line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

// Microseconds from each change (made by change(path)) to its "+ path" line,
// and from the change's return to that line, for files dir/f0... that
// prepare(paths) made ready first.
struct DelaySamples {
  std::vector<double> whole;        // the change's calls and the notification
  std::vector<double> afterReturn;  // the notification alone
};

DelaySamples Delays(const std::string& root, const std::string& dir, const std::string& expression, int samples,
                           const std::function<void(const std::vector<std::string>&)>& prepare,
                           const std::function<void(const std::string&)>& change) {
  if (mkdir(dir.c_str(), 0755) != 0) Die("mkdir " + dir);
  std::vector<std::string> paths;
  for (int i = 0; i < samples; ++i) paths.push_back(dir + "/f" + std::to_string(i));
  prepare(paths);
  LiveQuery live(root, expression);
  usleep(300000);  // the tool connects and prints the (empty) first results
  DelaySamples delays;
  for (int i = 0; i < samples; ++i) {
    const std::string& path = paths[static_cast<size_t>(i)];
    auto start = Clock::now();
    change(path);
    auto returned = Clock::now();
    std::string line;
    do {
      if (!live.NextLine(&line)) Die("no live update for " + path);
    } while (line != "+ " + path);
    auto seen = Clock::now();
    delays.whole.push_back(std::chrono::duration<double, std::micro>(seen - start).count());
    delays.afterReturn.push_back(std::chrono::duration<double, std::micro>(seen - returned).count());
  }
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") s.files = std::atoi(argv[i + 1]);
    else if (flag == "--samples") s.samples = std::atoi(argv[i + 1]);
  }
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("komu_tool_bench: skipped, it needs root and /dev/fuse to mount tmpfs and komufs\n");
    return 0;
  }
  char pattern[] = "/tmp/komu-tool-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  g_Scratch.base = pattern;
  chmod(g_Scratch.base.c_str(), 0755);  // the query as another user reaches the mount through it
  g_Scratch.tmpfs = g_Scratch.base + "/tmpfs";
  g_Scratch.komufs = g_Scratch.base + "/komufs";
  mkdir(g_Scratch.tmpfs.c_str(), 0755);
  mkdir(g_Scratch.komufs.c_str(), 0755);
  if (mount("tmpfs", g_Scratch.tmpfs.c_str(), "tmpfs", 0, "size=2047m,nr_inodes=0") != 0) Die("mount tmpfs");
  g_Scratch.daemon = fork();
  if (g_Scratch.daemon == 0) {
    int quiet = open("/dev/null", O_WRONLY);  // the volume's diagnostics would mix with the table
    if (quiet >= 0) dup2(quiet, 2);
    execl(KOMUFS_DAEMON, KOMUFS_DAEMON, "-f", "-o", "size=2047m,allow_other", g_Scratch.komufs.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000 && !IsKomufsMounted(g_Scratch.komufs); ++i) usleep(10000);
  if (!IsKomufsMounted(g_Scratch.komufs)) Die("komufs did not mount");

  std::printf("Making %d files (1%% of size 1) in %d directories on tmpfs and on komufs...\n", s.files, kDirectories);
  std::fflush(stdout);
  MakeTree(g_Scratch.tmpfs, s.files);
  MakeTree(g_Scratch.komufs, s.files);

  // Root sees every match as it is; another user's matches are each checked
  // against the permissions of the directories above them.
  std::vector<double> find, query, queryAsOther;
  long findLines = 0, queryLines = 0, otherLines = 0;
  std::string search = std::string(KOMU_TOOL) + " query -v " + g_Scratch.komufs + " 'size==1'";
  for (int run = 0; run < kRuns; ++run) {
    find.push_back(TimedLines("find " + g_Scratch.tmpfs + " -size 1c", &findLines));
    query.push_back(TimedLines(search, &queryLines));
    // find again first, so that this query finds the caches as the first one did
    find.push_back(TimedLines("find " + g_Scratch.tmpfs + " -size 1c", &findLines));
    queryAsOther.push_back(TimedLines("setpriv --reuid=65534 --regid=65534 --clear-groups " + search, &otherLines));
  }
  if (findLines != queryLines || findLines != otherLines || findLines != (s.files + kEveryHundredth - 1) / kEveryHundredth) {
    errno = 0;
    Die("find printed " + std::to_string(findLines) + " paths, komu query " + std::to_string(queryLines) +
        ", as another user " + std::to_string(otherLines));
  }

  // An indexed int32 attribute, made with komu beforehand so that a raw
  // four-byte write through setxattr keeps its type.
  std::string komu = KOMU_TOOL;
  if (std::system((komu + " mkindex -t int32 benchmark -- " + g_Scratch.komufs).c_str()) != 0) Die("mkindex");
  DelaySamples attributeDelays = Delays(
      g_Scratch.komufs, g_Scratch.komufs + "/attribute-latency", "benchmark==1", s.samples,
      [&](const std::vector<std::string>& paths) {
        std::string files;
        for (const std::string& path : paths) {
          int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
          if (fd < 0) Die("create " + path);
          close(fd);
          files += " " + path;
        }
        if (std::system((komu + " addattr -t int32 benchmark 0" + files).c_str()) != 0) Die("addattr");
      },
      [](const std::string& path) {
        int32_t one = 1;
        if (setxattr(path.c_str(), "user.benchmark", &one, sizeof one, XATTR_REPLACE) != 0) Die("setxattr " + path);
      });
  DelaySamples writeDelays = Delays(
      g_Scratch.komufs, g_Scratch.komufs + "/write-latency", "size==5", s.samples,
      [](const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
          int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
          if (fd < 0) Die("create " + path);
          close(fd);
        }
      },
      [](const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, "12345", 5) != 5) Die("write " + path);
        close(fd);
      });
  TakeDown();

  std::printf("\n%-52s %12s %12s %10s %8s\n", "search for 1% of the files", "find/tmpfs s", "komu query s", "speed-up",
              "goal");
  double speedup = Median(find) / Median(query);
  std::printf("%-52s %12.3f %12.3f %9.1fx %8s\n",
              ("size==1 among " + std::to_string(s.files) + " files, " + std::to_string(findLines) + " found").c_str(),
              Median(find), Median(query), speedup, speedup >= 100 ? ">=100x" : "< 100x");
  double otherSpeedup = Median(find) / Median(queryAsOther);
  std::printf("%-52s %12.3f %12.3f %9.1fx %8s\n", "the same as another user (through setpriv)", Median(find),
              Median(queryAsOther), otherSpeedup, otherSpeedup >= 100 ? ">=100x" : "< 100x");
  // The whole delay is what the goal is about; the part after the change's
  // calls return shows how much of it is the notification's own way (the
  // rest is the mount's round trips, which a busy machine stretches).
  std::printf("\n%-52s %12s %12s %8s %14s %14s\n", "change through the mount to its \"+\" line", "median us",
              "p99 us", "goal", "after ret. med", "after ret. p99");
  for (auto& [name, delays] : {std::pair<const char*, DelaySamples&>{"setxattr of an indexed int32 attribute", attributeDelays},
                               {"open + write 5 bytes + close (size index)", writeDelays}}) {
    double median = Median(delays.whole), p99 = Percentile(delays.whole, 0.99);
    std::printf("%-52s %12.0f %12.0f %8s %14.0f %14.0f\n", name, median, p99,
                p99 < 1000 ? "< 1 ms" : median < 1000 ? "med only" : ">= 1 ms", Median(delays.afterReturn),
                Percentile(delays.afterReturn, 0.99));
  }
  return 0;
}
