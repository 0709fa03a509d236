// The kernel keeps a failed lookup as a negative entry for a minute; names
// the file system makes on its own must still show at once. Needs root and
// /dev/fuse (skipped otherwise, see MountFixture.h).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "MountFixture.h"

namespace {

class DaemonNegativeEntries : public komutest::MountedVolume {
 protected:
  // The name index's entry for the file called `name`, or "" when none.
  std::string IndexEntryOf(const std::string& name) {
    std::string found;
    DIR* dir = opendir(At(".Indices/name").c_str());
    if (dir == nullptr) return found;
    std::string prefix = name + " #";
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) found = e->d_name;
    closedir(dir);
    return found;
  }
};

// A rename moves the file's index entry to a name the kernel has just been
// told is missing, in a directory no request touched: only the invalidation
// of that negative entry makes the new index name visible, and the old one
// must be gone although the kernel had found it.
TEST_F(DaemonNegativeEntries, IndexEntriesAppearOverAFailedLookupAndGo) {
  ASSERT_TRUE(komutest::WriteFile(At("before"), "contents"));
  std::string entry = IndexEntryOf("before");
  ASSERT_FALSE(entry.empty());
  std::string suffix = entry.substr(std::string("before").size());  // " #<node>"
  std::string oldPath = At(".Indices/name/" + entry), newPath = At(".Indices/name/after" + suffix);
  struct stat st;
  ASSERT_EQ(stat(oldPath.c_str(), &st), 0);
  errno = 0;
  ASSERT_EQ(stat(newPath.c_str(), &st), -1);
  ASSERT_EQ(errno, ENOENT);

  ASSERT_EQ(std::rename(At("before").c_str(), At("after").c_str()), 0);
  // The invalidations run on their own thread.
  EXPECT_TRUE(komutest::WaitFor(komutest::kNewsSeconds, [&] { return stat(newPath.c_str(), &st) == 0; })) << "the negative entry of \"after" << suffix << "\" was kept";
  std::string content;
  EXPECT_TRUE(komutest::ReadFile(newPath, &content));
  EXPECT_EQ(content, "contents");
  // The old name's invalidation is queued beside the new one's, in either order.
  EXPECT_TRUE(komutest::WaitFor(komutest::kNewsSeconds, [&] {
    errno = 0;
    return stat(oldPath.c_str(), &st) == -1 && errno == ENOENT;
  })) << "the index entry \"" << entry << "\" stayed after the rename";
  // A name made through the mount over a negative entry of its own.
  errno = 0;
  ASSERT_EQ(stat(At("later").c_str(), &st), -1);
  ASSERT_EQ(errno, ENOENT);
  ASSERT_TRUE(komutest::WriteFile(At("later"), "x"));
  EXPECT_EQ(stat(At("later").c_str(), &st), 0);
}

}  // namespace
