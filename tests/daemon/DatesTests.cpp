// The dates Linux programs read through the mount (make, rsync and backup
// tools compare them): which of an object's modification and status-change
// dates, and of its directory's, each change moves, on komufs as on a tmpfs
// beside it (see SharedVolumeFixture.h); and a write through a shared
// mapping, compared with a tmpfs made in the test. Needs root and /dev/fuse
// (skipped otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "MountFixture.h"
#include "SharedVolumeFixture.h"

namespace {

using komutest::kRoot;
using komutest::Step;
using komutest::Want;

using DaemonDates = komutest::SharedVolume;

// A step that dates `before` and the directory in the past (the status-change
// date can only be set to now: it is compared at full precision), runs `op`,
// and prints what moved: "mtime ctime | dir-mtime dir-ctime" as far as each
// moved. `after` is the object's name once op ran (a rename's new name).
Step Probe(const std::string& before, const std::string& op, const std::string& after, const std::string& shows) {
  std::string command =
      "touch -h -d '2001-02-03 04:05:06' " + before + " . && b=$(stat -c '%.9Y %.9Z' " + before +
      " .) && sleep 0.05 && { " + op + " ; } >/dev/null 2>&1 && a=$(stat -c '%.9Y %.9Z' " + after +
      " .) && set -- $b $a && out= && "
      "{ [ \"$1\" = \"$5\" ] || out=\"$out mtime\"; } && { [ \"$2\" = \"$6\" ] || out=\"$out ctime\"; } && "
      "out=\"$out |\" && "
      "{ [ \"$3\" = \"$7\" ] || out=\"$out dir-mtime\"; } && { [ \"$4\" = \"$8\" ] || out=\"$out dir-ctime\"; } && "
      "echo \"moved:$out.\"";
  return Step{kRoot, command, Want::kSucceeds, "moved: " + shows + "."};
}

Step Probe(const std::string& object, const std::string& op, const std::string& shows) {
  return Probe(object, op, object, shows);
}

// Writes that change data, with the size kept and not, and the changes of a
// file's metadata; then after the kernel's caches are dropped (the dates
// the volume keeps, not only those the kernel cached).
TEST_F(DaemonDates, ChangesOfAFileMoveItsDatesAsOnTmpfs) {
  ExpectSameOutcome({
      {kRoot, "printf hello > f", Want::kSucceeds},
      Probe("f", "printf XY | dd of=f bs=1 seek=1 conv=notrunc status=none", "mtime ctime |"),
      Probe("f", "printf AB | dd of=f conv=notrunc status=none && echo 3 > /proc/sys/vm/drop_caches",
            "mtime ctime |"),
      Probe("f", "printf Z >> f", "mtime ctime |"),
      Probe("f", "truncate -s 3 f", "mtime ctime |"),
      Probe("f", "chmod 600 f", "ctime |"),
      Probe("f", "chown 2001:2001 f", "ctime |"),
      Probe("f", "chown 2001 f", "ctime |"),  // the owner it has
      Probe("f", "touch -m -d '2005-01-01 00:00:00' f", "mtime ctime |"),
      Probe("f", "setfattr -n user.k -v v f", "ctime |"),
      Probe("f", "setfattr -n user.k -v w f", "ctime |"),
      Probe("f", "setfattr -x user.k f", "ctime |"),
      Probe("f", "cat f", "|"),
      {kRoot, "echo 3 > /proc/sys/vm/drop_caches; stat -c '%s %a' f", Want::kSucceeds, "3 600"},
  });
}

// New names, names that go and names that move: the object's status-change
// date (a file that gains or loses a name, a renamed one) and its directory's
// modification and status-change dates.
TEST_F(DaemonDates, ChangesOfNamesMoveTheDatesOfTheObjectAndTheDirectory) {
  ExpectSameOutcome({
      {kRoot, "printf hello > f && printf x > h && printf y > r && mkdir sub", Want::kSucceeds},
      Probe(".", "printf q > new", "mtime ctime | dir-mtime dir-ctime"),
      Probe(".", "mkdir d", "mtime ctime | dir-mtime dir-ctime"),
      Probe(".", "ln -s f s", "mtime ctime | dir-mtime dir-ctime"),
      Probe("f", "ln f g", "ctime | dir-mtime dir-ctime"),
      Probe("f", "rm g", "ctime | dir-mtime dir-ctime"),
      Probe("h", "mv h h2", "h2", "ctime | dir-mtime dir-ctime"),
      Probe("r", "mv r h2", "h2", "ctime | dir-mtime dir-ctime"),
      Probe("sub", "mv new sub/", "mtime ctime | dir-mtime dir-ctime"),
      Probe(".", "rm s", "mtime ctime | dir-mtime dir-ctime"),
      Probe(".", "rmdir d", "mtime ctime | dir-mtime dir-ctime"),
      Probe(".", "printf over > h2", "|"),  // an existing file opened: no new name
  });
}

// Which dates moved for a path after `change` ran, dated in the past first:
// "mtime ctime" as far as each moved.
std::string DatesMovedBy(const std::string& path, const std::function<bool()>& change) {
  timespec past[2] = {{981173106, 0}, {981173106, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), past, 0) != 0) return "utimensat failed";
  struct stat before{};
  if (stat(path.c_str(), &before) != 0) return "stat failed";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!change()) return "the change failed";
  struct stat after{};
  if (stat(path.c_str(), &after) != 0) return "stat failed";
  std::string moved;
  if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    moved += "mtime ";
  if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
    moved += "ctime";
  return moved;
}

// Writes "W" at the start of path through a shared mapping, written back
// with msync.
bool WriteThroughMapping(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  bool done = map != MAP_FAILED;
  if (done) {
    static_cast<char*>(map)[0] = 'W';
    done = msync(map, 4096, MS_SYNC) == 0;
    munmap(map, 4096);
  }
  return close(fd) == 0 && done;
}

class DaemonMappedWrite : public komutest::MountedVolume {};

TEST_F(DaemonMappedWrite, AWriteThroughASharedMappingMovesTheDatesAsOnTmpfs) {
  const std::string tmpfs = directory + "/tmpfs";
  ASSERT_EQ(mkdir(tmpfs.c_str(), 0755), 0);
  ASSERT_EQ(komutest::RunCommand("mount -t tmpfs -o size=16m tmpfs " + komutest::Quoted(tmpfs), 20).status, 0);
  std::vector<std::string> outcomes;
  for (const std::string& root : {tmpfs, mountPoint}) {
    const std::string path = root + "/mapped";
    ASSERT_TRUE(komutest::WriteFile(path, "hello"));
    outcomes.push_back(DatesMovedBy(path, [&] { return WriteThroughMapping(path); }));
    // The volume's own dates, once the kernel has forgotten what it cached.
    outcomes.push_back(DatesMovedBy(path, [&] {
      if (!WriteThroughMapping(path)) return false;
      return komutest::RunCommand("echo 3 > /proc/sys/vm/drop_caches", 20).status == 0;
    }));
    std::string content;
    ASSERT_TRUE(komutest::ReadFile(path, &content));
    EXPECT_EQ(content, "Wello") << root;
  }
  umount2(tmpfs.c_str(), MNT_DETACH);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0], "mtime ctime") << "tmpfs, the reference";
  EXPECT_EQ(outcomes[2], outcomes[0]) << "komufs";
  EXPECT_EQ(outcomes[3], outcomes[1]) << "komufs, after the caches were dropped";
}

}  // namespace
