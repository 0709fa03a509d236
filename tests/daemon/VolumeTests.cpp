// What a mount as a whole does: its size in df, filling up, the object limit
// and attributes against the size, read-only mounts, other users, the dump at
// unmount by signal. Needs root and /dev/fuse
// (skipped otherwise, see MountFixture.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "MountFixture.h"
#include "volume/HostFacing.h"  // OBJECT_ALLOWANCE_BYTES

namespace {

using komutest::CommandResult;
using komutest::Quoted;
using komutest::ReadFile;
using komutest::RunCommand;
using komutest::WriteFile;

class DaemonVolumeSize : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "size=1m"; }
};

// df counts whole blocks of 4 KiB: the free bytes round down.
uint64_t WholeBlocks(int64_t bytes) { return static_cast<uint64_t>(bytes / 4096 * 4096); }

TEST_F(DaemonVolumeSize, DfShowsTheLimitAndWhatIsUsed) {
  struct statvfs st {};
  ASSERT_EQ(statvfs(mountPoint.c_str(), &st), 0);
  EXPECT_EQ(st.f_blocks * st.f_frsize, 1u << 20);
  // The mount's five objects (root, ".Indices", three indices) hold their allowances.
  EXPECT_EQ(st.f_bfree * st.f_frsize, WholeBlocks((1 << 20) - 5 * OBJECT_ALLOWANCE_BYTES));
  ASSERT_TRUE(WriteFile(At("quarter"), std::string(256 << 10, 'q')));
  ASSERT_EQ(statvfs(mountPoint.c_str(), &st), 0);
  EXPECT_EQ(st.f_bfree * st.f_frsize, WholeBlocks((768 << 10) - 6 * OBJECT_ALLOWANCE_BYTES));
  CommandResult r = RunCommand("df -B1 " + Quoted(mountPoint), 20);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("1048576"), std::string::npos) << r.output;
}

TEST_F(DaemonVolumeSize, FillingUpFailsTheWriteAndLosesNothingWritten) {
  size_t written = FillUpLosingNothing();
  EXPECT_GT(written, 0u);
  EXPECT_LE(written, (1u << 20) - (600u << 10));
  ASSERT_EQ(unlink(At("grow").c_str()), 0);
  // The space comes back once the daemon has had the release of the closed
  // file and the kernel's forget of the unlinked one, which travel after
  // close and unlink return.
  const std::string after(300 << 10, 'a');
  EXPECT_TRUE(komutest::WaitFor(komutest::kNewsSeconds, [&] { return WriteFile(At("after"), after); }));
}

// nr_inodes= limits the objects (the root, ".Indices" and the three standard
// indices are five of them), and attributes fill size= as file data does.
class DaemonObjectLimit : public komutest::MountedVolume {
 protected:
  static constexpr unsigned kLimit = 20;
  static constexpr unsigned kMountsOwn = 5;
  std::string MountOptions() const override { return "size=1m,nr_inodes=20"; }
  unsigned FreeObjects() {
    struct statvfs st {};
    EXPECT_EQ(statvfs(mountPoint.c_str(), &st), 0);
    EXPECT_EQ(st.f_files, kLimit);
    return static_cast<unsigned>(st.f_ffree);
  }
};

