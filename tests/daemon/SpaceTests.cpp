// A volume's space through a real mount: sparse files (holes hold nothing,
// read as zero, show in du and in SEEK_HOLE/SEEK_DATA), files past 4 GiB,
// fallocate's modes within the limit, and the figures df shows. Needs root
// and /dev/fuse (skipped otherwise, see MountFixture.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MountFixture.h"

namespace {

using komutest::CommandResult;
using komutest::Quoted;
using komutest::RunCommand;

constexpr off_t kMiB = off_t(1) << 20;
constexpr off_t kGiB = off_t(1) << 30;

// An open file that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

bool PwriteAll(int fd, const std::string& data, off_t at) {
  return pwrite(fd, data.data(), data.size(), at) == static_cast<ssize_t>(data.size());
}

std::string Pread(int fd, size_t count, off_t at) {
  std::string buffer(count, '\xEE');
  ssize_t got = pread(fd, buffer.data(), count, at);
  buffer.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return buffer;
}

class DaemonSpace : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "size=1g"; }
  // Bytes df counts as free.
  uint64_t FreeBytes() {
    struct statvfs st {};
    EXPECT_EQ(statvfs(mountPoint.c_str(), &st), 0);
    return static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  }
  uint64_t TotalBytes() {
    struct statvfs st {};
    EXPECT_EQ(statvfs(mountPoint.c_str(), &st), 0);
    return static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  }
  // What du reports for path, in bytes.
  uint64_t DuBytes(const std::string& path) {
    CommandResult du = RunCommand("du -B1 " + Quoted(path), 20);
    EXPECT_EQ(du.status, 0) << du.output;
    return std::stoull(du.output);
  }
};

TEST_F(DaemonSpace, AWriteAtThreeGiBOnAOneGiBVolumeHoldsOnlyItsBlock) {
  Fd fd(open(At("sparse").c_str(), O_CREAT | O_RDWR, 0644));
  ASSERT_GE(fd.get(), 0) << strerror(errno);
  const uint64_t freeBefore = FreeBytes();
  const std::string block(4096, 'b');
  ASSERT_TRUE(PwriteAll(fd.get(), block, 3 * kGiB)) << strerror(errno);
  struct stat st = StatOf(At("sparse"));
  EXPECT_EQ(st.st_size, 3 * kGiB + 4096);
  EXPECT_EQ(st.st_blocks * 512, 4096) << "only the block is held";
  EXPECT_EQ(DuBytes(At("sparse")), 4096u);
  EXPECT_EQ(FreeBytes(), freeBefore - 4096);

  // The hole reads as zero; the block as written.
  EXPECT_EQ(Pread(fd.get(), 8192, kGiB), std::string(8192, '\0'));
  EXPECT_EQ(Pread(fd.get(), 4098, 3 * kGiB - 2), std::string(2, '\0') + block);

  // SEEK_DATA and SEEK_HOLE find the block and the holes around it.
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_DATA), 3 * kGiB);
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_HOLE), 0);
  EXPECT_EQ(lseek(fd.get(), 3 * kGiB, SEEK_HOLE), 3 * kGiB + 4096);
  errno = 0;
  EXPECT_EQ(lseek(fd.get(), 3 * kGiB + 4096, SEEK_DATA), -1);
  EXPECT_EQ(errno, ENXIO);

  // Past 4 GiB as well, on a volume a quarter that size.
  ASSERT_TRUE(PwriteAll(fd.get(), "tail", 5 * kGiB)) << strerror(errno);
  EXPECT_EQ(StatOf(At("sparse")).st_size, 5 * kGiB + 4);
  EXPECT_EQ(Pread(fd.get(), 10, 5 * kGiB), "tail");
  EXPECT_EQ(lseek(fd.get(), 3 * kGiB + 4096, SEEK_DATA), 5 * kGiB);

  // Growing by truncation takes nothing either.
  const uint64_t free = FreeBytes();
  Fd grown(open(At("grown").c_str(), O_CREAT | O_RDWR, 0644));
  ASSERT_EQ(ftruncate(grown.get(), 500 * kMiB), 0) << strerror(errno);
  EXPECT_EQ(StatOf(At("grown")).st_size, 500 * kMiB);
  EXPECT_EQ(FreeBytes(), free);
  EXPECT_EQ(BugLines(), "");
}

