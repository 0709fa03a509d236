// state=: a volume that survives unmount, a new mount, a full disk for its
// state file and a kill -9 of the daemon after a checkpoint. Real mounts:
// root and /dev/fuse needed, skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "MountFixture.h"

namespace {

using komutest::CommandResult;
using komutest::Quoted;
using komutest::ReadFile;
using komutest::RunCommand;
using komutest::WaitFor;
using komutest::WriteFile;

class State : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = komutest::WhyMountsCannotRun();
    if (!why.empty()) GTEST_SKIP() << why;
    char pattern[] = "/tmp/komufs-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    mountPoint = directory + "/mnt";
    statePath = directory + "/volume.state";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (directory.empty()) return;
    daemon.reset();
    RunCommand("umount -l " + Quoted(directory + "/small") + " 2>/dev/null; rm -rf " + Quoted(directory), 30);
  }

  // A new daemon on the mount point; its log in log-N.
  bool Mount(const std::string& options) {
    daemon = std::make_unique<komutest::Daemon>();
    logPath = directory + "/log-" + std::to_string(++mounts);
    return daemon->Start(mountPoint, options, logPath);
  }
  // Whether a process of the daemon's command line (a checkpoint's child
  // outliving its parent) still runs.
  bool CheckpointChildRunning() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string cmdline;
      if (!ReadFile(entry.path().string() + "/cmdline", &cmdline)) continue;
      if (cmdline.rfind(KOMUFS_DAEMON, 0) == 0 && cmdline.find(statePath) != std::string::npos) return true;
    }
    return false;
  }
  // A child of pid running the daemon (a checkpoint's writer), 0 when none.
  static pid_t CheckpointChildOf(pid_t pid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string stat;
      if (!ReadFile(entry.path().string() + "/stat", &stat)) continue;
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int parent = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 && parent == pid)
        return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
    return 0;
  }
  // Whether the new file a writer makes beside the state is there.
  bool TemporaryFileBesideTheState() const {
    for (const auto& entry : std::filesystem::directory_iterator(directory))
      if (entry.path().filename().string().rfind(".volume.state.komufs-", 0) == 0) return true;
    return false;
  }
  std::string At(const std::string& relative) const { return mountPoint + "/" + relative; }
  CommandResult InMount(const std::string& command) { return RunCommand("cd " + Quoted(mountPoint) + " && " + command); }
  CommandResult Check(const std::string& path) {
    return RunCommand(std::string(KOMUFS_DAEMON) + " --check-state " + Quoted(path));
  }
  // What the tree looks like to Linux: names, types, modes, owners, sizes,
  // modification and status change times (to the nanosecond field), link
  // counts, link texts, and every extended attribute.
  std::string Listing() {
    CommandResult tree = InMount("find . -path ./.Indices -prune -o -printf '%p %y %m %U %G %s %T@ %C@ %n %l\\n' | sort");
    EXPECT_EQ(tree.status, 0) << tree.output;
    CommandResult attributes = InMount("getfattr -R -h -d -e hex $(ls -A | grep -vx .Indices) 2>&1 | sort");
    EXPECT_EQ(attributes.status, 0) << attributes.output;
    return tree.output + attributes.output;
  }

  std::string directory, mountPoint, statePath, logPath;
  std::unique_ptr<komutest::Daemon> daemon;
  int mounts = 0;
};

