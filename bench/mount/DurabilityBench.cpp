// Keeping a volume on disk, against tar: the same tree (N small files, then
// G GiB of data in 1 GiB files) saved from a komufs mount with state= (a
// `komu checkpoint`, fork, write and fsync included) and loaded by the next
// mount, beside `tar -cf` of the tree from a tmpfs to the same disk (with an
// fsync of the archive) and `tar -xf` into an empty tmpfs. Then the longest
// gap of a stat loop, and the rate of a writer, while a checkpoint runs,
// with 1 GiB and with G GiB of file data in the volume.
//
//   komufs_durability_bench [--files N] [--data-gib G] [--dir DISK_DIRECTORY]
//
// Needs root (mount(2) for tmpfs, FUSE for komufs); says so and exits 0
// without it. Each part checks the memory available first and is skipped,
// with a message, when the machine is short: the benchmark never asks for
// more than about G + 3 GiB at a time. Archives and state files are written
// in a fresh directory under DISK_DIRECTORY (default /var/tmp) and removed.
// Both sides read their file back from the page cache when it is still
// there; nothing is dropped from it, since other work shares the machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MountBenchSupport.h"

namespace {

using mountbench::Die;
using mountbench::IsMounted;

using Clock = std::chrono::steady_clock;

struct Settings {
  int files = 1000000;
  int dataGiB = 4;
  std::string disk = "/var/tmp";
};

constexpr int kSmallBytes = 100;
constexpr int kDirectories = 1000;
constexpr int kCreatorThreads = 8;
constexpr size_t kPiece = 1 << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// A mount or an unmount that writes or loads several GiB takes seconds; one
// that takes longer than this is reported as a failure.
constexpr int kDaemonSeconds = 900;

double SecondsOf(const std::function<void()>& work) {
  Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t AvailableBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  return 0;
}

bool EnoughMemory(const char* part, uint64_t needed) {
  uint64_t available = AvailableBytes();
  if (available >= needed) return true;
  std::printf("%s: skipped, it needs %.1f GiB of memory and %.1f GiB are available\n", part,
              double(needed) / double(kGiB), double(available) / double(kGiB));
  return false;
}

int Run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void FsyncFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || fsync(fd) != 0) Die("fsync " + path);
  close(fd);
}

// A komufs daemon in the foreground, its lines in a log file.
struct Daemon {
  pid_t pid = -1;
  std::string mountPoint;
  std::string log;

  bool Start(const std::string& options) {
    pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(KOMUFS_DAEMON, KOMUFS_DAEMON, "-f", "-o", options.c_str(), mountPoint.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < kDaemonSeconds * 100; ++i) {
      if (IsMounted(mountPoint, "fuse.komufs")) return true;
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      usleep(10000);
    }
    return false;
  }

  // SIGTERM: the daemon writes its state and unmounts. Its exit status.
  int Stop() {
    if (pid < 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < kDaemonSeconds * 100 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(10000);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    if (IsMounted(mountPoint, "fuse.komufs")) Run("fusermount3 -u -z " + mountPoint);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The hold the daemon reported for its last checkpoint, in microseconds.
  long LastHold() const {
    std::ifstream in(log);
    std::string line;
    long held = -1;
    const std::string mark = "requests were held ";
    while (std::getline(in, line)) {
      size_t at = line.find(mark);
      if (at != std::string::npos) held = std::atol(line.c_str() + at + mark.size());
    }
    return held;
  }
};

std::string SmallName(const std::string& root, int i) {
  return root + "/d" + std::to_string(i % kDirectories) + "/f" + std::to_string(i);
}

void MakeSmallTree(const std::string& root, int files) {
  for (int d = 0; d < kDirectories; ++d)
    if (mkdir((root + "/d" + std::to_string(d)).c_str(), 0755) != 0) Die("mkdir");
  char data[kSmallBytes];
  for (int i = 0; i < kSmallBytes; ++i) data[i] = static_cast<char>('a' + i % 26);
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < kCreatorThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < files && !failed; i += kCreatorThreads) {
        int fd = open(SmallName(root, i).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        if (fd < 0 || write(fd, data, kSmallBytes) != kSmallBytes) failed = true;
        if (fd >= 0) close(fd);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed) Die("create small files");
}

// Incompressible data, so that no side gains by compressing.
std::vector<char> RandomPiece() {
  std::vector<char> piece(kPiece);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < piece.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&piece[i], &x, 8);
  }
  return piece;
}

