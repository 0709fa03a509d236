// komufs on Linux against tmpfs: the same workloads on a komufs mount and on
// a tmpfs mount made for the run, side by side, with the ratio of each
// (komufs time / tmpfs time; 1.0 is as fast as tmpfs) and the goal it has.
// komufs runs twice: with -o fs_permissions (its own permission rules, an
// open asks the daemon), and as mounted by default, where the kernel checks
// and opens files without asking the daemon.
//
//   komufs_mount_bench [--files N] [--sequential-mib M] [--random-mib R]
//
// Needs root (mount(2) for tmpfs, FUSE for komufs); says so and exits 0
// without it. Both mounts live in a temporary directory and are unmounted at
// the end, also when a workload fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MountBenchSupport.h"

namespace {

using mountbench::Die;
using mountbench::IsMounted;

// The files, the sequential file and the random file never exist together, as each is unlinked
// before the next is written. With the defaults the peak is therefore the 1024 MiB file, not the
// sum, and it fits the 2047m both mounts get. The thread and read counts have no flag: 8 threads
// with 50,000 reads each make 400,000 reads.
struct Settings {
  int files = 100000;
  int sequentialMiB = 1024;
  int randomMiB = 256;
  int randomThreads = 8;
  int randomReadsPerThread = 50000;
};

constexpr size_t kSmall = 4096;
// A whole multiple of kSmall (256 blocks), so one buffer serves both the small and the large
// writes.
constexpr size_t kPiece = 1 << 20;
constexpr int kDirectories = 100;  // the files are spread over this many directories

// Uses the steady clock, so a change of the system time during a workload can't distort the
// result.
double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Neighbouring indexes land in different directories: 12345 gives root/d45/f12345. The default
// 100,000 files make 1,000 per directory.
std::string FileName(const std::string& root, int i) {
  return root + "/d" + std::to_string(i % kDirectories) + "/f" + std::to_string(i);
}

struct Result {
  std::string workload;
  double seconds[2];  // tmpfs, komufs
  double goal;        // the ratio komufs should stay within
};

// The workloads of one file system, each timed on its own.
std::vector<double> RunWorkloads(const std::string& root, const Settings& s) {
  // The order of the push_back calls is the contract with main, which matches times to its names
  // and goals by index alone. A workload added or moved here must be added or moved there too.
  std::vector<double> times;
  std::vector<char> data(kPiece);
  // 131 is odd, so the low byte takes all 256 values before it repeats: 0, 131, 6 (262 - 256) and
  // so on.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  // Untimed setup. mkdir fails on an existing directory, so the root must not hold these names
  // from an earlier run.
  for (int d = 0; d < kDirectories; ++d)
    if (mkdir((root + "/d" + std::to_string(d)).c_str(), 0755) != 0) Die("mkdir");

  times.push_back(Seconds([&] {
    for (int i = 0; i < s.files; ++i) {
      int fd = open(FileName(root, i).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || write(fd, data.data(), kSmall) != static_cast<ssize_t>(kSmall)) Die("create+write");
      close(fd);
    }
  }));
  struct stat st;
  // An untimed pass, so that the timed one doesn't pay for first lookups. Its results are ignored
  // because the timed pass checks every file.
  for (int i = 0; i < s.files; ++i) stat(FileName(root, i).c_str(), &st);  // warm
  times.push_back(Seconds([&] {
    for (int i = 0; i < s.files; ++i)
      if (stat(FileName(root, i).c_str(), &st) != 0) Die("stat");
  }));
  times.push_back(Seconds([&] {
    char buffer[kSmall];
    for (int i = 0; i < s.files; ++i) {
      int fd = open(FileName(root, i).c_str(), O_RDONLY);
      if (fd < 0 || read(fd, buffer, kSmall) != static_cast<ssize_t>(kSmall)) Die("open+read");
      close(fd);
    }
  }));
  times.push_back(Seconds([&] {
    for (int i = 0; i < s.files; ++i)
      if (unlink(FileName(root, i).c_str()) != 0) Die("unlink");
  }));

  std::string big = root + "/sequential";
  times.push_back(Seconds([&] {
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) Die("open sequential");
    for (int i = 0; i < s.sequentialMiB; ++i)
      if (write(fd, data.data(), kPiece) != static_cast<ssize_t>(kPiece)) Die("sequential write");
    // Closed inside the timed part, so work that the file system leaves until close counts as
    // well.
    close(fd);
  }));
  // Nothing drops the page cache after the write, so these reads may be served from it.
  times.push_back(Seconds([&] {
    std::vector<char> buffer(kPiece);
    int fd = open(big.c_str(), O_RDONLY);
    if (fd < 0) Die("open sequential");
    for (int i = 0; i < s.sequentialMiB; ++i)
      if (read(fd, buffer.data(), kPiece) != static_cast<ssize_t>(kPiece)) Die("sequential read");
    close(fd);
  }));
  unlink(big.c_str());

