// Many programs at once through a real mount: threads, half of them in
// directories of their own and half in one shared directory, create, check,
// rename and remove files side by side, while the session loop's workers read
// the device on channels of their own. Every answer must reach the request
// it belongs to (one sent on the wrong channel never arrives, and the
// fixture's watchdog would end the hang), every file must hold what its
// writer wrote, and the volume must be empty again afterwards. Needs root
// and /dev/fuse (skipped otherwise, see MountFixture.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "MountFixture.h"

namespace {

constexpr int kPrograms = 8;
constexpr int kFilesEach = 150;

class DaemonParallelConcurrency : public komutest::MountedVolume {};

// The names in dir (but "." and ".."), or -1 when it cannot be read.
int CountEntries(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(listing))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  closedir(listing);
  return count;
}

// One program's work; the first failure as text, empty when all went well.
std::string RunProgram(const std::string& dir, int program) {
  char name[64], moved[64], content[64];
  for (int i = 0; i < kFilesEach; ++i) {
    std::snprintf(name, sizeof name, "/p%d-%d", program, i);
    std::snprintf(content, sizeof content, "program %d file %d", program, i);
    int fd = open((dir + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return std::string("create ") + name + ": " + std::strerror(errno);
    ssize_t length = static_cast<ssize_t>(std::strlen(content));
    bool wrote = write(fd, content, static_cast<size_t>(length)) == length;
    if (close(fd) != 0 || !wrote) return std::string("write ") + name;
  }
  for (int i = 0; i < kFilesEach; ++i) {
    std::snprintf(name, sizeof name, "/p%d-%d", program, i);
    std::snprintf(moved, sizeof moved, "/moved-p%d-%d", program, i);
    std::snprintf(content, sizeof content, "program %d file %d", program, i);
    struct stat st;
    if (stat((dir + name).c_str(), &st) != 0 || st.st_size != static_cast<off_t>(std::strlen(content)))
      return std::string("stat ") + name;
    if (rename((dir + name).c_str(), (dir + moved).c_str()) != 0) return std::string("rename ") + name;
    std::string back;
    if (!komutest::ReadFile(dir + moved, &back) || back != content) return std::string("read back ") + moved;
    if (unlink((dir + moved).c_str()) != 0) return std::string("unlink ") + moved;
  }
  return "";
}

TEST_F(DaemonParallelConcurrency, ProgramsInOwnAndSharedDirectoriesEachSeeTheirOwnAnswers) {
  std::string shared = At("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  std::vector<std::string> dirs, failures(kPrograms);
  for (int p = 0; p < kPrograms; ++p) {
    std::string dir = p % 2 == 0 ? At("own" + std::to_string(p)) : shared;
    if (p % 2 == 0) {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    dirs.push_back(dir);
  }
  struct statvfs before {};
  ASSERT_EQ(statvfs(mountPoint.c_str(), &before), 0);
  std::vector<std::thread> programs;
  for (int p = 0; p < kPrograms; ++p) programs.emplace_back([&, p] { failures[p] = RunProgram(dirs[p], p); });
  for (std::thread& program : programs) program.join();
  for (int p = 0; p < kPrograms; ++p) EXPECT_EQ(failures[p], "") << "program " << p;
  for (const std::string& dir : dirs) EXPECT_EQ(CountEntries(dir), 0) << dir;
  // Every object made went again (the kernel gives removed files back on
  // its own time: allow it a while).
  EXPECT_TRUE(komutest::WaitFor(komutest::kNewsSeconds, [&] {
    struct statvfs now {};
    return statvfs(mountPoint.c_str(), &now) == 0 && now.f_ffree == before.f_ffree;
  }));
  EXPECT_EQ(BugLines(), "");
}

}  // namespace
