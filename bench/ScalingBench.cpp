// The create path, lookups and small files side by side with the same work
// done through tmpfs system calls in the same run, with 1, 4 and 8 threads,
// each thread in a directory of its own or all in one shared directory.
//
// Each line does one workload once on komufs (a volume mounted for the line)
// and once on a fresh tmpfs directory under /dev/shm, and reports:
//   komu_per_s, tmpfs_per_s  operations per second of all threads together
//   ratio                    tmpfs time / komufs time (1 or more: komufs is at least as fast)
//   scaling                  komufs throughput / its one-thread throughput of the same workload
//   tmpfs_scaling            the same for tmpfs
// The time column is komufs's. PoolBytes* lines give the pool bytes one empty
// file and one file of 4 KiB cost. The file counts run from 10,000 to
// 1,000,000; the whole suite takes about a minute:
//   komufs_bench --benchmark_filter='^(Scaling|PoolBytes)'
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filedata/FileOperations.h"
#include "host/Host.h"
#include "tests/support/TestVolume.h"
#include "kernel/Harness.h"
#include "volume/DiskVolume.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSmallFile = 4096;

enum class Work { kCreate, kLookup, kCreateWrite, kOpenRead };
enum class Layout { kOwnDirectories, kSharedDirectory };

const char* WorkName(Work work) {
  switch (work) {
    case Work::kCreate: return "CreateClose";
    case Work::kLookup: return "Lookup";
    case Work::kCreateWrite: return "CreateWrite4KClose";
    case Work::kOpenRead: return "OpenRead4KClose";
  }
  return "?";
}

std::string FileName(int thread, int i) {
  char name[24];
  snprintf(name, sizeof(name), "t%02d-f%07d", thread, i);
  return name;
}

const std::vector<char>& Pattern() {
  static const std::vector<char> bytes = [] {
    std::vector<char> made(kSmallFile);
    for (size_t i = 0; i < made.size(); i++) made[i] = static_cast<char>(i * 131 + 7);
    return made;
  }();
  return bytes;
}