TEST_F(DaemonSpace, FallocateReservesWithinTheLimitAndPunchAndZeroChangeTheContents) {
  Fd fd(open(At("f").c_str(), O_CREAT | O_RDWR, 0644));
  ASSERT_GE(fd.get(), 0) << strerror(errno);
  const std::string data(256 << 10, 'x');
  ASSERT_TRUE(PwriteAll(fd.get(), data, 0));
  const uint64_t free = FreeBytes();

  // Beyond the free space: ENOSPC at once, nothing written, nothing taken.
  EXPECT_EQ(posix_fallocate(fd.get(), 0, 1024 * kGiB), ENOSPC);
  EXPECT_EQ(StatOf(At("f")).st_size, static_cast<off_t>(data.size()));
  EXPECT_EQ(FreeBytes(), free);
  EXPECT_EQ(Pread(fd.get(), data.size() + 10, 0), data);

  // Mode 0 reserves and grows the size; KEEP_SIZE reserves past the end.
  ASSERT_EQ(fallocate(fd.get(), 0, 0, kMiB), 0) << strerror(errno);
  EXPECT_EQ(StatOf(At("f")).st_size, kMiB);
  EXPECT_EQ(FreeBytes(), free - (kMiB - data.size()));
  ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, kMiB, kMiB), 0) << strerror(errno);
  EXPECT_EQ(StatOf(At("f")).st_size, kMiB);
  EXPECT_EQ(StatOf(At("f")).st_blocks * 512, 2 * kMiB);
  EXPECT_EQ(FreeBytes(), free - (2 * kMiB - data.size()));

  // Punching frees the range; it reads as zero and shows as a hole.
  ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 64 << 10, 128 << 10), 0)
      << strerror(errno);
  EXPECT_EQ(FreeBytes(), free - (2 * kMiB - data.size()) + (128 << 10));
  EXPECT_EQ(Pread(fd.get(), 4, (64 << 10) - 2), std::string("xx") + std::string(2, '\0'));
  EXPECT_EQ(Pread(fd.get(), 4, (192 << 10) - 2), std::string(2, '\0') + "xx");
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_HOLE), 64 << 10);
  EXPECT_EQ(lseek(fd.get(), 64 << 10, SEEK_DATA), 192 << 10);

  // Zeroing clears data (and fills the hole it covers).
  ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_ZERO_RANGE, 32 << 10, 64 << 10), 0) << strerror(errno);
  EXPECT_EQ(Pread(fd.get(), 4, (32 << 10) - 2), std::string("xx") + std::string(2, '\0'));
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_HOLE), 96 << 10);

  // Other modes are not offered.
  errno = 0;
  EXPECT_EQ(fallocate(fd.get(), FALLOC_FL_COLLAPSE_RANGE, 0, 64 << 10), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(StatOf(At("f")).st_size, kMiB);
  EXPECT_EQ(BugLines(), "");
}

TEST_F(DaemonSpace, DfShowsTheLimitAndTheHeldBytes) {
  EXPECT_EQ(TotalBytes(), static_cast<uint64_t>(kGiB));
  const uint64_t free = FreeBytes();
  Fd fd(open(At("a").c_str(), O_CREAT | O_RDWR, 0644));
  ASSERT_GE(fd.get(), 0);
  const std::string piece(kMiB, 'p');
  for (int i = 0; i < 3; i++) ASSERT_TRUE(PwriteAll(fd.get(), piece, i * kMiB));
  ASSERT_TRUE(PwriteAll(fd.get(), piece, 100 * kMiB));  // after a hole of 97 MiB
  EXPECT_EQ(FreeBytes(), free - 4 * kMiB);
  CommandResult df = RunCommand("df -B1 --output=size,used " + Quoted(mountPoint) + " | tail -n 1", 20);
  ASSERT_EQ(df.status, 0) << df.output;
  uint64_t size = 0;
  uint64_t used = 0;
  ASSERT_EQ(sscanf(df.output.c_str(), "%lu %lu", &size, &used), 2) << df.output;
  EXPECT_EQ(size, static_cast<uint64_t>(kGiB));
  EXPECT_EQ(used, static_cast<uint64_t>(kGiB) - free + 4 * kMiB) << "the hole counts nothing";
}

