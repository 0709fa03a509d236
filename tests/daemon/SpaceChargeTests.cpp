// What a volume charges through a real mount: df and df -i against what was
// made (objects with their allowances, data, attributes), a flood of empty
// objects stopped by the data limit, and a removed file that is still open
// keeping its data. Needs root and /dev/fuse (skipped otherwise, see
// MountFixture.h).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "MountFixture.h"
#include "volume/HostFacing.h"  // OBJECT_ALLOWANCE_BYTES

namespace {

using komutest::CommandResult;
using komutest::Quoted;
using komutest::RunCommand;
using komutest::WriteFile;

constexpr int64_t kStatfsBlock = 4096;           // df's unit on a komufs mount
constexpr int64_t kMountsOwnObjects = 5;         // root, ".Indices", three indices
int64_t WholeBlocks(int64_t bytes) { return bytes / kStatfsBlock * kStatfsBlock; }

struct statvfs StatFs(const std::string& path) {
  struct statvfs st {};
  EXPECT_EQ(statvfs(path.c_str(), &st), 0) << strerror(errno);
  return st;
}

// How many names in directory start with prefix.
int CountEntries(const std::string& directory, const std::string& prefix) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) count++;
  }
  closedir(dir);
  return count;
}

class DaemonSpaceFigures : public komutest::MountedVolume {
 protected:
  static constexpr int64_t kLimit = 64 << 20;
  static constexpr int64_t kObjectLimit = 1000;
  std::string MountOptions() const override { return "size=64m,nr_inodes=1000"; }
};

// Every object holds its allowance, every file its data, every attribute its
// name and value: df's used bytes and df -i's used inodes are their sums.
TEST_F(DaemonSpaceFigures, DfAndDfIShowTheObjectsDataAndAttributesMade) {
  struct statvfs st = StatFs(mountPoint);
  EXPECT_EQ(static_cast<int64_t>(st.f_blocks) * kStatfsBlock, kLimit);
  EXPECT_EQ(static_cast<int64_t>(st.f_bfree) * kStatfsBlock,
            WholeBlocks(kLimit - kMountsOwnObjects * OBJECT_ALLOWANCE_BYTES));
  EXPECT_EQ(static_cast<int64_t>(st.f_files), kObjectLimit);
  EXPECT_EQ(static_cast<int64_t>(st.f_ffree), kObjectLimit - kMountsOwnObjects);

  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0) << strerror(errno);
  int64_t data = 0;
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; i++) {
    const size_t size = static_cast<size_t>(i) * 8192;  // whole blocks, the first file empty
    ASSERT_TRUE(WriteFile(At("d/f" + std::to_string(i)), std::string(size, static_cast<char>('a' + i))));
    data += static_cast<int64_t>(size);
  }
  ASSERT_EQ(symlink("/far/away", At("d/link").c_str()), 0) << strerror(errno);
  ASSERT_EQ(link(At("d/f3").c_str(), At("also-f3").c_str()), 0) << strerror(errno);
  ASSERT_EQ(mkfifo(At("d/fifo").c_str(), 0644), 0) << strerror(errno);
  const std::string value(300, 'v');
  ASSERT_EQ(setxattr(At("d/f1").c_str(), "user.note", value.data(), value.size(), 0), 0) << strerror(errno);
  const int64_t attributes = static_cast<int64_t>(strlen("note") + value.size());
  const int64_t objects = kMountsOwnObjects + 1 + kFiles + 1 + 1 + 1;  // d, the files, link, hard link, FIFO

  const int64_t charged = objects * OBJECT_ALLOWANCE_BYTES + data + attributes;
  st = StatFs(mountPoint);
  EXPECT_EQ(static_cast<int64_t>(st.f_bfree) * kStatfsBlock, WholeBlocks(kLimit - charged))
      << "charged " << charged << " bytes";
  EXPECT_EQ(static_cast<int64_t>(st.f_ffree), kObjectLimit - objects);

  // df reads the same figures: used bytes and inodes, as the kernel hands them on.
  CommandResult df = RunCommand("df -B1 --output=size,used,itotal,iused " + Quoted(mountPoint) + " | tail -n 1", 20);
  ASSERT_EQ(df.status, 0) << df.output;
  long long size = 0, used = 0, inodes = 0, inodesUsed = 0;
  ASSERT_EQ(sscanf(df.output.c_str(), "%lld %lld %lld %lld", &size, &used, &inodes, &inodesUsed), 4) << df.output;
  EXPECT_EQ(size, kLimit);
  EXPECT_EQ(used, kLimit - WholeBlocks(kLimit - charged));
  EXPECT_EQ(inodes, kObjectLimit);
  EXPECT_EQ(inodesUsed, objects);

  // Taking the attribute and a file away gives their shares back.
  ASSERT_EQ(removexattr(At("d/f1").c_str(), "user.note"), 0) << strerror(errno);
  ASSERT_EQ(truncate(At("d/f11").c_str(), 0), 0) << strerror(errno);
  st = StatFs(mountPoint);
  EXPECT_EQ(static_cast<int64_t>(st.f_bfree) * kStatfsBlock,
            WholeBlocks(kLimit - (charged - attributes - 11 * 8192)));
  EXPECT_EQ(BugLines(), "");
}

