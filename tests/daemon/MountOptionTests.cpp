// The atime options and remount on a real mount. Needs root and /dev/fuse
// (skipped otherwise). relatime, the default, runs beside tmpfs in
// LinuxNamesTests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "MountFixture.h"

namespace {

using komutest::Quoted;
using komutest::RunCommand;

// A fresh file whose access date lies an hour ahead (so relatime would
// leave it), read once through the kernel; the access date after the read.
time_t AccessDateAfterARead(const std::string& path) {
  EXPECT_TRUE(komutest::WriteFile(path, "data"));
  const time_t ahead = std::time(nullptr) + 3600;
  komutest::CommandResult r = RunCommand("touch -a -d @" + std::to_string(ahead) + " " + Quoted(path) + " && cat " +
                                         Quoted(path) + " > /dev/null");
  EXPECT_EQ(r.status, 0) << r.output;
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_atime == ahead ? 0 : st.st_atime;  // 0: the read left it
}

class DaemonStrictatime : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "size=64m,strictatime"; }
};

class DaemonNoatime : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "size=64m,noatime,nodiratime"; }
};

TEST_F(DaemonStrictatime, EveryReadMovesTheAccessDate) {
  const time_t moved = AccessDateAfterARead(At("f"));
  EXPECT_NE(moved, 0);
  EXPECT_LE(std::abs(moved - std::time(nullptr)), 5) << "set to the time of the read";
}

TEST_F(DaemonNoatime, NoReadMovesTheAccessDateAndTheMountSaysSo) {
  EXPECT_EQ(AccessDateAfterARead(At("f")), 0);
  struct statvfs st {};
  ASSERT_EQ(statvfs(mountPoint.c_str(), &st), 0);
  EXPECT_NE(st.f_flag & ST_NOATIME, 0u);
}

using DaemonRemount = komutest::MountedVolume;

// What the mount helper runs for `mount -o remount,ro|rw MOUNTPOINT`.
komutest::CommandResult Remount(const std::string& mountPoint, const std::string& how) {
  return RunCommand(std::string(KOMUFS_DAEMON) + " komufs " + Quoted(mountPoint) + " -o remount," + how + ",dev,suid");
}

TEST_F(DaemonRemount, ReadOnlyAndBackKeepingTheMountsFlags) {
  ASSERT_TRUE(komutest::WriteFile(At("before"), "kept"));
  komutest::CommandResult r = Remount(mountPoint, "ro");
  ASSERT_EQ(r.status, 0) << r.output;
  struct statvfs st {};
  ASSERT_EQ(statvfs(mountPoint.c_str(), &st), 0);
  EXPECT_NE(st.f_flag & ST_RDONLY, 0u);
  EXPECT_NE(st.f_flag & ST_NOSUID, 0u) << "dev,suid from the helper do not loosen the mount";
  EXPECT_FALSE(komutest::WriteFile(At("during"), "x"));
  EXPECT_EQ(errno, EROFS);
  std::string content;
  ASSERT_TRUE(komutest::ReadFile(At("before"), &content));
  EXPECT_EQ(content, "kept");
  r = Remount(mountPoint, "rw");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(komutest::WriteFile(At("after"), "x")) << std::strerror(errno);
  // Not a komufs mount: refused with a line that says so, nothing changed.
  r = Remount(directory, "ro");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("no komufs volume is mounted at"), std::string::npos) << r.output;
}

}  // namespace