// A dense file past 4 GiB: 6 GiB of memory for a moment, so only where the
// machine has plenty to spare.
class DaemonLargeVolume : public DaemonSpace {
 protected:
  std::string MountOptions() const override { return "size=8g"; }
  static uint64_t AvailableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
      if (key == "MemAvailable:") return kib << 10;
    }
    return 0;
  }
};

TEST_F(DaemonLargeVolume, ASixGiBFileIsWrittenAndReadBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "too heavy beside the other tests under a sanitizer; runs in the plain build";
#endif
  constexpr uint64_t kFile = 6ull << 30;
  if (AvailableMemory() < 3 * kFile) {
    GTEST_SKIP() << "needs 18 GiB of available memory for a 6 GiB file, the machine has "
                 << (AvailableMemory() >> 20) << " MiB";
  }
  EXPECT_EQ(TotalBytes(), 8ull << 30);
  Fd fd(open(At("big").c_str(), O_CREAT | O_RDWR, 0644));
  ASSERT_GE(fd.get(), 0);
  const uint64_t freeBefore = FreeBytes();
  std::string chunk(8 * kMiB, '\0');
  for (uint64_t at = 0; at < kFile; at += chunk.size()) {
    memcpy(chunk.data(), &at, sizeof at);  // every chunk differs
    ASSERT_TRUE(PwriteAll(fd.get(), chunk, static_cast<off_t>(at))) << at << ": " << strerror(errno);
  }
  EXPECT_EQ(StatOf(At("big")).st_size, static_cast<off_t>(kFile));
  EXPECT_EQ(StatOf(At("big")).st_blocks * 512, static_cast<off_t>(kFile));
  for (uint64_t at : {uint64_t{0}, uint64_t{(4ull << 30) + 8 * kMiB}, uint64_t{kFile - 8 * kMiB}}) {
    uint64_t seen = 0;
    ASSERT_EQ(pread(fd.get(), &seen, sizeof seen, static_cast<off_t>(at)), static_cast<ssize_t>(sizeof seen));
    EXPECT_EQ(seen, at);
  }
  EXPECT_EQ(FreeBytes(), freeBefore - kFile);
}

}  // namespace

namespace {

class DaemonSmallSpace : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "size=64m"; }
  uint64_t FreeBytesNow() {
    struct statvfs st {};
    return statvfs(mountPoint.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bfree) * st.f_frsize : 0;
  }
};

