// What komufs's space costs against tmpfs, on a komufs mount and a tmpfs
// mount made for the run:
//   - sequential write and read of one large file (4 GiB by default) in
//     pieces of 64 KiB and of 1 MiB, with the ratio komufs time / tmpfs time;
//     before each read the file's cached pages are dropped, so that komufs
//     reads come from the daemon and not from the kernel's page cache;
//   - the memory an empty file holds: the daemon's resident bytes (VmRSS)
//     over 1,000,000 empty files, against what tmpfs's files take in the
//     kernel's slab (Slab of /proc/meminfo, with the caches dropped before
//     and after, so that only what tmpfs must keep is counted), in bytes per
//     file. The slab is the whole machine's: other work running beside the
//     bench shows in that figure.
//
//   komufs_space_bench [--file-mib M] [--files N]
//
// Needs root (mount(2), drop_caches, FUSE); says so and exits 0 without it.
// Only one large file exists at a time (on tmpfs, then on komufs, where the
// kernel's page cache may hold a copy besides the daemon's); the run is
// skipped, saying so, when the machine has less available memory than
// three times the file (the two copies and room for everything else).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "MountBenchSupport.h"

namespace {

using mountbench::Die;
using mountbench::IsMounted;

struct Settings {
  int64_t fileMiB = 4096;
  int files = 1000000;
};

constexpr int kDirectories = 1000;  // the empty files are spread over this many directories
constexpr size_t kPieces[] = {64 << 10, 1 << 20};

double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/meminfo (or of /proc/PID/status) in bytes; -1 when absent.
int64_t KibField(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
    return std::atoll(line.c_str() + key.size() + 1) * 1024;
  }
  return -1;
}

void DropCaches() {
  sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Waits for what an earlier unmount is still freeing, then drops the caches.
void Settle() {
  sleep(2);
  DropCaches();
}

// A komufs daemon in the foreground on mountPoint, unmounted when it goes.
class KomufsMount {
 public:
  KomufsMount(const std::string& mountPoint, const std::string& options) : mountPoint_(mountPoint) {
    pid_ = fork();
    if (pid_ == 0) {
      execl(KOMUFS_DAEMON, KOMUFS_DAEMON, "-f", "-o", options.c_str(), mountPoint.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && !IsMounted(mountPoint, "fuse.komufs"); ++i) usleep(10000);
    if (!IsMounted(mountPoint, "fuse.komufs")) Die("komufs did not mount");
  }
  ~KomufsMount() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (IsMounted(mountPoint_, "fuse.komufs")) std::system(("fusermount3 -u -z " + mountPoint_).c_str());
  }
  KomufsMount(const KomufsMount&) = delete;
  KomufsMount& operator=(const KomufsMount&) = delete;
  pid_t pid() const { return pid_; }

 private:
  std::string mountPoint_;
  pid_t pid_ = -1;
};

uint64_t FreeBytes(const std::string& root) {
  struct statvfs st {};
  if (statvfs(root.c_str(), &st) != 0) Die("statvfs " + root);
  return static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
}

// A removed file's memory comes back when the kernel lets go of it, after it
// has dropped the file's cached pages: the next workload starts once it is
// back (at most 60 s), so that the two do not overlap. Answers the seconds
// it took.
double WaitForFreeBytes(const std::string& root, uint64_t bytes) {
  return Seconds([&] {
    for (int i = 0; i < 60000 && FreeBytes(root) < bytes; ++i) usleep(1000);
  });
}

// Seconds to write, then to read, the file in each piece size, and from its
// removal until its memory was free again (write, read and free with 64 KiB
// pieces, then with 1 MiB pieces).
std::vector<double> Sequential(const std::string& root, const Settings& s) {
  std::vector<double> times;
  const std::string path = root + "/sequential";
  const int64_t bytes = s.fileMiB << 20;
  for (size_t piece : kPieces) {
    const uint64_t freeBefore = FreeBytes(root);
    std::vector<char> data(piece);
    for (size_t i = 0; i < piece; ++i) data[i] = static_cast<char>(i * 131 + 7);
    times.push_back(Seconds([&] {
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) Die("open " + path);
      for (int64_t at = 0; at < bytes; at += static_cast<int64_t>(piece))
        if (write(fd, data.data(), piece) != static_cast<ssize_t>(piece)) Die("sequential write");
      if (close(fd) != 0) Die("close");
    }));
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) Die("open " + path);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // komufs: the reads go to the daemon
    times.push_back(Seconds([&] {
      for (int64_t at = 0; at < bytes; at += static_cast<int64_t>(piece))
        if (read(fd, data.data(), piece) != static_cast<ssize_t>(piece)) Die("sequential read");
    }));
    close(fd);
    if (unlink(path.c_str()) != 0) Die("unlink");
    times.push_back(WaitForFreeBytes(root, freeBefore));
  }
  return times;
}

void MakeEmptyFiles(const std::string& root, int files) {
  for (int d = 0; d < kDirectories; ++d)
    if (mkdir((root + "/d" + std::to_string(d)).c_str(), 0755) != 0) Die("mkdir");
  for (int i = 0; i < files; ++i) {
    std::string name = root + "/d" + std::to_string(i % kDirectories) + "/f" + std::to_string(i);
    int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) Die("create " + name);
    close(fd);
  }
}

