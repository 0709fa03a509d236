// Files, directories and links through a real mount, driven by system calls.
// Needs root and /dev/fuse (skipped otherwise, see MountFixture.h).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "MountFixture.h"

namespace {

using komutest::kNewsSeconds;
using komutest::ReadFile;
using komutest::WaitFor;
using komutest::WriteFile;

class DaemonFiles : public komutest::MountedVolume {};

// What getdents64 writes, one record after another.
struct LinuxDirent64 {
  uint64_t ino;
  int64_t offset;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

TEST_F(DaemonFiles, WriteReadTruncateAndAppend) {
  std::string path = At("f");
  ASSERT_TRUE(WriteFile(path, "hello, world"));
  std::string content;
  ASSERT_TRUE(ReadFile(path, &content));
  EXPECT_EQ(content, "hello, world");

  ASSERT_EQ(truncate(path.c_str(), 5), 0) << strerror(errno);
  ASSERT_TRUE(ReadFile(path, &content));
  EXPECT_EQ(content, "hello");
  ASSERT_EQ(truncate(path.c_str(), 8), 0) << strerror(errno);  // grows with zero bytes
  ASSERT_TRUE(ReadFile(path, &content));
  EXPECT_EQ(content, std::string("hello\0\0\0", 8));

  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(pwrite(fd, "!", 1, 0), 1);  // O_APPEND ignores the position
  ASSERT_EQ(write(fd, "?", 1), 1);
  close(fd);
  ASSERT_TRUE(ReadFile(path, &content));
  EXPECT_EQ(content, std::string("hello\0\0\0!?", 10));

  fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Dates go both ways at microsecond precision, before 1970 and after 2038
// too; UTIME_OMIT keeps a date and UTIME_NOW takes the current time.
TEST_F(DaemonFiles, DatesModesAndOwnersArriveAsSet) {
  std::string path = At("dated");
  ASSERT_TRUE(WriteFile(path, "d"));
  struct Case {
    int64_t seconds;
    long nanoseconds;
  };
  for (Case c : {Case{1234567890, 123456000}, Case{-86400 * 365, 999999000}, Case{4102444800, 1000}}) {
    SCOPED_TRACE(c.seconds);
    struct timespec times[2] = {{static_cast<time_t>(c.seconds), c.nanoseconds},
                                {static_cast<time_t>(c.seconds + 7), c.nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, c.seconds);
    EXPECT_EQ(st.st_atim.tv_nsec, c.nanoseconds);
    EXPECT_EQ(st.st_mtim.tv_sec, c.seconds + 7);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nanoseconds);
  }
  struct timespec keepAtime[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  time_t before = time(nullptr);
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), keepAtime, 0), 0) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 4102444800);
  EXPECT_GE(st.st_mtim.tv_sec, before);
  EXPECT_LE(st.st_mtim.tv_sec, time(nullptr) + 1);

  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0) << strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), 04751), 0) << strerror(errno);  // after chown, which clears set-user-id
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