// Without an object limit, the allowances alone fill a small volume: a flood
// of empty files ends in ENOSPC at the count the data limit holds, every
// other kind of object is refused there too, nothing made is lost, and a
// removal makes room again.
class DaemonAllowanceFlood : public komutest::MountedVolume {
 protected:
  static constexpr int64_t kLimit = 1 << 20;
  std::string MountOptions() const override { return "size=1m,nr_inodes=0"; }
};

TEST_F(DaemonAllowanceFlood, EmptyFilesFillTheVolumeByTheirAllowances) {
  EXPECT_EQ(StatFs(mountPoint).f_files, 0u) << "no object limit, as tmpfs shows nr_inodes=0";
  const int64_t fits = (kLimit - kMountsOwnObjects * OBJECT_ALLOWANCE_BYTES) / OBJECT_ALLOWANCE_BYTES;
  int made = 0;
  int lastErrno = 0;
  for (; made <= fits + 10; made++) {
    int fd = open(At("e" + std::to_string(made)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) {
      lastErrno = errno;
      break;
    }
    close(fd);
  }
  EXPECT_EQ(made, fits);
  EXPECT_EQ(lastErrno, ENOSPC) << strerror(lastErrno);
  EXPECT_EQ(StatFs(mountPoint).f_bfree, 0u);

  // The errno of each kind of object made on the full volume (0: it was made).
  auto errnoOf = [](int result) { return result == 0 ? 0 : errno; };
  struct Refused {
    const char* what;
    int error;
  } refused[] = {
      {"mkdir", errnoOf(mkdir(At("dir").c_str(), 0755))},
      {"symlink", errnoOf(symlink("/x", At("sym").c_str()))},
      {"link", errnoOf(link(At("e0").c_str(), At("hard").c_str()))},
      {"mkfifo", errnoOf(mkfifo(At("fifo").c_str(), 0644))},
      {"setxattr", errnoOf(setxattr(At("e0").c_str(), "user.a", "b", 1, 0))},
  };
  for (const Refused& r : refused) EXPECT_EQ(r.error, ENOSPC) << r.what << ": " << strerror(r.error);
  EXPECT_EQ(CountEntries(mountPoint, "e"), fits) << "every file made is still there";
  for (const char* name : {"dir", "sym", "hard", "fifo"}) EXPECT_EQ(CountEntries(mountPoint, name), 0) << name;

  // The removed file's allowance comes back with its record, at the
  // kernel's forget right after the unlink.
  ASSERT_EQ(unlink(At("e0").c_str()), 0) << strerror(errno);
  EXPECT_TRUE(komutest::WaitFor(komutest::kNewsSeconds, [&] { return mkdir(At("dir").c_str(), 0755) == 0; }));
  EXPECT_EQ(CountEntries(mountPoint, "e"), fits - 1);
  EXPECT_EQ(BugLines(), "");
}

// A file removed while it is open keeps its data for the descriptor, on both
// permission modes (the default one, where the daemon does not see opens,
// and fs_permissions, where it does): written after the removal, read back
// from the daemon, and while another file fills what is left of the volume.
class DaemonRemovedButOpen : public komutest::MountedVolume, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string MountOptions() const override { return GetParam(); }
};