// Runs body(thread) on `threads` threads that start together; answers the
// seconds from the start until the last one finished.
template <typename Body>
double RunThreads(int threads, Body body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      ready++;
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  Clock::time_point start = Clock::now();
  go = true;
  for (std::thread& worker : workers) worker.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- komufs -------------------------------------------------------------------

struct KomuSide {
  komutest::TestVolume host;
  std::vector<vnode_id> directories;  // per thread
  std::atomic<bool> failed{false};

  bool Prepare(int threads, Layout layout) {
    kernel::SetNotificationRecording(false);  // a mounted volume records nothing either
    if (host.Mount("MountDir=/RAM\tMaxVolumeSize=2000000000") != B_OK) return false;
    for (int t = 0; t < threads; t++) {
      if (layout == Layout::kSharedDirectory && t > 0) {
        directories.push_back(directories[0]);
        continue;
      }
      char name[16];
      snprintf(name, sizeof(name), "d%d", t);
      vnode_id dir = 0;
      if (host.Mkdir(host.rootVnid(), name, 0755) != B_OK || host.Lookup(name, &dir) != B_OK) return false;
      directories.push_back(dir);
    }
    return true;
  }
  ~KomuSide() {
    if (host.mounted()) host.Unmount();
    kernel::SetNotificationRecording(true);
  }

  void Create(int t, int i, bool write) {
    komuhost::Volume::OpenFile file;
    if (host.Create(directories[t], FileName(t, i).c_str(), KOMU_O_RDWR | KOMU_O_EXCL, 0644, &file) != B_OK) {
      failed = true;
      return;
    }
    if (write) {
      size_t length = kSmallFile;
      if (host.Write(file, 0, Pattern().data(), &length) != B_OK || length != kSmallFile) failed = true;
    }
    host.Close(&file);
  }
  void Lookup(int t, int i) {
    vnode_id vnid = 0;
    if (host.Walk(directories[t], FileName(t, i).c_str(), &vnid) != B_OK) {
      failed = true;
      return;
    }
    host.Put(vnid);
  }
  void OpenRead(int t, int i) {
    vnode_id vnid = 0;
    if (host.Walk(directories[t], FileName(t, i).c_str(), &vnid) != B_OK) {
      failed = true;
      return;
    }
    komuhost::Volume::OpenFile file;
    char back[kSmallFile];
    size_t length = sizeof(back);
    if (host.Open(vnid, KOMU_O_RDONLY, &file) != B_OK || host.Read(file, 0, back, &length) != B_OK ||
        length != kSmallFile)
      failed = true;
    benchmark::DoNotOptimize(back);
    host.Close(&file);
    host.Put(vnid);
  }
};

// ---- tmpfs --------------------------------------------------------------------

struct TmpfsSide {
  std::string root;
  std::vector<int> directories;  // per thread
  std::vector<std::string> paths;
  std::atomic<bool> failed{false};

  bool Prepare(int threads, Layout layout) {
    char pattern[] = "/dev/shm/komu-scaling-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    root = pattern;
    for (int t = 0; t < threads; t++) {
      if (layout == Layout::kSharedDirectory && t > 0) {
        directories.push_back(directories[0]);
        continue;
      }
      char leaf[16];
      snprintf(leaf, sizeof(leaf), "/d%d", t);
      std::string path = root;
      path.append(leaf);
      if (mkdir(path.c_str(), 0755) != 0) return false;
      paths.push_back(path);
      directories.push_back(open(path.c_str(), O_RDONLY | O_DIRECTORY));
      if (directories.back() < 0) return false;
    }
    return true;
  }
  ~TmpfsSide() {
    if (root.empty()) return;
    for (size_t d = 0; d < paths.size(); d++) {
      int fd = directories[d];
      if (fd < 0) continue;
      // Removed through a listing: the names do not depend on the layout.
      int list = openat(fd, ".", O_RDONLY | O_DIRECTORY);
      if (DIR* dir = fdopendir(list)) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir))
          if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
        closedir(dir);
        for (const std::string& name : names) unlinkat(fd, name.c_str(), 0);
      }
      close(fd);
      rmdir(paths[d].c_str());
    }
    rmdir(root.c_str());
  }

  void Create(int t, int i, bool write) {
    int fd = openat(directories[t], FileName(t, i).c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
    if (fd < 0) {
      failed = true;
      return;
    }
    if (write && ::write(fd, Pattern().data(), kSmallFile) != static_cast<ssize_t>(kSmallFile)) failed = true;
    close(fd);
  }
  void Lookup(int t, int i) {
    struct stat info;
    if (fstatat(directories[t], FileName(t, i).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) failed = true;
  }
  void OpenRead(int t, int i) {
    int fd = openat(directories[t], FileName(t, i).c_str(), O_RDONLY);
    char back[kSmallFile];
    if (fd < 0 || read(fd, back, sizeof(back)) != static_cast<ssize_t>(kSmallFile)) failed = true;
    benchmark::DoNotOptimize(back);
    if (fd >= 0) close(fd);
  }
};

// Creates (with data for the read workloads) what a lookup or read needs,
// untimed, then runs the timed part. Answers the seconds, or a negative number.
template <typename Side>
double RunSide(Side& side, Work work, Layout layout, int threads, int filesPerThread) {
  if (!side.Prepare(threads, layout)) return -1;
  bool needsFiles = work == Work::kLookup || work == Work::kOpenRead;
  if (needsFiles) {
    RunThreads(threads, [&](int t) {
      for (int i = 0; i < filesPerThread; i++) side.Create(t, i, work == Work::kOpenRead);
    });
  }
  double seconds = RunThreads(threads, [&](int t) {
    for (int i = 0; i < filesPerThread; i++) {
      switch (work) {
        case Work::kCreate: side.Create(t, i, false); break;
        case Work::kCreateWrite: side.Create(t, i, true); break;
        case Work::kLookup: side.Lookup(t, i); break;
        case Work::kOpenRead: side.OpenRead(t, i); break;
      }
    }
  });
  return side.failed ? -1 : seconds;
}

// Throughput of the one-thread line of each (workload, files, layout), for the scaling columns.
std::map<std::pair<int, int>, std::pair<double, double>>& SingleThread() {
  static std::map<std::pair<int, int>, std::pair<double, double>> rates;
  return rates;
}

void Scaling(benchmark::State& state, Work work, Layout layout, int threads, int totalFiles) {
  int filesPerThread = totalFiles / threads;
  double komuSeconds = 0, tmpfsSeconds = 0;
  for (auto _ : state) {
    {
      KomuSide komu;
      komuSeconds = RunSide(komu, work, layout, threads, filesPerThread);
    }
    {
      TmpfsSide tmpfs;
      tmpfsSeconds = RunSide(tmpfs, work, layout, threads, filesPerThread);
    }
    if (komuSeconds <= 0 || tmpfsSeconds <= 0) {
      state.SkipWithError("a workload failed (is /dev/shm a tmpfs with room?)");
      return;
    }
    state.SetIterationTime(komuSeconds);
  }
  double operations = static_cast<double>(filesPerThread) * threads;
  double komuRate = operations / komuSeconds, tmpfsRate = operations / tmpfsSeconds;
  state.counters["komu_per_s"] = komuRate;
  state.counters["tmpfs_per_s"] = tmpfsRate;
  state.counters["ratio"] = tmpfsSeconds / komuSeconds;
  auto key = std::make_pair(static_cast<int>(work) * 2 + static_cast<int>(layout), totalFiles);
  if (threads == 1) SingleThread()[key] = {komuRate, tmpfsRate};
  auto single = SingleThread().find(key);
  if (single != SingleThread().end()) {
    state.counters["scaling"] = komuRate / single->second.first;
    state.counters["tmpfs_scaling"] = tmpfsRate / single->second.second;
  }
}

// Pool bytes one more file costs, from the pool's count before and after
// `files` files (empty, or of 4 KiB written in one piece) in one directory.
void PoolBytesPerFile(benchmark::State& state, bool withData) {
  constexpr int kFiles = 10000;
  double perFile = 0;
  for (auto _ : state) {
    KomuSide komu;
    if (!komu.Prepare(1, Layout::kOwnDirectories)) {
      state.SkipWithError("mount failed");
      return;
    }
    auto* volume = static_cast<DiskVolume*>(komu.host.ns());
    size_t before = kernel::PoolBytesInUse(volume->poolHandle);
    for (int i = 0; i < kFiles; i++) komu.Create(0, i, withData);
    size_t after = kernel::PoolBytesInUse(volume->poolHandle);
    if (komu.failed) {
      state.SkipWithError("create failed");
      return;
    }
    perFile = static_cast<double>(after - before) / kFiles;
  }
  state.counters["bytes_per_file"] = perFile;
}

void Register() {
  struct Line { Work work; Layout layout; int files; std::vector<int> threads; };
  const Line lines[] = {
      {Work::kCreate, Layout::kOwnDirectories, 10000, {1, 4, 8}},
      {Work::kCreate, Layout::kOwnDirectories, 120000, {1, 4, 8}},
      {Work::kCreate, Layout::kOwnDirectories, 1000000, {1}},
      {Work::kCreate, Layout::kSharedDirectory, 120000, {1, 4, 8}},
      {Work::kLookup, Layout::kOwnDirectories, 120000, {1, 4, 8}},
      {Work::kLookup, Layout::kOwnDirectories, 1000000, {1}},
      {Work::kLookup, Layout::kSharedDirectory, 120000, {1, 4, 8}},
      {Work::kCreateWrite, Layout::kOwnDirectories, 120000, {1, 4, 8}},
      {Work::kOpenRead, Layout::kOwnDirectories, 120000, {1, 4, 8}},
  };
  for (const Line& line : lines) {
    for (int threads : line.threads) {
      char name[96];
      snprintf(name, sizeof(name), "Scaling/%s/%s/files:%d/threads:%d", WorkName(line.work),
               line.layout == Layout::kOwnDirectories ? "own_dirs" : "shared_dir", line.files, threads);
      Line copy = line;
      benchmark::RegisterBenchmark(name, [copy, threads](benchmark::State& state) {
        Scaling(state, copy.work, copy.layout, threads, copy.files);
      })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("PoolBytes/empty_file", [](benchmark::State& s) { PoolBytesPerFile(s, false); })
      ->Iterations(1);
  benchmark::RegisterBenchmark("PoolBytes/file_4KiB", [](benchmark::State& s) { PoolBytesPerFile(s, true); })
      ->Iterations(1);
}

const bool registered = (Register(), true);

}  // namespace