// komufs[0]: the default mount; komufs[1]: -o fs_permissions.
void PrintRatios(const std::vector<double>& tmpfs, const std::vector<double> (&komufs)[2], const Settings& s) {
  const char* names[] = {"write 64 KiB pieces", "read 64 KiB pieces", "write 1 MiB pieces", "read 1 MiB pieces"};
  std::printf("\nsequential, a %lld MiB file\n%-22s %9s %7s %9s %7s %7s %9s %7s %7s\n",
              static_cast<long long>(s.fileMiB), "workload", "tmpfs s", "GB/s", "komufs s", "GB/s", "ratio",
              "own s", "GB/s", "ratio");
  const double gigabytes = static_cast<double>(s.fileMiB << 20) / 1e9;
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = i / 2 * 3 + i % 2;  // each piece size: write, read, free
    std::printf("%-22s %9.3f %7.2f %9.3f %7.2f %6.2fx %9.3f %7.2f %6.2fx\n", names[i], tmpfs[at],
                gigabytes / tmpfs[at], komufs[0][at], gigabytes / komufs[0][at], komufs[0][at] / tmpfs[at],
                komufs[1][at], gigabytes / komufs[1][at], komufs[1][at] / tmpfs[at]);
  }
  std::printf("memory free again after rm, ms: tmpfs %.0f and %.0f, komufs %.0f and %.0f, own %.0f and %.0f\n",
              tmpfs[2] * 1e3, tmpfs[5] * 1e3, komufs[0][2] * 1e3, komufs[0][5] * 1e3, komufs[1][2] * 1e3,
              komufs[1][5] * 1e3);
  std::printf("komufs: the default mount (the kernel checks and opens); own: -o fs_permissions (every open and\n"
              "release reaches the daemon, which frees an unopened file's memory at its removal)\n");
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--file-mib") s.fileMiB = std::atoll(argv[i + 1]);
    else if (flag == "--files") s.files = std::atoi(argv[i + 1]);
  }
  if (!mountbench::MayMount()) return 0;
  const int64_t available = KibField("/proc/meminfo", "MemAvailable");
  const int64_t needed = 3 * (s.fileMiB << 20);
  if (available < needed) {
    std::printf("komufs_space_bench: skipped, a %lld MiB file needs %lld MiB of available memory, the machine has "
                "%lld MiB\n",
                static_cast<long long>(s.fileMiB), static_cast<long long>(needed >> 20),
                static_cast<long long>(available >> 20));
    return 0;
  }
  char pattern[] = "/tmp/komufs-space-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  const std::string base = pattern, tmpfs = base + "/tmpfs", komufs = base + "/komufs";
  mkdir(tmpfs.c_str(), 0755);
  mkdir(komufs.c_str(), 0755);
  const std::string size = "size=" + std::to_string(s.fileMiB + 1024) + "m";

  std::printf("Writing and reading a %lld MiB file, then %d empty files, on tmpfs and on komufs...\n",
              static_cast<long long>(s.fileMiB), s.files);
  std::fflush(stdout);
  std::vector<double> onTmpfs, onKomufs[2];
  if (mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, size.c_str()) != 0) Die("mount tmpfs");
  onTmpfs = Sequential(tmpfs, s);
  umount(tmpfs.c_str());
  const std::string komufsOptions[] = {size, size + ",fs_permissions"};
  for (int k = 0; k < 2; ++k) {
    KomufsMount mounted(komufs, komufsOptions[k]);
    onKomufs[k] = Sequential(komufs, s);
  }
  PrintRatios(onTmpfs, onKomufs, s);
  std::fflush(stdout);

  // Empty files. An unmount frees its inodes and names a little later (the
  // kernel frees them after a grace period): each measurement starts after
  // a pause and with the reclaimable caches dropped.
  int64_t rssBefore = 0, rssAfter = 0, komufsSlabBefore = 0, komufsSlabAfter = 0;
  {
    KomufsMount mounted(komufs, "nr_inodes=0");
    const std::string status = "/proc/" + std::to_string(mounted.pid()) + "/status";
    Settle();
    komufsSlabBefore = KibField("/proc/meminfo", "Slab");
    rssBefore = KibField(status, "VmRSS");
    MakeEmptyFiles(komufs, s.files);
    rssAfter = KibField(status, "VmRSS");
    komufsSlabAfter = KibField("/proc/meminfo", "Slab");
  }
  if (mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=1g,nr_inodes=0") != 0) Die("mount tmpfs");
  Settle();
  const int64_t slabBefore = KibField("/proc/meminfo", "Slab");
  MakeEmptyFiles(tmpfs, s.files);
  DropCaches();
  const int64_t slabAfter = KibField("/proc/meminfo", "Slab");
  umount(tmpfs.c_str());
  rmdir(tmpfs.c_str());
  rmdir(komufs.c_str());
  rmdir(base.c_str());

  const double files = s.files;
  std::printf("\nmemory held per empty file (%d files in %d directories)\n", s.files, kDirectories);
  std::printf("  tmpfs, kernel slab growth (caches dropped):  %8.0f bytes per file\n",
              static_cast<double>(slabAfter - slabBefore) / files);
  std::printf("  komufs, daemon resident growth (VmRSS):      %8.0f bytes per file (ratio %.2fx)\n",
              static_cast<double>(rssAfter - rssBefore) / files,
              static_cast<double>(rssAfter - rssBefore) / static_cast<double>(slabAfter - slabBefore));
  std::printf("  komufs, kernel slab growth beside it (FUSE's cached inodes and names, which the kernel may drop): "
              "%8.0f bytes per file\n",
              static_cast<double>(komufsSlabAfter - komufsSlabBefore) / files);
  return 0;
}
