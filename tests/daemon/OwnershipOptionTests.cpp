// Mount options of komufs about owners and permissions, which have no
// tmpfs counterpart to compare with: the root directory's owner, group and
// mode, grpid, and fs_permissions. Each case mounts a volume of its own.
// Needs root and /dev/fuse (skipped otherwise, see MountFixture.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MountFixture.h"
#include "SharedVolumeFixture.h"

namespace {

using komutest::IsKomufsMounted;
using komutest::kRoot;
using komutest::kUserA;
using komutest::kUserB;
using komutest::kUserBInTeam;
using komutest::RunSteps;
using komutest::Step;
using komutest::Want;

constexpr Want ok = Want::kSucceeds;
constexpr Want fails = Want::kFails;

struct RootCase {
  const char* options;
  std::vector<Step> steps;  // run in the root directory
};

void PrintTo(const RootCase& c, std::ostream* out) { *out << c.options; }

class DaemonRootDirectoryOptions : public komutest::MountedVolume, public ::testing::WithParamInterface<RootCase> {
 protected:
  std::string MountOptions() const override { return std::string("allow_other,size=64m,") + GetParam().options; }
};

// uid=, gid= and mode= give the root directory its owner, group and mode
// (what is not given stays root's, and 1777), and those rule who may
// create there.
TEST_P(DaemonRootDirectoryOptions, SetTheRootsOwnerGroupAndMode) {
  EXPECT_EQ(RunSteps(GetParam().steps, mountPoint), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonRootDirectoryOptions,
                         ::testing::Values(RootCase{"uid=2001,gid=2003,mode=0770",
                                                    {{kRoot, "stat -c '%a %u %g' .", ok, "770 2001 2003"},
                                                     {kUserA, "touch a && stat -c '%u %g' a", ok, "2001 2001"},
                                                     {kUserBInTeam, "touch b && ls", ok, "a\nb"},
                                                     {kUserB, "ls", fails, "can't cd"},
                                                     {kUserA, "chmod 0755 . && stat -c %a .", ok, "755"}}},
                                           RootCase{"mode=0755",
                                                    {{kRoot, "stat -c '%a %u %g' .", ok, "755 0 0"},
                                                     {kUserA, "touch a", fails, "Permission denied"}}},
                                           RootCase{"uid=2001",
                                                    {{kRoot, "stat -c '%a %u %g' .", ok, "1777 2001 0"},
                                                     {kUserA, "chmod 0700 .", ok},
                                                     {kUserB, "ls", fails, "can't cd"}}},
                                           RootCase{"gid=2003", {{kRoot, "stat -c '%a %u %g' .", ok, "1777 0 2003"}}}),
                         [](const ::testing::TestParamInfo<RootCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

// A value that is no owner, group or mode refuses the mount (good ones mount).
TEST(DaemonOwnershipOptionValues, BadValuesRefuseTheMount) {
  std::string why = komutest::WhyMountsCannotRun();
  if (!why.empty()) GTEST_SKIP() << why;
  char pattern[] = "/tmp/komufs-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string directory = pattern;
  std::string mountPoint = directory + "/mnt";
  ASSERT_EQ(komutest::RunCommand("mkdir " + komutest::Quoted(mountPoint)).status, 0);
  {
    komutest::Daemon daemon;  // the same options with good values mount
    EXPECT_TRUE(daemon.Start(mountPoint, "uid=2001,gid=2003,mode=0750", directory + "/daemon.log")) << daemon.Log();
    if (daemon.running()) {
      EXPECT_EQ(daemon.Stop(), 0);
    }
    daemon.Abandon();
  }
  for (const char* options : {"mode=0999", "mode=rwx", "uid=someone", "gid=-5", "uid="}) {
    komutest::Daemon daemon;
    EXPECT_FALSE(daemon.Start(mountPoint, options, directory + "/daemon.log")) << options;
    EXPECT_FALSE(IsKomufsMounted(mountPoint)) << options;
    daemon.Abandon();
  }
  komutest::RunCommand("rm -rf " + komutest::Quoted(directory));
}

class DaemonGrpid : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "allow_other,size=64m,grpid"; }
};

// With grpid a new file, directory or link takes its directory's group,
// setgid or not, and a new directory does not become setgid.
TEST_F(DaemonGrpid, NewObjectsTakeTheDirectorysGroup) {
  EXPECT_EQ(RunSteps({{kRoot, "mkdir d && chown 2001:2001 d && chmod 0777 d", ok},
                      {kUserB, "touch d/f && mkdir d/s && ln -s f d/l", ok},
                      {kUserB, "stat -c '%a %u %g' d/f d/s && stat -c '%u %g' d/l", ok,
                       "644 2002 2001\n755 2002 2001\n2002 2001"},
                      {kUserB, "touch d/s/g && stat -c '%u %g' d/s/g", ok, "2002 2001"},
                      {kUserB, "touch mine && stat -c '%u %g' mine", ok, "2002 0"}},
                     mountPoint),
            "");
}

class DaemonFsPermissions : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "allow_other,size=64m,fs_permissions"; }
};

// fs_permissions (the file system's own checks instead of the kernel's)
// mounts, and owners read and write their files as usual.
TEST_F(DaemonFsPermissions, MountsAndServesOwners) {
  EXPECT_EQ(RunSteps({{kRoot, "echo root > r && cat r && mkdir a && chown 2001:2001 a", ok, "root"},
                      {kUserA, "echo one > a/f && echo two >> a/f && cat a/f", ok, "one\ntwo"},
                      {kUserA, "chmod 0600 a/f && stat -c '%a %u' a/f", ok, "600 2001"},
                      {kUserB, "cat a/f", fails, "Permission denied"},
                      {kRoot, "cat a/f && rm -r a r", ok, "one\ntwo"}},
                     mountPoint),
            "");
}

}  // namespace