TEST_F(DaemonObjectLimit, CreatesPastTheLimitAreENOSPCAndDfShowsTheCounts) {
  EXPECT_EQ(FreeObjects(), kLimit - kMountsOwn);
  // df -i's line for the mount: source, inodes, used, free, use%, mount point.
  CommandResult df = RunCommand("df -P -i " + Quoted(mountPoint) + " | tail -n 1", 20);
  ASSERT_EQ(df.status, 0) << df.output;
  std::istringstream line(df.output);
  std::string source, inodes, used, free;
  line >> source >> inodes >> used >> free;
  EXPECT_EQ(inodes, std::to_string(kLimit)) << df.output;
  EXPECT_EQ(used, std::to_string(kMountsOwn)) << df.output;
  EXPECT_EQ(free, std::to_string(kLimit - kMountsOwn)) << df.output;

  ASSERT_TRUE(WriteFile(At("target"), "t"));
  ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
  for (unsigned i = FreeObjects(); i > 0; i--) {
    ASSERT_TRUE(WriteFile(At("dir/file" + std::to_string(i)), "")) << i << " objects still free";
  }
  EXPECT_EQ(FreeObjects(), 0u);
  // Every kind of create is refused, and none leaves a name behind.
  errno = 0;
  EXPECT_EQ(open(At("dir/one-more").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(mkdir(At("dir/subdir").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(symlink("target", At("dir/symlink").c_str()), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(link(At("target").c_str(), At("dir/hard-link").c_str()), -1);
  EXPECT_EQ(errno, ENOSPC);
  struct stat st {};
  for (const char* name : {"dir/one-more", "dir/subdir", "dir/symlink", "dir/hard-link"}) {
    EXPECT_NE(lstat(At(name).c_str(), &st), 0) << name;
  }
  // A deleted object's slot comes back once the kernel lets the file go.
  ASSERT_EQ(unlink(At("dir/file1").c_str()), 0);
  EXPECT_TRUE(komutest::WaitFor(komutest::kNewsSeconds, [&] { return mkdir(At("dir/subdir").c_str(), 0755) == 0; }));
  EXPECT_EQ(FreeObjects(), 0u);
  EXPECT_EQ(BugLines(), "");
}

TEST_F(DaemonObjectLimit, SetxattrPastTheSizeIsENOSPCAndKeepsTheOldValue) {
  // 62000 bytes left; a value of 60000 under the one-byte name "a" takes 60001 of them.
  ASSERT_TRUE(WriteFile(At("fill"), std::string((1u << 20) - 62000, 'f')));
  const std::string file = At("fill");
  const std::string value(60000, 'v');
  ASSERT_EQ(setxattr(file.c_str(), "user.a", value.data(), value.size(), 0), 0) << std::strerror(errno);
  const std::string longer(65000, 'l');
  errno = 0;
  EXPECT_EQ(setxattr(file.c_str(), "user.a", longer.data(), longer.size(), 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  std::string read(70000, '\0');
  ssize_t got = getxattr(file.c_str(), "user.a", read.data(), read.size());
  ASSERT_EQ(got, static_cast<ssize_t>(value.size())) << std::strerror(errno);
  EXPECT_EQ(read.substr(0, static_cast<size_t>(got)), value) << "the old value stays";
  errno = 0;
  EXPECT_EQ(setxattr(file.c_str(), "user.b", std::string(3000, 'b').data(), 3000, 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(getxattr(file.c_str(), "user.b", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA) << "a refused new attribute is not made";
  // Removing the attribute gives its bytes back at once.
  ASSERT_EQ(removexattr(file.c_str(), "user.a"), 0);
  EXPECT_EQ(setxattr(file.c_str(), "user.b", longer.data(), 60000, 0), 0) << std::strerror(errno);
  EXPECT_EQ(BugLines(), "");
}

class DaemonReadOnly : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "ro,size=1m"; }
};

TEST_F(DaemonReadOnly, NothingCanBeChangedAndEverythingRead) {
  struct stat st {};
  ASSERT_EQ(stat(mountPoint.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);  // the write bits are not shown
  errno = 0;
  EXPECT_EQ(open(At("new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(mkdir(At("dir").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  CommandResult r = RunCommand("ls -a " + Quoted(mountPoint), 20);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(".Indices"), std::string::npos);
}

// The file system's own rules alone (fs_permissions); the default mount's
// POSIX rules are tested beside tmpfs in SharedVolumeTests.cpp.
class DaemonOtherUsers : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "allow_other,fs_permissions,size=1m"; }
  // Runs command as nobody (uid and gid 65534, no supplementary groups).
  CommandResult AsNobody(const std::string& command) {
    return RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + Quoted(command), 30);
  }
};

TEST_F(DaemonOtherUsers, TheFileSystemsPermissionsApplyToEachCaller) {
  ASSERT_TRUE(WriteFile(At("private"), "secret", 0600));
  ASSERT_TRUE(WriteFile(At("public"), "open", 0644));
  ASSERT_EQ(mkdir(At("closed").c_str(), 0755), 0);
  ASSERT_EQ(chmod(mountPoint.c_str(), 0777), 0);

  EXPECT_EQ(AsNobody("cat " + Quoted(At("public"))).output, "open");
  CommandResult r = AsNobody("cat " + Quoted(At("private")));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
  r = AsNobody("echo x > " + Quoted(At("public")));
  EXPECT_NE(r.status, 0) << r.output;
  r = AsNobody("touch " + Quoted(At("closed/inside")));
  EXPECT_NE(r.status, 0) << r.output;
  r = AsNobody("chmod 0777 " + Quoted(At("public")));
  EXPECT_NE(r.status, 0) << r.output;

  // What nobody makes belongs to nobody, in nobody's group.
  r = AsNobody("echo mine > " + Quoted(At("made-by-nobody")));
  ASSERT_EQ(r.status, 0) << r.output;
  struct stat st {}, dir {};
  ASSERT_EQ(stat(At("made-by-nobody").c_str(), &st), 0);
  ASSERT_EQ(stat(mountPoint.c_str(), &dir), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_NE(dir.st_gid, 65534u);
  EXPECT_EQ(AsNobody("cat " + Quoted(At("made-by-nobody"))).output, "mine\n");

  // A file made read-only by its creator can still be written through the
  // descriptor that made it, as git and tar do.
  r = AsNobody("exec 3>" + Quoted(At("readonly")) + " && chmod 0444 " + Quoted(At("readonly")) +
               " && echo late >&3 && exec 3>&- && python3 -c \"import os; fd = os.open('" + At("fresh") +
               "', os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o444); os.write(fd, b'x'); os.close(fd)\"");
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(stat(At("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_size, 1);
  EXPECT_EQ(st.st_uid, 65534u);
}

class DaemonNamedVolume : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "name=Elsewhere,size=1m"; }
};

// The volume's own paths then name Elsewhere; Linux sees the real mount point.
TEST_F(DaemonNamedVolume, LinkTextsStillNameTheRealMountPoint) {
  ASSERT_TRUE(WriteFile(At("a"), "A"));
  // An index entry shows as a link to its object's path.
  CommandResult text = RunCommand("readlink " + Quoted(At(".Indices/name")) + "/a\\ \\#*", 20);
  EXPECT_EQ(text.output, At("a") + "\n");
  CommandResult r = RunCommand("cat " + Quoted(At(".Indices/name")) + "/a\\ \\#*", 20);
  EXPECT_EQ(r.output, "A");
}

// With fs_permissions the file system sees a caller's primary group only:
// a group that grants access counts as the primary gid, not as a
// supplementary one.
TEST_F(DaemonOtherUsers, OnlyThePrimaryGroupCounts) {
  ASSERT_EQ(chmod(mountPoint.c_str(), 0777), 0);
  ASSERT_TRUE(WriteFile(At("team"), "shared", 0640));
  ASSERT_EQ(chown(At("team").c_str(), 0, 4321), 0) << strerror(errno);
  CommandResult primary = RunCommand("setpriv --reuid=65534 --regid=4321 --clear-groups cat " + Quoted(At("team")), 30);
  EXPECT_EQ(primary.status, 0) << primary.output;
  EXPECT_EQ(primary.output, "shared");
  CommandResult supplementary =
      RunCommand("setpriv --reuid=65534 --regid=65534 --groups=4321 cat " + Quoted(At("team")), 30);
  EXPECT_NE(supplementary.status, 0) << supplementary.output;
  EXPECT_NE(supplementary.output.find("Permission denied"), std::string::npos) << supplementary.output;
}

// Unmount by a signal writes the dump that was asked for.
TEST(DaemonDump, ASignalUnmountWritesTheDump) {
  std::string why = komutest::WhyMountsCannotRun();
  if (!why.empty()) GTEST_SKIP() << why;
  char pattern[] = "/tmp/komufs-dump-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string directory = pattern, mountPoint = directory + "/mnt", dump = directory + "/volume.dump";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  for (const char* compression : {"none", "zlib"}) {
    SCOPED_TRACE(compression);
    unlink(dump.c_str());
    komutest::Daemon daemon;
    ASSERT_TRUE(daemon.Start(mountPoint, "size=1m,dump_compression=" + std::string(compression) + ",dump=" + dump,
                             directory + "/log"))
        << daemon.Log();
    EXPECT_TRUE(WriteFile(mountPoint + "/remember-me", std::string(1000, 'r')));
    EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
    // The dump holds the volume: the root and the file with its 1000 bytes,
    // as the offline check reads it; zlib wraps it in a zlib stream (RFC
    // 1950: its first byte 0x78 for the default window).
    std::string content;
    ASSERT_TRUE(ReadFile(dump, &content)) << daemon.Log();
    if (std::string(compression) == "none") {
      EXPECT_EQ(content.rfind("KOMUDUMP", 0), 0u);
    } else {
      ASSERT_GE(content.size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>(content[0]), 0x78);
      EXPECT_EQ(((static_cast<unsigned char>(content[0]) << 8) | static_cast<unsigned char>(content[1])) % 31, 0);
    }
    CommandResult check = RunCommand(std::string(KOMUFS_DAEMON) + " --check-state " + Quoted(dump));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find(": 2 objects, 1000 bytes of data"), std::string::npos) << check.output;
  }
  RunCommand("rm -rf " + Quoted(directory), 30);
}

// The daemon writes the dump as root: a link at dump= is refused at mount
// with one line, and one a user plants in a shared (sticky) directory while
// the volume is mounted is refused at unmount; neither is ever followed.
TEST(DaemonDump, ALinkAtTheDumpPathIsNeverFollowed) {
  char pattern[] = "/tmp/komufs-dump-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string directory = pattern, mountPoint = directory + "/mnt", shared = directory + "/shared";
  std::string victim = directory + "/victim", planted = shared + "/planted.dump", dump = shared + "/volume.dump";
  const std::string precious = "not for the dump";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(directory.c_str(), 0711), 0);  // other users reach shared/ but nothing else
  ASSERT_TRUE(WriteFile(victim, precious));
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);

  CommandResult refused =
      RunCommand(std::string(KOMUFS_DAEMON) + " -f -o " + Quoted("dump=" + planted) + " " + Quoted(mountPoint), 20);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(refused.output, "komufs: dump=" + planted + " is refused: it is a symbolic link\n");
  if (komutest::IsKomufsMounted(mountPoint)) {
    ADD_FAILURE() << "mounted with a link at dump=";
    RunCommand("fusermount3 -u -z " + Quoted(mountPoint), 10);
  }

  std::string why = komutest::WhyMountsCannotRun();
  if (why.empty()) {
    komutest::Daemon daemon;
    ASSERT_TRUE(daemon.Start(mountPoint, "size=1m,dump=" + dump, directory + "/log")) << daemon.Log();
    CommandResult plant = RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " + Quoted(victim) +
                                         " " + Quoted(dump),
                                     30);
    EXPECT_EQ(plant.status, 0) << plant.output;
    EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
    EXPECT_NE(daemon.Log().find("KOMU:DumpFileSystem: Refusing to write file \"" + dump + "\": it is a symbolic link."),
              std::string::npos)
        << daemon.Log();
    struct stat info;
    EXPECT_EQ(lstat(dump.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
  }
  std::string content;
  EXPECT_TRUE(ReadFile(victim, &content));
  EXPECT_EQ(content, precious);
  RunCommand("rm -rf " + Quoted(directory), 30);
  if (!why.empty()) GTEST_SKIP() << "the link planted during a mount was not tried: " << why;
}

}  // namespace