// The kernel's forget of a removed file, which gives its memory back,
// travels after the unlink's answer; a write right after the removal still
// gets the whole space.
TEST_F(DaemonSmallSpace, AWriteRightAfterRemovingABigFileGetsTheWholeSpace) {
  const std::string piece(kMiB, 'w');
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    const std::string first = At("first" + std::to_string(round));
    const std::string second = At("second" + std::to_string(round));
    {
      Fd fd(open(first.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
      ASSERT_GE(fd.get(), 0);
      for (int i = 0; i < 48; i++) ASSERT_TRUE(PwriteAll(fd.get(), piece, i * kMiB)) << i;
    }
    ASSERT_EQ(unlink(first.c_str()), 0);
    Fd fd(open(second.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
    ASSERT_GE(fd.get(), 0);
    for (int i = 0; i < 48; i++) ASSERT_TRUE(PwriteAll(fd.get(), piece, i * kMiB)) << i << ": " << strerror(errno);
    ASSERT_EQ(unlink(second.c_str()), 0);
  }
  EXPECT_EQ(BugLines(), "");
}

// Also when the forget comes late: an O_PATH descriptor keeps the removed
// file's inode (not its data: nothing can reach that any more) until it
// closes, soon or 700 ms after the removal (longer than a write waits when
// no removed file is awaiting its forget, and far enough inside the longest
// wait for a slow machine's forget and free to follow).
TEST_F(DaemonSmallSpace, AWriteWaitsForALateForgetOfARemovedFile) {
  const std::string piece(kMiB, 'w');
  for (int delayMs : {50, 700}) {
    SCOPED_TRACE(delayMs);
    {
      Fd fd(open(At("first").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
      ASSERT_GE(fd.get(), 0);
      for (int i = 0; i < 48; i++) ASSERT_TRUE(PwriteAll(fd.get(), piece, i * kMiB)) << i;
    }
    int path = open(At("first").c_str(), O_PATH);
    ASSERT_GE(path, 0) << strerror(errno);
    ASSERT_EQ(unlink(At("first").c_str()), 0);
    std::thread closer([path, delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      close(path);
    });
    bool whole = false;
    {
      Fd fd(open(At("second").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
      whole = fd.get() >= 0;
      for (int i = 0; whole && i < 48; i++) whole = PwriteAll(fd.get(), piece, i * kMiB);
    }
    closer.join();
    EXPECT_TRUE(whole) << strerror(errno);
    ASSERT_EQ(unlink(At("second").c_str()), 0);
    // The next round starts on an empty volume.
    ASSERT_TRUE(komutest::WaitFor(komutest::kNewsSeconds, [&] { return FreeBytesNow() > 60 * kMiB; }));
  }
}

}  // namespace

namespace {

// copy_file_range copies inside the volume in one request, and leaves the
// source's holes holes.
TEST_F(DaemonSpace, CopyFileRangeCopiesDataAndKeepsHoles) {
  Fd source(open(At("source").c_str(), O_CREAT | O_RDWR, 0644));
  ASSERT_GE(source.get(), 0);
  std::string head(100 << 10, '\0');
  for (size_t i = 0; i < head.size(); i++) head[i] = static_cast<char>('a' + i % 23);
  const std::string middle(100 << 10, 'm');
  ASSERT_TRUE(PwriteAll(source.get(), head, 0));
  ASSERT_TRUE(PwriteAll(source.get(), middle, 10 * kMiB));
  ASSERT_EQ(ftruncate(source.get(), 20 * kMiB), 0);
  Fd target(open(At("target").c_str(), O_CREAT | O_RDWR, 0644));
  ASSERT_GE(target.get(), 0);
  loff_t in = 0;
  loff_t out = 0;
  ssize_t copied = copy_file_range(source.get(), &in, target.get(), &out, 20 * kMiB, 0);
  ASSERT_EQ(copied, 20 * kMiB) << strerror(errno);
  EXPECT_EQ(StatOf(At("target")).st_size, 20 * kMiB);
  EXPECT_EQ(Pread(target.get(), head.size(), 0), head);
  EXPECT_EQ(Pread(target.get(), middle.size() + 2, 10 * kMiB - 2), std::string(2, '\0') + middle);
  EXPECT_EQ(Pread(target.get(), 8, 15 * kMiB), std::string(8, '\0'));
  EXPECT_LT(StatOf(At("target")).st_blocks * 512, 1 * kMiB) << "the holes were not copied as data";
  EXPECT_EQ(lseek(target.get(), 1 * kMiB, SEEK_DATA), 10 * kMiB);

  // A hole copied over data reads as zeros there (fsx found it kept the data).
  const std::string old(64 << 10, 'o');
  ASSERT_TRUE(PwriteAll(target.get(), old, 2 * kMiB));
  in = 1 * kMiB;  // a hole of the source
  out = 2 * kMiB - 4096;
  ASSERT_EQ(copy_file_range(source.get(), &in, target.get(), &out, 32 << 10, 0), 32 << 10) << strerror(errno);
  ASSERT_EQ(posix_fadvise(target.get(), 0, 0, POSIX_FADV_DONTNEED), 0);  // the reads go to the volume
  EXPECT_EQ(Pread(target.get(), (32 << 10) - 4096, 2 * kMiB), std::string((32 << 10) - 4096, '\0'));
  EXPECT_EQ(Pread(target.get(), 8, 2 * kMiB + (32 << 10) - 4096), std::string(8, 'o')) << "beyond the range";
  EXPECT_EQ(BugLines(), "");
}

}  // namespace