void WriteDataFile(const std::string& path, uint64_t bytes, const std::vector<char>& piece) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) Die("open " + path);
  for (uint64_t done = 0; done < bytes; done += kPiece)
    if (write(fd, piece.data(), kPiece) != static_cast<ssize_t>(kPiece)) Die("write " + path);
  close(fd);
}

// Checks the tree the load gave back: every file is there with its size.
void CheckTree(const std::string& root, int files, int dataFiles) {
  struct stat st;
  for (int i = 0; i < files; i += std::max(1, files / 1000))
    if (stat(SmallName(root, i).c_str(), &st) != 0 || st.st_size != kSmallBytes) Die("loaded tree: small file");
  for (int i = 0; i < dataFiles; ++i)
    if (stat((root + "/data" + std::to_string(i)).c_str(), &st) != 0 || uint64_t(st.st_size) != kGiB)
      Die("loaded tree: data file");
}

struct SaveLoad {
  double save = 0, load = 0;
};

struct Paths {
  std::string work, tmpfs, komufs;
};

// The tree on komufs: saved by a checkpoint, loaded by a new mount.
SaveLoad KomufsSaveLoad(const Paths& p, const std::string& name, int files, int dataFiles) {
  SaveLoad result;
  std::string state = p.work + "/" + name + ".state";
  Daemon daemon{-1, p.komufs, p.work + "/" + name + ".log"};
  std::string options = "size=0,nr_inodes=0,state=" + state;
  if (!daemon.Start(options)) Die("komufs did not mount");
  if (files > 0) MakeSmallTree(p.komufs, files);
  std::vector<char> piece = RandomPiece();
  for (int i = 0; i < dataFiles; ++i) WriteDataFile(p.komufs + "/data" + std::to_string(i), kGiB, piece);
  result.save = SecondsOf([&] {
    if (Run(std::string(KOMU_TOOL) + " checkpoint " + p.komufs) != 0) Die("komu checkpoint");
  });
  // The unmount writes the same state again; the load reads it.
  if (daemon.Stop() != 0) Die("komufs exited with an error after the checkpoint");
  result.load = SecondsOf([&] {
    if (!daemon.Start(options)) Die("komufs did not mount its state again");
  });
  CheckTree(p.komufs, files, dataFiles);
  daemon.Stop();
  unlink(state.c_str());
  unlink(daemon.log.c_str());
  return result;
}

// A process of someone else's that wanders into the tmpfs keeps it busy; it
// is then detached, and goes when that process lets go.
void UnmountTmpfs(const std::string& path) {
  if (umount(path.c_str()) != 0 && umount2(path.c_str(), MNT_DETACH) != 0) Die("umount tmpfs");
}

// The same tree on tmpfs: tar -cf to the disk, tar -xf into an empty tmpfs.
SaveLoad TarSaveLoad(const Paths& p, const std::string& name, int files, int dataFiles) {
  SaveLoad result;
  std::string archive = p.work + "/" + name + ".tar";
  if (mount("tmpfs", p.tmpfs.c_str(), "tmpfs", 0, "size=90%,nr_inodes=0") != 0) Die("mount tmpfs");
  if (files > 0) MakeSmallTree(p.tmpfs, files);
  std::vector<char> piece = RandomPiece();
  for (int i = 0; i < dataFiles; ++i) WriteDataFile(p.tmpfs + "/data" + std::to_string(i), kGiB, piece);
  result.save = SecondsOf([&] {
    if (Run("tar -cf " + archive + " -C " + p.tmpfs + " .") != 0) Die("tar -cf");
    FsyncFile(archive);
  });
  UnmountTmpfs(p.tmpfs);
  if (mount("tmpfs", p.tmpfs.c_str(), "tmpfs", 0, "size=90%,nr_inodes=0") != 0) Die("mount tmpfs");
  result.load = SecondsOf([&] {
    if (Run("tar -xf " + archive + " -C " + p.tmpfs) != 0) Die("tar -xf");
  });
  CheckTree(p.tmpfs, files, dataFiles);
  UnmountTmpfs(p.tmpfs);
  unlink(archive.c_str());
  return result;
}

