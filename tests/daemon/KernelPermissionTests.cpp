// The default mount (the kernel's default_permissions check, also when asked for by name): the kernel checks permissions and
// opens files without asking the daemon, whose reads and writes then come
// with no handle of its own. Needs root and /dev/fuse (skipped otherwise,
// see MountFixture.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "MountFixture.h"

namespace {

using komutest::CommandResult;
using komutest::Quoted;
using komutest::kNewsSeconds;
using komutest::ReadFile;
using komutest::RunCommand;
using komutest::WaitFor;
using komutest::WriteFile;

class DaemonKernelPermissions : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "default_permissions,allow_other,size=1m"; }
  CommandResult As(const std::string& ids, const std::string& command) {
    return RunCommand("setpriv " + ids + " sh -c " + Quoted(command), 30);
  }
  CommandResult AsNobody(const std::string& command) {
    return As("--reuid=65534 --regid=65534 --clear-groups", command);
  }
};

TEST_F(DaemonKernelPermissions, FilesReadAndWriteWithoutOpens) {
  std::string path = At("f");
  ASSERT_TRUE(WriteFile(path, "hello, world"));
  std::string content;
  ASSERT_TRUE(ReadFile(path, &content));
  EXPECT_EQ(content, "hello, world");

  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(pwrite(fd, "!", 1, 0), 1);  // O_APPEND ignores the position
  ASSERT_EQ(close(fd), 0);
  ASSERT_TRUE(ReadFile(path, &content));
  EXPECT_EQ(content, "hello, world!");

  // O_TRUNC on an existing file: the kernel truncates by setattr.
  fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  ASSERT_EQ(close(fd), 0);
  ASSERT_TRUE(ReadFile(path, &content));
  EXPECT_EQ(content, "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);

  // Sparse and large writes, read back by another descriptor.
  fd = open(At("sparse").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  std::string big(300 << 10, 'b');
  ASSERT_EQ(pwrite(fd, big.data(), big.size(), 100000), static_cast<ssize_t>(big.size()));
  ASSERT_EQ(close(fd), 0);
  ASSERT_TRUE(ReadFile(At("sparse"), &content));
  EXPECT_EQ(content, std::string(100000, '\0') + big);

  // An unlinked file stays readable and writable through what holds it.
  fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(pwrite(fd, "!", 1, 3), 1);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);  // the read goes to the volume
  char buffer[8] = {};
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 4);
  EXPECT_STREQ(buffer, "new!");
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(BugLines(), "");
}

TEST_F(DaemonKernelPermissions, FillingUpFailsTheWriteAndLosesNothingWritten) {
  EXPECT_GT(FillUpLosingNothing(), 0u);
}

// The kernel's rule decides at open, supplementary groups included; a
// descriptor keeps what its open allowed.
TEST_F(DaemonKernelPermissions, TheKernelsRulesDecideAtOpen) {
  ASSERT_TRUE(WriteFile(At("private"), "secret", 0600));
  ASSERT_TRUE(WriteFile(At("public"), "open", 0644));
  ASSERT_TRUE(WriteFile(At("team"), "shared", 0640));
  ASSERT_EQ(chown(At("team").c_str(), 0, 4321), 0);
  ASSERT_EQ(mkdir(At("closed").c_str(), 0755), 0);
  ASSERT_EQ(chmod(mountPoint.c_str(), 0777), 0);

  EXPECT_EQ(AsNobody("cat " + Quoted(At("public"))).output, "open");
  CommandResult r = AsNobody("cat " + Quoted(At("private")));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
  EXPECT_NE(AsNobody("echo x > " + Quoted(At("public"))).status, 0);
  EXPECT_NE(AsNobody("touch " + Quoted(At("closed/inside"))).status, 0);
  r = As("--reuid=65534 --regid=65534 --groups=4321", "cat " + Quoted(At("team")));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "shared");

  r = AsNobody("exec 3>" + Quoted(At("readonly")) + " && chmod 0444 " + Quoted(At("readonly")) +
               " && echo late >&3 && exec 3>&- && cat " + Quoted(At("readonly")));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "late\n");
  EXPECT_NE(AsNobody("echo again > " + Quoted(At("readonly"))).status, 0);
  std::string content;
  ASSERT_TRUE(ReadFile(At("public"), &content));
  EXPECT_EQ(content, "open");
}

// A read that reaches the volume sets the access date when its file is
// closed again at once; the kernel hears of it.
TEST_F(DaemonKernelPermissions, TheAccessDateOfAReadShows) {
  std::string path = At("read-me");
  ASSERT_TRUE(WriteFile(path, "contents"));
  struct timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << strerror(errno);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  char buffer[8];
  ASSERT_EQ(read(fd, buffer, sizeof buffer), 8);
  struct stat st {};
  EXPECT_TRUE(WaitFor(kNewsSeconds, [&] { return stat(path.c_str(), &st) == 0 && st.st_atim.tv_sec != 946684800; }));
  EXPECT_GT(st.st_atim.tv_sec, 946684800) << "the access date of the read never showed";
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
  ASSERT_EQ(close(fd), 0);
}

}  // namespace