  std::string file = root + "/random";
  // Filling the file is setup and stays outside the timing; only the reads below are measured.
  int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) Die("open random");
  for (int i = 0; i < s.randomMiB; ++i)
    if (write(fd, data.data(), kPiece) != static_cast<ssize_t>(kPiece)) Die("random file");
  close(fd);
  times.push_back(Seconds([&] {
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int t = 0; t < s.randomThreads; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the threads are joined before those variables go away.
      threads.emplace_back([&, t] {
        int own = open(file.c_str(), O_RDONLY);
        if (own < 0) {
          // A worker only raises the flag; the calling thread ends the run after every worker has
          // been joined.
          failed = true;
          return;
        }
        // A fixed seed per thread gives the same offsets on each file system, so the runs compare
        // like with like.
        std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
        uint64_t blocks = static_cast<uint64_t>(s.randomMiB) * (kPiece / kSmall);
        char buffer[kSmall];
        for (int i = 0; i < s.randomReadsPerThread; ++i) {
          // Picks a whole block inside the file: 256 MiB has 65,536 blocks, so the last possible
          // offset is 65,535 * 4096 = 268,431,360, and a full 4 KiB can still be read there.
          off_t at = static_cast<off_t>((random() % blocks) * kSmall);
          if (pread(own, buffer, kSmall, at) != static_cast<ssize_t>(kSmall)) failed = true;
        }
        close(own);
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (failed) Die("random reads");
  }));
  unlink(file.c_str());
  for (int d = 0; d < kDirectories; ++d) rmdir((root + "/d" + std::to_string(d)).c_str());
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Takes arguments in pairs: an unknown flag is skipped with its value, and a last flag without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--files") s.files = value;
    else if (flag == "--sequential-mib") s.sequentialMiB = value;
    else if (flag == "--random-mib") s.randomMiB = value;
  }
  if (!mountbench::MayMount()) return 0;
  // A writable array, since mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/komufs-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  std::string base = pattern, tmpfs = base + "/tmpfs", komufs = base + "/komufs";
  mkdir(tmpfs.c_str(), 0755);
  mkdir(komufs.c_str(), 0755);
  if (mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=2047m") != 0) Die("mount tmpfs");

  std::printf("Running %d files, %d MiB sequential, %d MiB random with %d threads, on tmpfs and on komufs...\n",
              s.files, s.sequentialMiB, s.randomMiB, s.randomThreads);
  std::fflush(stdout);
  std::vector<double> onTmpfs = RunWorkloads(tmpfs, s);
  // Index 0 fills the "komufs s" column and index 1 the "kernel s" column of the table.
  const char* komufsOptions[] = {"size=2047m,fs_permissions", "size=2047m"};
  std::vector<double> onKomufs[2];
  int exitStatus[2] = {-1, -1};
  for (int k = 0; k < 2; ++k) {
    // With -f the daemon stays in the foreground, so this pid remains the daemon's own and can be
    // signalled and waited for below.
    pid_t daemon = fork();
    if (daemon == 0) {
      execl(KOMUFS_DAEMON, KOMUFS_DAEMON, "-f", "-o", komufsOptions[k], komufs.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Polls every 10 ms, for about 10 s at most. The loop also ends on the timeout, hence the
    // second check.
    for (int i = 0; i < 1000 && !IsMounted(komufs, "fuse.komufs"); ++i) usleep(10000);
    if (!IsMounted(komufs, "fuse.komufs")) {
      umount(tmpfs.c_str());
      Die("komufs did not mount");
    }
    onKomufs[k] = RunWorkloads(komufs, s);
    kill(daemon, SIGTERM);
    int status = 0;
    waitpid(daemon, &status, 0);
    // -1 stands for a daemon that a signal ended instead of a normal exit.
    exitStatus[k] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Both rounds use the same mount point, so a mount that outlived its daemon is detached before
    // the next round or the rmdir.
    if (IsMounted(komufs, "fuse.komufs")) std::system(("fusermount3 -u -z " + komufs).c_str());
  }
  // Unmount first, then remove from the inside out: rmdir refuses a mount point in use and a
  // directory that isn't empty.
  umount(tmpfs.c_str());
  rmdir(tmpfs.c_str());
  rmdir(komufs.c_str());
  rmdir(base.c_str());

  const char* names[] = {"create+write 4 KiB+close", "stat (warm)", "open+read 4 KiB+close", "unlink",
                         "sequential write 1 MiB pieces", "sequential read 1 MiB pieces",
                         "random 4 KiB reads, 8 threads"};
  // In the order of names. 0 means no goal and prints as "-". Goals are only shown: a ratio above
  // one doesn't change the exit status.
  const double goals[] = {10, 2, 2, 4, 2, 1.5, 0};
  std::printf("\n%-32s %9s %9s %8s %9s %8s %8s\n", "workload", "tmpfs s", "komufs s", "ratio",
              "kernel s", "ratio", "goal");
  for (size_t i = 0; i < onTmpfs.size(); ++i) {
    // Above 1 means slower than tmpfs: 3.0 s against 1.5 s prints as 2.00x.
    double ratio = onKomufs[0][i] / onTmpfs[i];
    double kernelRatio = onKomufs[1][i] / onTmpfs[i];
    char goal[16] = "-";
    if (goals[i] > 0) std::snprintf(goal, sizeof goal, "%.1fx", goals[i]);
    std::printf("%-32s %9.3f %9.3f %7.2fx %9.3f %7.2fx %8s\n", names[i], onTmpfs[i], onKomufs[0][i], ratio,
                onKomufs[1][i], kernelRatio, goal);
  }
  std::printf("\nkomufs: -o fs_permissions (its own permission rules); kernel: the default mount (the kernel checks and opens)\n");
  std::printf("komufs exited with status %d and %d\n", exitStatus[0], exitStatus[1]);
  return 0;
}