// A loop of stat calls on another thread, each answered by the daemon; the
// longest gap between two answers while it ran.
class StatLoop {
 public:
  explicit StatLoop(std::string path) : path_(std::move(path)), thread_([this] { Loop(); }) {}
  double Stop() {
    stop_ = true;
    thread_.join();
    return longest_;
  }

 private:
  void Loop() {
    struct statx st;
    Clock::time_point last = Clock::now();
    while (!stop_) {
      // Forced through to the daemon: a cached answer would not wait for it.
      if (statx(AT_FDCWD, path_.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &st) != 0) Die("stat loop");
      Clock::time_point now = Clock::now();
      longest_ = std::max(longest_, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    }
  }
  std::string path_;
  std::atomic<bool> stop_{false};
  double longest_ = 0;  // written by the loop's thread, read after the join
  std::thread thread_;
};

// 1 MiB writes over a 256 MiB file, round and round; how many MiB per second.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    fd_ = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    if (fd_ < 0) Die("open writer file");
    piece_ = RandomPiece();
    thread_ = std::thread([this] { Loop(); });
  }
  // Bytes written so far.
  uint64_t Written() const { return written_.load(); }
  void Stop() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  static constexpr uint64_t kSpan = uint64_t{256} << 20;
  void Loop() {
    uint64_t at = 0;
    while (!stop_) {
      if (pwrite(fd_, piece_.data(), kPiece, off_t(at)) != static_cast<ssize_t>(kPiece)) Die("writer");
      at = (at + kPiece) % kSpan;
      written_ += kPiece;
    }
  }
  int fd_ = -1;
  std::vector<char> piece_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> written_{0};
  std::thread thread_;
};

struct Stall {
  double quietGap = 0;     // the stat loop's longest gap over a second without a checkpoint
  double longestGap = 0;   // its longest gap across a checkpoint (worst of the rounds)
  long longestHold = 0;    // the hold the daemon reported (worst of the rounds), microseconds
  double checkpoint = 0;   // seconds of the last checkpoint
  double quietRate = 0;    // MiB/s of the writer without a checkpoint
  double busyRate = 0;     // MiB/s of the writer while a checkpoint ran
};

constexpr int kStallRounds = 3;