TEST_P(DaemonRemovedButOpen, KeepsItsDataUntilTheLastClose) {
  const std::string before(1 << 20, 'a');
  ASSERT_TRUE(WriteFile(At("f"), before));
  int fd = open(At("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(unlink(At("f").c_str()), 0) << strerror(errno);

  const std::string after(1 << 20, 'b');
  EXPECT_EQ(pwrite(fd, after.data(), after.size(), 1 << 20), static_cast<ssize_t>(after.size())) << strerror(errno);
  // Another file takes all that is left: the removed file's data must not be
  // part of what it finds free.
  int other = open(At("other").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(other, 0) << strerror(errno);
  const std::string piece(256 << 10, 'o');
  off_t at = 0;
  while (at < (16 << 20) && pwrite(other, piece.data(), piece.size(), at) == static_cast<ssize_t>(piece.size()))
    at += static_cast<off_t>(piece.size());
  EXPECT_LT(at, 16 << 20) << "the volume never filled";
  close(other);

  ASSERT_EQ(fsync(fd), 0) << strerror(errno);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);  // the reads go to the daemon
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 2 << 20);
  EXPECT_EQ(st.st_nlink, 0u);
  std::string back(2 << 20, '\0');
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size())) << strerror(errno);
  EXPECT_TRUE(back == before + after) << "the removed file's data changed";
  close(fd);
  EXPECT_EQ(BugLines(), "");
}

INSTANTIATE_TEST_SUITE_P(BothPermissionModes, DaemonRemovedButOpen,
                         ::testing::Values("size=8m", "size=8m,fs_permissions"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(strstr(info.param, "fs_permissions") ? "FsPermissions" : "Kernel");
                         });

}  // namespace

namespace {

// With the mount's own permission rule the daemon sees every open and
// release: a file whose last name goes while nothing has it open gives its
// memory back at the removal, not at the kernel's forget.
class DaemonOwnRuleRemovals : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "size=64m,fs_permissions"; }
};

// An O_PATH descriptor keeps the removed file's inode, so the kernel's
// forget waits for its close; the space is back at the unlink all the same.
TEST_F(DaemonOwnRuleRemovals, AnUnopenedFilesMemoryIsBackAtItsRemoval) {
  const std::string piece(1 << 20, 'w');
  {
    int fd = open(At("first").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (int i = 0; i < 48; i++) ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), off_t{i} << 20), 1 << 20) << i;
    close(fd);
  }
  int path = open(At("first").c_str(), O_PATH);
  ASSERT_GE(path, 0) << strerror(errno);
  ASSERT_EQ(unlink(At("first").c_str()), 0) << strerror(errno);
  int fd = open(At("second").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  for (int i = 0; i < 48; i++)
    ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), off_t{i} << 20), 1 << 20) << i << ": " << strerror(errno);
  close(fd);
  // Where this departs from tmpfs: the removed file's inode, reached again
  // through the O_PATH descriptor, no longer opens (its data is gone).
  const std::string again = "/proc/self/fd/" + std::to_string(path);
  errno = 0;
  EXPECT_EQ(open(again.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  close(path);
  EXPECT_EQ(BugLines(), "");
}

// A removal that leaves the file a name (one of two hard links, either
// one) takes none of its data; a rename over a file's last name frees it as
// an unlink does.
TEST_F(DaemonOwnRuleRemovals, OnlyTheLastNameGivesTheDataBack) {
  const std::string content(256 << 10, 'h');
  struct Case {
    const char* removed;
    const char* left;
  } cases[] = {{"a", "b"}, {"b", "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    ASSERT_TRUE(WriteFile(At("a"), content));
    ASSERT_EQ(link(At("a").c_str(), At("b").c_str()), 0) << strerror(errno);
    ASSERT_EQ(unlink(At(c.removed).c_str()), 0) << strerror(errno);
    int fd = open(At(c.left).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);  // the read goes to the daemon
    std::string back(content.size(), '\0');
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == content) << "the data of a file that still has a name changed";
    close(fd);
    ASSERT_EQ(unlink(At(c.left).c_str()), 0);
  }

  // Renamed over while an O_PATH descriptor keeps the replaced inode: its
  // memory is free at once.
  const std::string big(40 << 20, 'r');
  ASSERT_TRUE(WriteFile(At("old"), big));
  int path = open(At("old").c_str(), O_PATH);
  ASSERT_GE(path, 0) << strerror(errno);
  ASSERT_TRUE(WriteFile(At("new"), "n"));
  ASSERT_EQ(rename(At("new").c_str(), At("old").c_str()), 0) << strerror(errno);
  EXPECT_TRUE(WriteFile(At("after"), big)) << strerror(errno);
  close(path);
  EXPECT_EQ(BugLines(), "");
}

}  // namespace
