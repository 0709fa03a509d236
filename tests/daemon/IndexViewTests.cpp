// Index entries are shown as symbolic links, each a view that holds its
// object while the kernel knows it. Browsing .Indices must not keep deleted
// files alive: once a file has lost its last name, its space comes back and
// no index lists it any more, whatever the kernel had looked up there.
// Needs root and /dev/fuse (skipped otherwise, see MountFixture.h).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "MountFixture.h"

namespace {

using komutest::CommandResult;
using komutest::Quoted;
using komutest::RunCommand;

constexpr size_t kFileBytes = 4 << 20;
// What the volume's own records may take meanwhile (index trees grow and keep
// their room): far below the file, so a file kept alive cannot hide in it.
constexpr uint64_t kRecordSlack = 256 << 10;

class DaemonIndexViews : public komutest::MountedVolume {
 protected:
  uint64_t FreeBytes() {
    struct statvfs st {};
    if (statvfs(mountPoint.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  }

  // The names in .Indices/<index> that end with the node `ino` (" #XXXXXXXX").
  std::vector<std::string> EntriesOf(const std::string& index, ino_t ino) {
    std::vector<std::string> found;
    DIR* dir = opendir(At(".Indices/" + index).c_str());
    if (dir == nullptr) return found;
    char suffix[32];
    snprintf(suffix, sizeof suffix, " #%08llX", static_cast<unsigned long long>(ino));
    std::string tail = suffix;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
        found.push_back(name);
    }
    closedir(dir);
    return found;
  }

  // Waits (the kernel forgets on its own thread's time) for the free space
  // to come back to at least `bytes`.
  bool FreeComesBackTo(uint64_t bytes) {
    return komutest::WaitFor(komutest::kNewsSeconds, [&] { return FreeBytes() >= bytes; });
  }
};

// The kernel caches the views of every index a listing showed it (ls -l
// looks each one up); the deletion must make it let go of them.
TEST_F(DaemonIndexViews, ADeletedFileGivesItsSpaceBackAfterItsIndexEntriesWereLookedUp) {
  struct Case {
    const char* what;
    const char* browse;  // a shell command run over the mount before the deletion
  } cases[] = {
      {"ls -l of the size index", "ls -l .Indices/size"},
      {"ls -l of the name and last_modified indices", "ls -l .Indices/name .Indices/last_modified"},
      {"a lookup by key without the entry selector", "stat .Indices/name/doomed"},
      {"readlink of each entry", "for f in .Indices/size/*; do readlink \"$f\"; done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t freeBefore = FreeBytes();
    ASSERT_GT(freeBefore, kFileBytes);
    std::string path = At("doomed");
    ASSERT_TRUE(komutest::WriteFile(path, std::string(kFileBytes, 'd')));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_LE(FreeBytes() + kFileBytes, freeBefore);
    ASSERT_EQ(EntriesOf("size", st.st_ino).size(), 1u);

    CommandResult r = RunCommand("cd " + Quoted(mountPoint) + " && " + c.browse + " >/dev/null", 30);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno);

    EXPECT_TRUE(FreeComesBackTo(freeBefore - kRecordSlack))
        << "free " << FreeBytes() << " of " << freeBefore << " before the file was written";
    EXPECT_TRUE(EntriesOf("size", st.st_ino).empty());
    EXPECT_TRUE(EntriesOf("name", st.st_ino).empty());
    EXPECT_TRUE(EntriesOf("last_modified", st.st_ino).empty());
    errno = 0;
    EXPECT_EQ(access(At(".Indices/name/doomed").c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  EXPECT_EQ(BugLines(), "");
}

// A deleted file that is still open stays in the indices, and a listing
// made then hands the kernel its views; no name of the file goes after that.
// Once the file is closed and the kernel forgets it, the views must go too.
TEST_F(DaemonIndexViews, AFileDeletedWhileOpenGivesItsSpaceBackWhenClosedAfterItsIndexWasListed) {
  uint64_t freeBefore = FreeBytes();
  std::string path = At("open");
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string data(kFileBytes, 'o');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno);
  ASSERT_EQ(EntriesOf("size", st.st_ino).size(), 1u);  // deleted, open, still indexed
  CommandResult r = RunCommand("cd " + Quoted(mountPoint) + " && ls -l .Indices/size .Indices/name >/dev/null", 30);
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_LE(FreeBytes() + kFileBytes, freeBefore);
  ASSERT_EQ(close(fd), 0);

  EXPECT_TRUE(FreeComesBackTo(freeBefore - kRecordSlack))
      << "free " << FreeBytes() << " of " << freeBefore << " before the file was written";
  EXPECT_TRUE(EntriesOf("size", st.st_ino).empty());
  EXPECT_TRUE(EntriesOf("name", st.st_ino).empty());
  EXPECT_EQ(BugLines(), "");
}

}  // namespace
