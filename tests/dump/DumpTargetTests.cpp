// The kernel's file calls as the dump uses them to write its file without
// trusting the place: open_replacement, writes, commit_replacement, close.
// Cases with files of another user need root (chown) and are skipped without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "dump/DumpTestSupport.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

// Cases that use this id chown to it, which needs root, so they run only there. It just has to
// differ from the effective user, which is 0 in those runs.
constexpr uid_t kOtherUser = 65534;
// Longer than kNew (32 bytes against 12), so a write into the old file without truncation would
// leave a tail and fail the comparison with kNew.
const std::string kOld = "the old dump, which must survive";
const std::string kNew = "the new dump";

// Every entry counts, dotfiles and dangling links included, so a hidden temporary file shows up
// when two of these sets are compared. A directory that cannot be opened throws, which fails the
// test.
std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// Uses lstat because stat would follow the link and describe its target. A missing path answers
// false too.
bool IsSymlink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Gives each test its own scratch directory holding only the victim file. Members are public
// because the plant functions in the table below build their scenes through them.
class ReplacementFile : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    victim = scratch.File("victim");
    WriteHostFile(victim, kOld);
  }
  // Disarms a write failure that a test set up but did not use up, for instance after stopping at
  // an ASSERT, so that it cannot hit the next test.
  void TearDown() override { kernel::FailFileWrite(0, 0); }

  // A directory in the scratch one with this mode (set past the umask).
  std::string Directory(const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string path = scratch.File(name);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    // An owner of 0 means "leave it as it is", not "give it to root". The group id of -1 keeps the
    // group.
    if (owner != 0) {
      EXPECT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so the exact bits, the
    // sticky one included, need a chmod.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // Writes kNew through a replacement of target; "" on success, else the step that failed.
  std::string Replace(const std::string& target) {
    const char* refusal = nullptr;
    int fd = kernel::open_replacement(target.c_str(), &refusal);
    // The refusal text stays null when the open failed with an ordinary error, so it is replaced
    // by an empty string before it is appended.
    if (fd < 0) return std::string("open: ") + std::strerror(errno) + " " + (refusal ? refusal : "");
    if (kernel::write(fd, kNew.data(), kNew.size()) != static_cast<ssize_t>(kNew.size())) return "write";
    // Syncing comes before the commit so that the data is written out before the rename puts it
    // under the target's name. The commit must also come before the close, which discards an
    // uncommitted file.
    if (kernel::fsync(fd) != 0) return "fsync";
    if (kernel::commit_replacement(fd) != 0) return std::string("commit: ") + std::strerror(errno);
    if (kernel::close(fd) != 0) return "close";
    return "";
  }

  ScratchDirectory scratch;
  std::string victim;  // a file a link may point at; must keep kOld
};

// One scene that open_replacement must refuse. CheckRefusals runs plant, then compares the refusal
// text exactly, so a case also pins down which check answers first.
struct RefusedCase {
  const char* name;
  // Picks the test that runs the case: true for scenes that give something to kOtherUser.
  bool needsRoot;
  std::function<std::string(ReplacementFile&)> plant;  // makes the scene, answers the target
  const char* refusal;
};

// Scenes share names such as "dump", "open" and "sticky". This works only because CheckRefusals
// removes them after each case; a scene with a new top-level name needs adding to that cleanup.
const RefusedCase kRefused[] = {
    {"a link to a file", false,
     [](ReplacementFile& t) {
       std::string target = t.scratch.File("dump");
       EXPECT_EQ(symlink(t.victim.c_str(), target.c_str()), 0);
       return target;
     },
     "it is a symbolic link"},
    {"a dangling link", false,
     [](ReplacementFile& t) {
       std::string target = t.scratch.File("dump");
       // An open that followed this link and created the file would make "made-through-the-link",
       // which the comparison of the scratch directory's names would catch.
       EXPECT_EQ(symlink(t.scratch.File("made-through-the-link").c_str(), target.c_str()), 0);
       return target;
     },
     "it is a symbolic link"},
    {"a FIFO (opening it would block)", false,
     [](ReplacementFile& t) {
       std::string target = t.scratch.File("dump");
       EXPECT_EQ(mkfifo(target.c_str(), 0600), 0);
       return target;
     },
     "it is a FIFO"},
    {"a directory", false,
     [](ReplacementFile& t) {
       std::string target = t.scratch.File("dump");
       EXPECT_EQ(mkdir(target.c_str(), 0700), 0);
       return target;
     },
     "it is a directory"},
    {"a device", false, [](ReplacementFile&) { return std::string("/dev/null"); }, "it is not a regular file"},
    {"a path ending in a directory", false, [](ReplacementFile& t) { return t.scratch.File("."); },
     "the path names a directory"},
    {"a directory all may write", false,
     [](ReplacementFile& t) { return t.Directory("open", 0777) + "/dump"; },
     "other users may write in its directory, which is not sticky"},
    {"a directory its group may write, with our file", false,
     [](ReplacementFile& t) {
       // Group write alone is enough for a refusal, and a file of ours already at the target does
       // not change that.
       std::string target = t.Directory("group", 0770) + "/dump";
       WriteHostFile(target, kOld);
       return target;
     },
     "other users may write in its directory, which is not sticky"},
    {"a directory all may write on the path", false,
     [](ReplacementFile& t) {
       // The target's own directory is private here, but whoever may write in its parent could
       // rename it away and put another in its place.
       std::string sub = t.Directory("open", 0777) + "/sub";
       EXPECT_EQ(mkdir(sub.c_str(), 0700), 0);
       return sub + "/dump";
     },
     "other users may write in a directory on its path, which is not sticky"},
    {"a directory of another user on the path", true,
     [](ReplacementFile& t) {
       // Mode 0755 gives write permission to the owner alone, but the owner is the other user, so
       // the directory counts as writable by others.
       std::string sub = t.Directory("theirs", 0755, kOtherUser) + "/sub";
       EXPECT_EQ(mkdir(sub.c_str(), 0700), 0);
       return sub + "/dump";
     },
     "other users may write in a directory on its path, which is not sticky"},
    {"another user's link on the path, in a sticky directory", true,
     [](ReplacementFile& t) {
       // The sticky bit stops users from removing or renaming each other's entries, but anyone may
       // still add one. So the directory passes, and the owner of the entry in it decides.
       std::string link = t.Directory("sticky", 01777) + "/elsewhere";
       EXPECT_EQ(symlink(t.scratch.File("").c_str(), link.c_str()), 0);
       // lchown changes the link itself; chown would follow it and give away the scratch
       // directory.
       EXPECT_EQ(lchown(link.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       return link + "/dump";
     },
     "its path goes through a directory or link of another user"},
    {"another user's directory on the path, in a sticky directory", true,
     [](ReplacementFile& t) {
       std::string theirs = t.Directory("sticky", 01777) + "/theirs";
       EXPECT_EQ(mkdir(theirs.c_str(), 0700), 0);
       EXPECT_EQ(chown(theirs.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       return theirs + "/dump";
     },
     "its path goes through a directory or link of another user"},
    {"a directory of another user", true,
     [](ReplacementFile& t) { return t.Directory("theirs", 0755, kOtherUser) + "/dump"; },
     "other users may write in its directory, which is not sticky"},
    {"another user's file in a sticky directory", true,
     [](ReplacementFile& t) {
       // Same sticky directory as above, but now the foreign entry is the target itself, which has
       // its own refusal text.
       std::string target = t.Directory("sticky", 01777) + "/dump";
       WriteHostFile(target, kOld);
       EXPECT_EQ(chown(target.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       return target;
     },
     "it belongs to another user in a shared directory"},
    {"another user's link in a sticky directory", true,
     [](ReplacementFile& t) {
       std::string target = t.Directory("sticky", 01777) + "/dump";
       EXPECT_EQ(symlink(t.victim.c_str(), target.c_str()), 0);
       // Again lchown, so that the victim keeps its owner. The expected text shows that being a
       // link is reported ahead of belonging to another user.
       EXPECT_EQ(lchown(target.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       return target;
     },
     "it is a symbolic link"},
};

// Each refusal: EPERM with its text, the same text for the daemon's check,
// nothing created or changed anywhere, no descriptor kept.
void CheckRefusals(ReplacementFile& test, bool rootCases) {
  int number = 0;
  for (const RefusedCase& c : kRefused) {
    if (c.needsRoot != rootCases) continue;
    SCOPED_TRACE(c.name);
    std::string target = c.plant(test);
    // Everything before the last slash: "/dev" for the device case, and the scratch directory for
    // the path ending in ".".
    std::string directory = target.substr(0, target.rfind('/'));
    // Two snapshots, because a scene may sit deeper than the scratch directory: a stray file could
    // appear beside the target or at the top, where the links point.
    std::set<std::string> before = Names(directory), scratchBefore = Names(test.scratch.File(""));
    int files = kernel::OpenFileCount();
    const char* refusal = nullptr;
    errno = 0;
    EXPECT_EQ(kernel::open_replacement(target.c_str(), &refusal), -1);
    EXPECT_EQ(kernel::errnoValue(), EPERM);
    ASSERT_NE(refusal, nullptr);
    EXPECT_STREQ(refusal, c.refusal);
    EXPECT_EQ(kernel::ReplacementRefusal(target), c.refusal);
    EXPECT_EQ(kernel::OpenFileCount(), files);
    EXPECT_EQ(Names(directory), before);
    EXPECT_EQ(Names(test.scratch.File("")), scratchBefore);
    EXPECT_EQ(ReadHostFile(test.victim), kOld);
    // Clean up for the next case (its scene may reuse the names).
    std::filesystem::remove_all(test.scratch.File("dump"));
    // remove_all accepts names that do not exist and removes a link without following it, so one
    // list serves all scenes and the victim survives.
    for (const char* name : {"open", "group", "theirs", "sticky"}) std::filesystem::remove_all(test.scratch.File(name));
    number++;
  }
  // Guards against a pass in which the filter on needsRoot matched no case at all.
  EXPECT_GT(number, 0);
}

TEST_F(ReplacementFile, RefusedTargetsAreLeftAloneAndNothingIsCreated) { CheckRefusals(*this, false); }

TEST_F(ReplacementFile, RefusedTargetsOfOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  CheckRefusals(*this, true);
}

TEST_F(ReplacementFile, AcceptedTargetsAreReplacedWholeWithMode0600) {
  struct Case {
    const char* name;
    const char* directoryName;  // nullptr: the private scratch directory
    // Used only together with directoryName.
    mode_t directoryMode;
    bool existing;  // an old file of ours (mode 0644) is there
    mode_t umaskValue;
  };
  // The umasks show that the final mode does not depend on them: 0600 under 0277 would come out as
  // 0400, and a file created with 0666 under umask 0 would stay 0666.
  const Case cases[] = {
      {"new file", nullptr, 0, false, 022},
      {"over our old file", nullptr, 0, true, 022},
      {"no umask", nullptr, 0, false, 0},
      {"a umask that takes the owner's write bit", nullptr, 0, true, 0277},
      {"new file in a sticky directory", "sticky", 01777, false, 022},
      {"our file in a sticky directory", "sticky", 01777, true, 022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string directory =
        c.directoryName != nullptr ? Directory(c.directoryName, c.directoryMode) : scratch.File("");
    std::string target = directory + "/dump";
    ino_t oldInode = 0;
    if (c.existing) {
      WriteHostFile(target, kOld);
      // Differs from the expected 0600, so a replacement that copied the old file's mode would be
      // noticed.
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
      struct stat info;
      ASSERT_EQ(stat(target.c_str(), &info), 0);
      // A new inode number proves a new file. The old number cannot be reused by it, because the
      // old file still exists while the new one is being written.
      oldInode = info.st_ino;
    }
    // Inserting "dump" changes nothing when the old file is already there, so the one expectation
    // fits both kinds of case.
    std::set<std::string> expected = Names(directory);
    expected.insert("dump");
    EXPECT_EQ(kernel::ReplacementRefusal(target), "");
    int files = kernel::OpenFileCount();
    // The umask belongs to the whole process, so it is set for the replacement alone and restored
    // before the checks and the next case's setup.
    mode_t oldMask = umask(c.umaskValue);
    std::string failed = Replace(target);
    umask(oldMask);
    EXPECT_EQ(failed, "");
    EXPECT_EQ(kernel::OpenFileCount(), files);
    EXPECT_EQ(ReadHostFile(target), kNew);
    struct stat info;
    // lstat, so that a link to a regular file would not pass as one.
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    if (c.existing) {
      EXPECT_NE(info.st_ino, oldInode) << "written in place";
    }
    EXPECT_EQ(Names(directory), expected) << "a temporary file was left";
    std::filesystem::remove(target);
    if (c.directoryName != nullptr) std::filesystem::remove_all(directory);
  }
}

// Links of our own on the way are followed, relative or absolute, also in a
// sticky directory: nobody else can have put them there.
TEST_F(ReplacementFile, OurOwnLinksOnThePathAreFollowed) {
  std::string real = Directory("real", 0700);
  std::string sticky = Directory("sticky", 01777);
  // A relative link is resolved from the directory that holds it, so "real" here means the one in
  // the scratch directory.
  ASSERT_EQ(symlink("real", scratch.File("relative").c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), (sticky + "/absolute").c_str()), 0);
  // Takes two hops: from the sticky directory up to "relative", and from there to "real".
  ASSERT_EQ(symlink("../relative", (sticky + "/chained").c_str()), 0);
  for (const std::string& target :
       {scratch.File("relative/a"), sticky + "/absolute/b", sticky + "/chained/./c", sticky + "/../real/d"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(kernel::ReplacementRefusal(target), "");
    EXPECT_EQ(Replace(target), "");
  }
  // All four paths must end in the same directory, and the exact set also rules out leftover
  // temporary files.
  EXPECT_EQ(Names(real), (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(ReadHostFile(real + "/c"), kNew);
  // A loop of links ends in an error, not a hang.
  ASSERT_EQ(symlink("loop", scratch.File("loop").c_str()), 0);
  EXPECT_EQ(kernel::open_replacement(scratch.File("loop/dump").c_str(), nullptr), -1);
  EXPECT_EQ(kernel::errnoValue(), ELOOP);
}

// What the checks saw can change before the rename: a link planted at the
// target meanwhile is replaced, never written through.
TEST_F(ReplacementFile, ALinkPlantedBeforeTheRenameIsReplacedNotFollowed) {
  std::string target = scratch.File("dump");
  int fd = kernel::open_replacement(target.c_str(), nullptr);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kernel::write(fd, kNew.data(), kNew.size()), static_cast<ssize_t>(kNew.size()));
  // symlink fails when the name exists, so this also shows that open_replacement has not created
  // anything at the target yet.
  ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
  EXPECT_EQ(kernel::commit_replacement(fd), 0);
  EXPECT_EQ(kernel::close(fd), 0);
  // rename replaces the link itself, so the name now belongs to the regular file and the victim is
  // not touched.
  EXPECT_FALSE(IsSymlink(target));
  EXPECT_EQ(ReadHostFile(target), kNew);
  EXPECT_EQ(ReadHostFile(victim), kOld);
  EXPECT_EQ(Names(scratch.File("")), (std::set<std::string>{"dump", "victim"}));
}

// Every way a replacement can end unfinished leaves the old target whole and
// no new file behind: a failed write, a failed rename (a directory planted at
// the target), or no commit at all.
TEST_F(ReplacementFile, AnUnfinishedReplacementLeavesTheOldTargetAndNothingBehind) {
  struct Case {
    const char* name;
    bool failWrite;
    bool plantDirectory;
  };
  // With both flags false, the write succeeds and the descriptor is closed without a commit.
  const Case cases[] = {{"failed write", true, false}, {"failed rename", false, true}, {"no commit", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = scratch.File("dump");
    // The failed rename case starts without an old file, as the name must be free for the mkdir
    // further down.
    if (!c.plantDirectory) WriteHostFile(target, kOld);
    std::set<std::string> before = Names(scratch.File(""));
    int files = kernel::OpenFileCount();
    int fd = kernel::open_replacement(target.c_str(), nullptr);
    ASSERT_GE(fd, 0);
    // An open replacement counts as exactly one file until it is closed.
    EXPECT_EQ(kernel::OpenFileCount(), files + 1);
    // The new file is beside the target, hidden, named after it, and private from the start.
    std::set<std::string> during = Names(scratch.File(""));
    ASSERT_EQ(during.size(), before.size() + 1);
    for (const std::string& name : during) {
      if (before.count(name) == 0) {
        // rfind with position 0 tests only the start of the string, so this checks the prefix and
        // leaves the rest of the name open.
        EXPECT_EQ(name.rfind(".dump.komufs-", 0), 0u) << name;
      }
    }
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (c.failWrite) {
      // Makes the next write fail with EIO.
      kernel::FailFileWrite(1, EIO);
      EXPECT_EQ(kernel::write(fd, kNew.data(), kNew.size()), -1);
    } else {
      ASSERT_EQ(kernel::write(fd, kNew.data(), kNew.size()), static_cast<ssize_t>(kNew.size()));
    }
    if (c.plantDirectory) {
      // Planted only after the open, which would have refused a directory at the target. The
      // rename then meets it and fails with EISDIR.
      ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
      // The directory is the test's own addition and must survive, so it joins the names expected
      // after the close.
      before.insert("dump");
      EXPECT_EQ(kernel::commit_replacement(fd), -1);
      EXPECT_EQ(kernel::errnoValue(), EISDIR);
    }
    // Closing removes the uncommitted file and still succeeds, also after a failed write or
    // commit.
    EXPECT_EQ(kernel::close(fd), 0);
    EXPECT_EQ(kernel::OpenFileCount(), files);
    EXPECT_EQ(Names(scratch.File("")), before);
    if (c.plantDirectory) {
      struct stat dir;
      EXPECT_EQ(lstat(target.c_str(), &dir), 0);
      EXPECT_TRUE(S_ISDIR(dir.st_mode));
    } else {
      EXPECT_EQ(ReadHostFile(target), kOld);
    }
    std::filesystem::remove_all(target);
  }
}

TEST_F(ReplacementFile, BadArgumentsAndMissingDirectoriesAreErrorsNotRefusals) {
  // A non-null start value shows that the call itself resets the pointer when it fails without a
  // refusal.
  const char* refusal = "untouched";
  EXPECT_EQ(kernel::open_replacement(nullptr, &refusal), -1);
  EXPECT_EQ(kernel::errnoValue(), EINVAL);
  EXPECT_EQ(refusal, nullptr);
  EXPECT_EQ(kernel::open_replacement("", &refusal), -1);
  EXPECT_EQ(kernel::errnoValue(), EINVAL);
  std::string missing = scratch.File("no-such-directory/dump");
  EXPECT_EQ(kernel::open_replacement(missing.c_str(), &refusal), -1);
  EXPECT_EQ(kernel::errnoValue(), ENOENT);
  EXPECT_EQ(refusal, nullptr);
  // ReplacementRefusal describes this failure in its text, whereas open_replacement reports it
  // through ENOENT and leaves the refusal null.
  EXPECT_EQ(kernel::ReplacementRefusal(missing), "its directory cannot be opened (No such file or directory)");
  // commit_replacement knows only its own descriptors, and each once.
  int plain = kernel::open(victim.c_str(), K_O_RDONLY, 0);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(kernel::commit_replacement(plain), -1);
  EXPECT_EQ(kernel::errnoValue(), EBADF);
  EXPECT_EQ(kernel::close(plain), 0);
  std::string target = scratch.File("dump");
  int fd = kernel::open_replacement(target.c_str(), nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kernel::commit_replacement(fd), 0);
  // The descriptor is still open here, but its one commit is spent; the close below works as
  // usual.
  EXPECT_EQ(kernel::commit_replacement(fd), -1);
  EXPECT_EQ(kernel::errnoValue(), EBADF);
  EXPECT_EQ(kernel::close(fd), 0);
  // Committing without a write gives an empty file. A missing one would read as nullopt and not
  // equal "".
  EXPECT_EQ(ReadHostFile(target), "");
}

}  // namespace
