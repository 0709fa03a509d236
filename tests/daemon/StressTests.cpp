// stress-ng's file-system stressors, all at once, with --verify, for a
// bounded time: no error, no hang, the daemon alive, the unmount clean (the
// fixture's TearDown checks the daemon's exit status and its log). Needs
// root and /dev/fuse (skipped otherwise, see MountFixture.h), and stress-ng.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "MountFixture.h"

namespace {

using komutest::CommandResult;
using komutest::Quoted;
using komutest::RunCommand;

class DaemonStress : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "size=1g"; }
};

TEST_F(DaemonStress, FileSystemStressorsPassWithVerify) {
  if (RunCommand("command -v stress-ng", 10).status != 0) GTEST_SKIP() << "stress-ng is not installed";
  const char* stressors[] = {"dir",      "dentry", "hdd",     "link",     "symlink", "rename", "touch",
                             "utime",    "xattr",  "fstat",   "getdent",  "chmod",   "chown",  "readahead",
                             "io",       "filename", "open",  "seek",     "dirdeep", "copy-file", "iomix"};
  // The volume keeps no sparse files: the writers' sizes are chosen to fit
  // together in it, so that no stressor meets a full volume.
  std::string command = "stress-ng --timeout 8 --verify --metrics-brief --hdd-bytes 32m --copy-file-bytes 128m"
                        " --iomix-bytes 64m --seek-size 64m"
                        " --temp-path " + Quoted(mountPoint);
  for (const char* stressor : stressors) command += std::string(" --") + stressor + " 1";
  // The stressors run 8 s; the rest is their set-up and clean-up, which a
  // loaded machine (the whole suite at once) can stretch to a minute or more.
  CommandResult r = RunCommand(command, 240);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("fail"), std::string::npos) << r.output;
  EXPECT_EQ(kill(daemon.pid(), 0), 0) << "the daemon died";
}

}  // namespace
