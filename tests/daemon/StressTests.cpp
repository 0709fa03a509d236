// stress-ng's file-system stressors, all at once, with --verify, for a
// bounded time: no error, no hang, the daemon alive, all the space back once
// the files are gone, the unmount clean (the fixture's TearDown checks the
// daemon's exit status and its log). Needs
// root and /dev/fuse (skipped otherwise, see MountFixture.h), and stress-ng.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "MountFixture.h"

namespace {

using komutest::CommandResult;
using komutest::Quoted;
using komutest::RunCommand;

// What the volume's own records may still take once every file is gone
// (index trees keep some room): far below what a stressor's file holds.
constexpr uint64_t kUsedByAnEmptyVolume = 1 << 20;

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

  // The stressors read every directory, the index directories among them,
  // while they delete files they still have open. Once whatever they left
  // is removed, the volume's space must come back: nothing may stay alive
  // through a name the kernel still caches.
  r = RunCommand("cd " + Quoted(mountPoint) + " && find . -mindepth 1 -maxdepth 1 ! -name .Indices -exec rm -rf {} +",
                 120);
  EXPECT_EQ(r.status, 0) << r.output;
  uint64_t used = 0;
  for (int i = 0; i < 300; ++i) {  // the kernel forgets on its own time: allow it 3 s
    struct statvfs st {};
    ASSERT_EQ(statvfs(mountPoint.c_str(), &st), 0);
    used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
    if (used <= kUsedByAnEmptyVolume) break;
    usleep(10000);
  }
  EXPECT_LE(used, kUsedByAnEmptyVolume) << RunCommand("ls -l " + Quoted(mountPoint + "/.Indices/size"), 30).output;
}

}  // namespace