TEST_F(State, AVolumeComesBackWholeAfterUnmountAndANewMount) {
  ASSERT_TRUE(Mount("size=256m,state=" + statePath)) << daemon->Log();
  EXPECT_NE(daemon->Log().find("does not exist yet: the volume starts empty"), std::string::npos) << daemon->Log();
  CommandResult made = InMount(
      "mkdir -p docs/deep/er empty-dir && "
      "head -c 5000 /dev/urandom > docs/small && : > docs/empty && "
      "head -c 100000000 /dev/urandom > docs/deep/er/large && "
      "dd if=/dev/urandom of=docs/holes bs=4096 seek=100 count=2 status=none && truncate -s 2000000 docs/holes && "
      "ln -s ../docs/small empty-dir/symbolic && ln docs/small docs/deep/hard && ln docs/small second && "
      "setfattr -n user.note -v 'a note' docs/small && setfattr -n user.bin -v 0x00ff00 docs/deep && "
      "setfattr -n user.big -v 0x$(head -c 3000 /dev/zero | od -An -v -tx1 | tr -d ' \\n') docs/empty && "
      "chmod 0640 docs/small && chmod 2755 docs/deep && chown 1234:4321 docs/deep/er/large && "
      "touch -h -d '2001-02-03 04:05:06.123456' docs/deep/er/large && "
      "touch -d '1960-01-01 00:00:00.5' docs && cp -a . " + Quoted(directory + "/copy"));
  ASSERT_EQ(made.status, 0) << made.output;
  std::string before = Listing();
  ASSERT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  CommandResult check = Check(statePath);
  EXPECT_EQ(check.status, 0) << check.output;
  struct stat info;
  ASSERT_EQ(stat(statePath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_LT(info.st_size, 100000000 + 5000 + 8192 + 1000000) << "the holes are not in the state";

  ASSERT_TRUE(Mount("size=256m,state=" + statePath)) << daemon->Log();
  EXPECT_NE(daemon->Log().find("komufs: loaded " + statePath), std::string::npos) << daemon->Log();
  EXPECT_EQ(Listing(), before);
  CommandResult diff = RunCommand("diff -r --no-dereference -x .Indices " + Quoted(directory + "/copy") + " " + Quoted(mountPoint));
  EXPECT_EQ(diff.status, 0) << diff.output;
  // And once more with compression, through SIGINT.
  ASSERT_EQ(daemon->Stop(SIGINT), 0) << daemon->Log();
  ASSERT_TRUE(Mount("size=256m,dump_compression=zlib,state=" + statePath)) << daemon->Log();
  ASSERT_EQ(daemon->Stop(SIGHUP), 0) << daemon->Log();
  check = Check(statePath);
  EXPECT_NE(check.output.find(", compressed"), std::string::npos) << check.output;
  ASSERT_TRUE(Mount("size=256m,state=" + statePath)) << daemon->Log();
  EXPECT_EQ(Listing(), before);
}

// A loaded volume keeps the name and limits it was saved with; options given
// at the new mount win, each on its own.
TEST_F(State, ALoadKeepsTheSavedNameAndLimitsUnlessOptionsGiveThem) {
  struct Case {
    const char* saved;     // options of the mount that writes the state
    const char* loaded;    // options of the mount that loads it
    long long dataBytes;   // the data limit statfs shows after the load
    long long objects;     // the object limit statfs shows after the load
    const char* name;      // the volume's name in the state it writes back
  };
  const Case cases[] = {
      {"size=64m,nr_inodes=3000,name=Kept", "", 64 << 20, 3000, "Kept"},
      {"size=64m,nr_inodes=3000,name=Kept", "size=32m,nr_inodes=5000,name=Other", 32 << 20, 5000, "Other"},
      {"size=64m,nr_inodes=3000,name=Kept", "nr_inodes=200", 64 << 20, 200, "Kept"},
      {"size=48m,nr_inodes=0", "size=16m", 16 << 20, 0, "mnt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.saved) + " then " + c.loaded);
    std::remove(statePath.c_str());
    ASSERT_TRUE(Mount(std::string(c.saved) + ",state=" + statePath)) << daemon->Log();
    ASSERT_TRUE(WriteFile(At("kept"), "still here"));
    ASSERT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();

    std::string options = std::string(c.loaded) + (*c.loaded ? "," : "") + "state=" + statePath;
    ASSERT_TRUE(Mount(options)) << daemon->Log();
    std::string content;
    EXPECT_TRUE(ReadFile(At("kept"), &content));
    EXPECT_EQ(content, "still here");
    CommandResult limits = RunCommand("stat -f -c '%b %S %c' " + Quoted(mountPoint));
    long long blocks = 0, blockSize = 0, objects = -1;
    ASSERT_EQ(std::sscanf(limits.output.c_str(), "%lld %lld %lld", &blocks, &blockSize, &objects), 3) << limits.output;
    EXPECT_EQ(blocks * blockSize, c.dataBytes);
    EXPECT_EQ(objects, c.objects);
    ASSERT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
    CommandResult check = Check(statePath);
    EXPECT_NE(check.output.find("volume \"" + std::string(c.name) + "\""), std::string::npos) << check.output;
  }
}

TEST_F(State, AStateThatDoesNotLoadFailsTheMountAndStaysAsItWas) {
  ASSERT_TRUE(WriteFile(statePath, "test.", 0600));
  EXPECT_FALSE(Mount("state=" + statePath));
  EXPECT_FALSE(komutest::IsKomufsMounted(mountPoint));
  EXPECT_NE(daemon->Log().find("komufs: the state could not be loaded, nothing is mounted: " + statePath +
                               ": byte 0: not a komufs dump"),
            std::string::npos)
      << daemon->Log();
  std::string content;
  ASSERT_TRUE(ReadFile(statePath, &content));
  EXPECT_EQ(content, "test.");
  CommandResult check = Check(statePath);
  EXPECT_EQ(check.status, 1);
  // A link at state= is refused before anything is read through it.
  std::string link = directory + "/link.state";
  ASSERT_EQ(symlink(statePath.c_str(), link.c_str()), 0);
  EXPECT_FALSE(Mount("state=" + link));
  EXPECT_NE(daemon->Log().find("is refused: it is a symbolic link"), std::string::npos) << daemon->Log();
  EXPECT_FALSE(Mount("checkpoint=5"));
  EXPECT_NE(daemon->Log().find("checkpoint= needs state="), std::string::npos) << daemon->Log();
}

// A full disk for the state file: the unmount says so and exits 1, and the
// previous state is whole.
TEST_F(State, AFullDiskKeepsThePreviousStateAndFailsTheExitStatus) {
  std::string small = directory + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  std::string state = small + "/volume.state";
  ASSERT_TRUE(Mount("state=" + state)) << daemon->Log();
  ASSERT_TRUE(WriteFile(At("kept"), std::string(1000, 'k')));
  ASSERT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  std::string previous;
  ASSERT_TRUE(ReadFile(state, &previous));

  ASSERT_TRUE(Mount("state=" + state + ",checkpoint=1")) << daemon->Log();
  CommandResult big = InMount("head -c 3000000 /dev/urandom > too-big");
  ASSERT_EQ(big.status, 0) << big.output;
  // A checkpoint fails the same way: its writer's line comes through the
  // daemon's log.
  EXPECT_TRUE(WaitFor(komutest::kNewsSeconds, [&] {
    return daemon->Log().find("komufs: checkpoint of " + state + " failed (exit status 1); the previous state is kept") !=
           std::string::npos;
  })) << daemon->Log();
  EXPECT_NE(daemon->Log().find("komufs: checkpoint: KOMU:CompressSome: Unable to write to dump file, error code 28"),
            std::string::npos)
      << daemon->Log();
  EXPECT_EQ(daemon->Stop(SIGTERM), 1) << daemon->Log();
  EXPECT_NE(daemon->Log().find("error code 28 (No space left on device)"), std::string::npos) << daemon->Log();
  EXPECT_NE(daemon->Log().find("the state could not be written to " + state + "; the previous state there is kept"),
            std::string::npos)
      << daemon->Log();
  std::string after;
  ASSERT_TRUE(ReadFile(state, &after));
  EXPECT_EQ(after, previous);
  CommandResult files = RunCommand("ls -A " + Quoted(small));
  EXPECT_EQ(files.output, "volume.state\n") << "no temporary file is left";
}

// kill -9 loses only what changed since the last checkpoint, whether it
// comes between checkpoints or while one is written.
TEST_F(State, AKilledDaemonLeavesTheLastCheckpoint) {
  ASSERT_TRUE(Mount("state=" + statePath + ",checkpoint=1")) << daemon->Log();
  ASSERT_TRUE(WriteFile(At("before"), "written before a checkpoint"));
  ASSERT_TRUE(WaitFor(komutest::kNewsSeconds, [&] {
    return daemon->Log().find("komufs: checkpoint written to " + statePath) != std::string::npos;
  })) << daemon->Log();
  // Changes go on while checkpoints come every second; the kill falls
  // wherever it falls, inside a checkpoint or between two.
  CommandResult busy = InMount("for i in $(seq 1 300); do head -c 20000 /dev/urandom > busy-$i; done");
  ASSERT_EQ(busy.status, 0) << busy.output;
  pid_t pid = daemon->pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(daemon->Stop(SIGKILL, 10), -1);
  RunCommand("fusermount3 -u -z " + Quoted(mountPoint));
  // A checkpoint's child may still be writing: it ends on its own.
  EXPECT_TRUE(WaitFor(komutest::kNewsSeconds, [&] { return !CheckpointChildRunning(); }));
  CommandResult check = Check(statePath);
  EXPECT_EQ(check.status, 0) << check.output;

  ASSERT_TRUE(Mount("state=" + statePath)) << daemon->Log();
  std::string content;
  ASSERT_TRUE(ReadFile(At("before"), &content));
  EXPECT_EQ(content, "written before a checkpoint");
}

// A kill -9 of the daemon and of the checkpoint it is writing: the state
// file is the previous one, whole, and loads.
TEST_F(State, AKillInsideACheckpointLeavesThePreviousState) {
  ASSERT_TRUE(Mount("size=1g,state=" + statePath)) << daemon->Log();
  ASSERT_TRUE(WriteFile(At("first"), "the previous state"));
  ASSERT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Log();
  std::string previous;
  ASSERT_TRUE(ReadFile(statePath, &previous));

  ASSERT_TRUE(Mount("size=1g,state=" + statePath + ",checkpoint=1")) << daemon->Log();
  // Enough data that writing it takes a while; the checkpoint is caught
  // while its new file beside the state grows.
  CommandResult data = InMount("head -c 400000000 /dev/urandom > big");
  ASSERT_EQ(data.status, 0) << data.output;
  // A writer is stopped while its new file is there (it has not renamed it
  // over the state yet): the state file now is the last whole one, which
  // must be what stays.
  pid_t child = 0;
  std::string last;
  ASSERT_TRUE(WaitFor(komutest::kNewsSeconds, [&] {
    child = CheckpointChildOf(daemon->pid());
    if (child <= 0 || !TemporaryFileBesideTheState()) return false;
    kill(child, SIGSTOP);
    if (TemporaryFileBesideTheState() && ReadFile(statePath, &last)) return true;
    kill(child, SIGCONT);
    return false;
  })) << daemon->Log();
  kill(child, SIGKILL);
  kill(daemon->pid(), SIGKILL);
  EXPECT_EQ(daemon->Stop(SIGKILL, 10), -1);
  RunCommand("fusermount3 -u -z " + Quoted(mountPoint));
  std::string after;
  ASSERT_TRUE(ReadFile(statePath, &after));
  EXPECT_TRUE(after == last) << "the state changed after its writer was killed";
  CommandResult check = Check(statePath);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_TRUE(TemporaryFileBesideTheState()) << "the killed writer's file is left";
  // A file of such a name that no writer made (another mode) stays.
  std::string look = directory + "/.volume.state.komufs-0123456789ab";
  ASSERT_TRUE(WriteFile(look, "not a writer's", 0644));
  ASSERT_TRUE(Mount("state=" + statePath)) << daemon->Log();
  EXPECT_NE(daemon->Log().find("komufs: removed 1 unfinished state file beside " + statePath), std::string::npos)
      << daemon->Log();
  EXPECT_EQ(access(look.c_str(), F_OK), 0);
  ASSERT_EQ(unlink(look.c_str()), 0);
  EXPECT_FALSE(TemporaryFileBesideTheState());
  std::string content;
  ASSERT_TRUE(ReadFile(At("first"), &content));
  EXPECT_EQ(content, "the previous state");
}

}  // namespace