TEST_F(DaemonFiles, ExclusiveCreateRefusesAnExistingName) {
  int fd = open(At("x").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
  errno = 0;
  EXPECT_EQ(open(At("x").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640), -1);
  EXPECT_EQ(errno, EEXIST);
  struct stat st {};
  ASSERT_EQ(stat(At("x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(DaemonFiles, SparseWritesReadAsZerosBetween) {
  int fd = open(At("sparse").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "end", 3, 3 << 20), 3);
  ASSERT_EQ(pwrite(fd, "mid", 3, 100000), 3);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, (3 << 20) + 3);
  std::string content;
  close(fd);
  ASSERT_TRUE(ReadFile(At("sparse"), &content));
  ASSERT_EQ(content.size(), static_cast<size_t>((3 << 20) + 3));
  EXPECT_EQ(content.substr(100000, 3), "mid");
  EXPECT_EQ(content.substr(3 << 20), "end");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\0'), static_cast<long>(content.size() - 6));
}

TEST_F(DaemonFiles, LargeWritesAndReadsArriveWhole) {
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  int fd = open(At("big").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  for (size_t at = 0; at < data.size(); at += 1 << 20) ASSERT_EQ(write(fd, data.data() + at, 1 << 20), 1 << 20);
  close(fd);
  std::string back;
  ASSERT_TRUE(ReadFile(At("big"), &back));
  EXPECT_TRUE(back == data);
}

TEST_F(DaemonFiles, DirectoriesListEveryEntryAcrossSmallBuffersAndSeeks) {
  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
  std::set<std::string> made;
  for (int i = 0; i < 500; ++i) {
    std::string name = "entry-with-a-longish-name-" + std::to_string(i);
    ASSERT_TRUE(WriteFile(At("d/" + name), ""));
    made.insert(name);
  }
  // getdents64 with a buffer that fills in the middle of every piece.
  int fd = open(At("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::multiset<std::string> seen;
  char buffer[200];
  long n;
  while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
    for (long at = 0; at < n;) {
      auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      seen.insert(entry->name);
      at += entry->reclen;
    }
  }
  EXPECT_EQ(n, 0) << strerror(errno);
  close(fd);
  for (const std::string& name : made) EXPECT_EQ(seen.count(name), 1u) << name;
  EXPECT_EQ(seen.count("."), 1u);
  EXPECT_EQ(seen.count(".."), 1u);
  EXPECT_EQ(seen.size(), made.size() + 2);

  // telldir/seekdir come back to the same entry; rewinddir starts over.
  DIR* dir = opendir(At("d").c_str());
  ASSERT_NE(dir, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_NE(readdir(dir), nullptr);
  long mark = telldir(dir);
  std::string atMark = readdir(dir)->d_name;
  for (int i = 0; i < 150; ++i) ASSERT_NE(readdir(dir), nullptr);
  seekdir(dir, mark);
  EXPECT_EQ(readdir(dir)->d_name, atMark);
  rewinddir(dir);
  size_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  EXPECT_EQ(count, made.size() + 2);
  closedir(dir);

  errno = 0;
  EXPECT_EQ(rmdir(At("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
}

TEST_F(DaemonFiles, SymbolicLinksAndQeltLinks) {
  ASSERT_TRUE(WriteFile(At("target"), "content"));
  ASSERT_EQ(symlink("target", At("sym").c_str()), 0) << strerror(errno);
  char text[4096];
  ssize_t n = readlink(At("sym").c_str(), text, sizeof text);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(text, 6), "target");
  std::string content;
  ASSERT_TRUE(ReadFile(At("sym"), &content));
  EXPECT_EQ(content, "content");

  // ln makes a QELT link, which Linux sees as a hard link: the target's own node.
  ASSERT_EQ(link(At("target").c_str(), At("qelt").c_str()), 0) << strerror(errno);
  struct stat st {}, target {};
  ASSERT_EQ(lstat(At("qelt").c_str(), &st), 0);
  ASSERT_EQ(stat(At("target").c_str(), &target), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_ino, target.st_ino);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(target.st_nlink, 2u);
  ASSERT_TRUE(ReadFile(At("qelt"), &content));
  EXPECT_EQ(content, "content");

  // The link follows its target through a rename.
  ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
  ASSERT_EQ(rename(At("target").c_str(), At("sub/moved").c_str()), 0) << strerror(errno);
  ASSERT_EQ(lstat(At("qelt").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, target.st_ino);
  ASSERT_TRUE(ReadFile(At("qelt"), &content));
  EXPECT_EQ(content, "content");
}

// When the target of a QELT link loses its main name, the link takes its
// place (the volume merges the link into its target): the name goes on
// showing the same node, whose link count the kernel lowered at the unlink.
TEST_F(DaemonFiles, AQeltLinkMergedIntoItsTargetShowsAsTheFile) {
  ASSERT_TRUE(WriteFile(At("a"), "A"));
  ASSERT_EQ(link(At("a").c_str(), At("b").c_str()), 0) << strerror(errno);
  struct stat before {}, st {};
  ASSERT_EQ(lstat(At("b").c_str(), &before), 0);
  ASSERT_TRUE(S_ISREG(before.st_mode));
  ASSERT_EQ(unlink(At("a").c_str()), 0) << strerror(errno);
  ASSERT_EQ(lstat(At("b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_nlink, 1u);
  std::string content;
  ASSERT_TRUE(ReadFile(At("b"), &content));
  EXPECT_EQ(content, "A");
}

TEST_F(DaemonFiles, RenameReplacesFilesAndEmptyDirectories) {
  ASSERT_TRUE(WriteFile(At("a"), "A"));
  ASSERT_TRUE(WriteFile(At("b"), "B"));
  ASSERT_EQ(rename(At("a").c_str(), At("b").c_str()), 0) << strerror(errno);
  std::string content;
  ASSERT_TRUE(ReadFile(At("b"), &content));
  EXPECT_EQ(content, "A");
  EXPECT_NE(access(At("a").c_str(), F_OK), 0);

  ASSERT_EQ(mkdir(At("d1").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(At("d1/inside"), "i"));
  ASSERT_EQ(mkdir(At("d2").c_str(), 0755), 0);
  ASSERT_EQ(rename(At("d1").c_str(), At("d2").c_str()), 0) << strerror(errno);
  ASSERT_TRUE(ReadFile(At("d2/inside"), &content));
  EXPECT_EQ(content, "i");

  ASSERT_EQ(mkdir(At("d3").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(At("d3/x"), ""));
  errno = 0;
  EXPECT_EQ(rename(At("d2").c_str(), At("d3").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);

  struct Case {
    unsigned flags;
    const char* to;
    int error;
  };
  for (Case c : {Case{RENAME_NOREPLACE, "d3/x", EEXIST}, Case{RENAME_EXCHANGE, "d3/missing", ENOENT}}) {
    SCOPED_TRACE(c.flags);
    errno = 0;
    EXPECT_EQ(renameat2(AT_FDCWD, At("b").c_str(), AT_FDCWD, At(c.to).c_str(), c.flags), -1);
    EXPECT_EQ(errno, c.error);
    ASSERT_TRUE(ReadFile(At("b"), &content));
    EXPECT_EQ(content, "A");
  }
  EXPECT_EQ(renameat2(AT_FDCWD, At("b").c_str(), AT_FDCWD, At("c").c_str(), RENAME_NOREPLACE), 0);
}

TEST_F(DaemonFiles, AnUnlinkedOpenFileLivesUntilClosed) {
  ASSERT_TRUE(WriteFile(At("doomed"), "still here"));
  int fd = open(At("doomed").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(At("doomed").c_str()), 0) << strerror(errno);
  EXPECT_NE(access(At("doomed").c_str(), F_OK), 0);
  char buffer[32] = {};
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 10);
  EXPECT_STREQ(buffer, "still here");
  EXPECT_EQ(pwrite(fd, "!", 1, 10), 1);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(close(fd), 0);
  ASSERT_TRUE(WriteFile(At("doomed"), "new"));  // the name is free again
}

// With fs_permissions the daemon opens files itself and keeps a handle per
// open (on the default mount each read opens and closes the file).
class DaemonFileHandles : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "fs_permissions,size=64m"; }
};

// The access date that reads set when their file is next closed shows at
// once, also when the handle that closes first read nothing itself (the
// volume sets the date then without telling anybody).
TEST_F(DaemonFileHandles, TheAccessDateOfReadsShowsAfterTheNextClose) {
  std::string path = At("read-me");
  ASSERT_TRUE(WriteFile(path, "contents"));
  struct timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << strerror(errno);
  int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // Out of the page cache, so that the read reaches the volume.
  ASSERT_EQ(posix_fadvise(reader, 0, 0, POSIX_FADV_DONTNEED), 0);
  char buffer[8];
  ASSERT_EQ(read(reader, buffer, sizeof buffer), 8);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);  // the kernel now holds the date before the close
  ASSERT_EQ(st.st_atim.tv_sec, 946684800);
  int other = open(path.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(close(other), 0);
  // The release travels after close returns.
  EXPECT_TRUE(WaitFor(kNewsSeconds, [&] { return stat(path.c_str(), &st) == 0 && st.st_atim.tv_sec != 946684800; }));
  EXPECT_GT(st.st_atim.tv_sec, 946684800) << "the access date of the read never showed";
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
  ASSERT_EQ(close(reader), 0);
}

}  // namespace
