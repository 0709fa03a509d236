// The daemon's life on a real mount: bad command lines mount nothing, the
// mount shows its options, and every stopping signal unmounts cleanly.
// Needs root and /dev/fuse (skipped otherwise, see MountFixture.h).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "MountFixture.h"

namespace {

using komutest::CommandResult;
using komutest::Daemon;
using komutest::IsKomufsMounted;
using komutest::Quoted;
using komutest::RunCommand;

class DaemonLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/komufs-life-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    mountPoint = directory + "/mnt";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (IsKomufsMounted(mountPoint)) RunCommand("fusermount3 -u -z " + Quoted(mountPoint), 10);
    RunCommand("rm -rf " + Quoted(directory), 30);
  }
  std::string directory, mountPoint;
};

// These fail before anything is mounted, so they run without root too.
TEST_F(DaemonLifecycle, ABadOptionIsOneLineAndExitStatusOne) {
  const char* bad[] = {"size=lots", "size=3e", "dump_compression=lzma", "dump_level=12", "name=a/b",
                       "no_such_option"};
  for (const char* option : bad) {
    SCOPED_TRACE(option);
    CommandResult result = RunCommand(std::string(KOMUFS_DAEMON) + " -f -o " + option + " " + Quoted(mountPoint), 20);
    EXPECT_EQ(result.status, 1) << result.output;
    ASSERT_FALSE(result.output.empty());
    EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << "not one line: " << result.output;
    EXPECT_FALSE(IsKomufsMounted(mountPoint));
  }
  CommandResult none = RunCommand(std::string(KOMUFS_DAEMON) + " -f", 20);
  EXPECT_EQ(none.status, 1) << none.output;
}

TEST_F(DaemonLifecycle, EachStoppingSignalUnmountsCleanly) {
  std::string why = komutest::WhyMountsCannotRun();
  if (!why.empty()) GTEST_SKIP() << why;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Daemon daemon;
    ASSERT_TRUE(daemon.Start(mountPoint, "size=1m", directory + "/log")) << daemon.Log();
    EXPECT_EQ(daemon.Stop(signal), 0) << daemon.Log();
    EXPECT_FALSE(IsKomufsMounted(mountPoint));
    EXPECT_NE(daemon.Log().find("Goodbye"), std::string::npos) << daemon.Log();
  }
}

TEST_F(DaemonLifecycle, FusermountUnmountsAndTheDaemonEnds) {
  std::string why = komutest::WhyMountsCannotRun();
  if (!why.empty()) GTEST_SKIP() << why;
  Daemon daemon;
  ASSERT_TRUE(daemon.Start(mountPoint, "size=1m", directory + "/log")) << daemon.Log();
  CommandResult result = RunCommand("fusermount3 -u " + Quoted(mountPoint), 20);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(daemon.Stop(0 /* only wait */), 0) << daemon.Log();
  EXPECT_FALSE(IsKomufsMounted(mountPoint));
}

// Without -f the daemon goes to the background once mounted, with nothing
// on the terminal (its lines go to syslog), and fusermount3 -u ends it.
TEST_F(DaemonLifecycle, InTheBackgroundItWritesNothingToTheTerminal) {
  std::string why = komutest::WhyMountsCannotRun();
  if (!why.empty()) GTEST_SKIP() << why;
  CommandResult started = RunCommand(std::string(KOMUFS_DAEMON) + " -o size=1m " + Quoted(mountPoint), 20);
  EXPECT_EQ(started.status, 0) << started.output;
  EXPECT_EQ(started.output, "");
  ASSERT_TRUE(IsKomufsMounted(mountPoint));
  CommandResult stopped = RunCommand("fusermount3 -u " + Quoted(mountPoint), 20);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_FALSE(IsKomufsMounted(mountPoint));
}

// The kernel never sends the releases of what is still open when the daemon
// is told to stop: the daemon closes those handles itself, and the volume
// unmounts with nothing referenced.
TEST_F(DaemonLifecycle, StoppingWithListingsAndFilesStillOpenUnmountsCleanly) {
  std::string why = komutest::WhyMountsCannotRun();
  if (!why.empty()) GTEST_SKIP() << why;
  Daemon daemon;
  ASSERT_TRUE(daemon.Start(mountPoint, "size=4m", directory + "/log")) << daemon.Log();
  const std::string dir = mountPoint + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (int i = 0; i < 200; i++) {
    int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Half-read listings of a directory and of an index, and an open file.
  DIR* listing = opendir(dir.c_str());
  DIR* index = opendir((mountPoint + "/.Indices/name").c_str());
  ASSERT_NE(listing, nullptr);
  ASSERT_NE(index, nullptr);
  EXPECT_NE(readdir(listing), nullptr);
  EXPECT_NE(readdir(index), nullptr);
  int file = open((dir + "/f7").c_str(), O_RDONLY);
  EXPECT_GE(file, 0);

  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
  EXPECT_EQ(daemon.Log().find("unmounting the volume answered"), std::string::npos) << daemon.Log();
  EXPECT_NE(daemon.Log().find("Goodbye"), std::string::npos) << daemon.Log();
  closedir(listing);
  closedir(index);
  if (file >= 0) close(file);
}

TEST_F(DaemonLifecycle, TheMountShowsItsNameTypeAndReadOnlyState) {
  std::string why = komutest::WhyMountsCannotRun();
  if (!why.empty()) GTEST_SKIP() << why;
  Daemon daemon;
  ASSERT_TRUE(daemon.Start(mountPoint, "ro,size=1m,fsname=scratch", directory + "/log")) << daemon.Log();
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, options, found;
  while (mounts >> device >> point >> type >> options) {
    std::string rest;
    std::getline(mounts, rest);
    if (point == mountPoint) {
      found = device + " " + type + " " + options;
      EXPECT_EQ(device, "scratch");
      EXPECT_EQ(type, "fuse.komufs");
      EXPECT_EQ(options.compare(0, 3, "ro,"), 0) << options;
    }
  }
  EXPECT_FALSE(found.empty());
  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
}

}  // namespace