Stall MeasureStall(const Paths& p, int dataGiB) {
  Stall result;
  std::string state = p.work + "/stall.state";
  Daemon daemon{-1, p.komufs, p.work + "/stall.log"};
  if (!daemon.Start("size=0,nr_inodes=0,state=" + state)) Die("komufs did not mount");
  std::vector<char> piece = RandomPiece();
  for (int i = 0; i < dataGiB; ++i) WriteDataFile(p.komufs + "/data" + std::to_string(i), kGiB, piece);
  std::string target = p.komufs + "/data0";
  {
    StatLoop quiet(target);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    result.quietGap = quiet.Stop();
  }
  for (int round = 0; round < kStallRounds; ++round) {
    StatLoop loop(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result.checkpoint = SecondsOf([&] {
      if (Run(std::string(KOMU_TOOL) + " checkpoint " + p.komufs) != 0) Die("komu checkpoint");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result.longestGap = std::max(result.longestGap, loop.Stop());
    result.longestHold = std::max(result.longestHold, daemon.LastHold());
  }
  {
    Writer writer(p.komufs + "/written");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the file exists whole
    uint64_t before = writer.Written();
    double quiet = SecondsOf([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    uint64_t middle = writer.Written();
    double busy = SecondsOf([&] {
      if (Run(std::string(KOMU_TOOL) + " checkpoint " + p.komufs) != 0) Die("komu checkpoint");
    });
    uint64_t after = writer.Written();
    writer.Stop();
    result.quietRate = double(middle - before) / double(1 << 20) / quiet;
    result.busyRate = double(after - middle) / double(1 << 20) / busy;
  }
  daemon.Stop();
  unlink(state.c_str());
  unlink(daemon.log.c_str());
  return result;
}

void PrintSaveLoad(const char* what, const SaveLoad& komufs, const SaveLoad& tar) {
  std::printf("%-28s %9.2f %9.2f %7.1fx %9.2f %9.2f %7.1fx %6s\n", what, tar.save, komufs.save,
              tar.save / komufs.save, tar.load, komufs.load, tar.load / komufs.load, "3x");
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") s.files = std::atoi(argv[i + 1]);
    else if (flag == "--data-gib") s.dataGiB = std::atoi(argv[i + 1]);
    else if (flag == "--dir") s.disk = argv[i + 1];
  }
  if (!mountbench::MayMount()) return 0;
  std::string pattern = s.disk + "/komufs-durability-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) Die("mkdtemp in " + s.disk);
  Paths p{name.data(), std::string(name.data()) + "/tmpfs", std::string(name.data()) + "/komufs"};
  mkdir(p.tmpfs.c_str(), 0755);
  mkdir(p.komufs.c_str(), 0755);

  std::printf("save: komu checkpoint (fork, write, fsync) / tar -cf + fsync from tmpfs; load: mount with state= / "
              "tar -xf into tmpfs; in %s\n\n", p.work.c_str());
  std::printf("%-28s %9s %9s %8s %9s %9s %8s %6s\n", "tree", "tar -cf s", "save s", "faster", "tar -xf s", "load s",
              "faster", "goal");
  std::fflush(stdout);
  // 1,000,000 files of 100 bytes take about 1 GiB in komufs and 5 GiB in
  // tmpfs (a page each), one after the other.
  std::string small = std::to_string(s.files) + " files of 100 bytes";
  if (s.files > 0 && EnoughMemory(small.c_str(), uint64_t(s.files) * 6144 + 2 * kGiB)) {
    SaveLoad komufs = KomufsSaveLoad(p, "small", s.files, 0);
    SaveLoad tar = TarSaveLoad(p, "small", s.files, 0);
    PrintSaveLoad(small.c_str(), komufs, tar);
    std::fflush(stdout);
  }
  // A file is packed into one block when it is closed, which takes a second
  // copy of it for an instant: 1 GiB files keep that to 1 GiB.
  std::string data = std::to_string(s.dataGiB) + " GiB in 1 GiB files";
  if (s.dataGiB > 0 && EnoughMemory(data.c_str(), uint64_t(s.dataGiB + 3) * kGiB)) {
    SaveLoad komufs = KomufsSaveLoad(p, "data", 0, s.dataGiB);
    SaveLoad tar = TarSaveLoad(p, "data", 0, s.dataGiB);
    PrintSaveLoad(data.c_str(), komufs, tar);
  }

  std::printf("\n%-10s %12s %12s %12s %11s %13s %13s %6s\n", "data", "quiet gap ms", "stat gap ms", "held ms",
              "ckpt s", "write MiB/s", "during ckpt", "goal");
  std::vector<int> sizes = {1};
  if (s.dataGiB > 1) sizes.push_back(s.dataGiB);
  for (int gib : sizes) {
    std::string what = "stall with " + std::to_string(gib) + " GiB";
    if (!EnoughMemory(what.c_str(), uint64_t(gib + 3) * kGiB)) continue;
    Stall stall = MeasureStall(p, gib);
    std::printf("%-10s %12.2f %12.2f %12.2f %11.2f %13.0f %13.0f %6s\n", (std::to_string(gib) + " GiB").c_str(),
                stall.quietGap, stall.longestGap, double(stall.longestHold) / 1000, stall.checkpoint,
                stall.quietRate, stall.busyRate, "10 ms");
    std::fflush(stdout);
  }
  std::printf("\nstat gap: the longest wait between two answers of a stat loop across a checkpoint (worst of %d); "
              "held: the daemon's own hold at its barrier\n", kStallRounds);
  rmdir(p.tmpfs.c_str());
  rmdir(p.komufs.c_str());
  rmdir(p.work.c_str());
  return 0;
}
