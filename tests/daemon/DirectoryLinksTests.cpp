// Directory link counts and renameat2's exchange and whiteout through the
// mount, each scenario run on tmpfs beside it (SharedVolumeFixture.h): a
// directory shows 2 plus its subdirectories as st_nlink through mkdir,
// rmdir and renames (find and fts trust it to skip leaves), RENAME_EXCHANGE
// trades two names of any kinds with their inodes, dates and refusals as on
// tmpfs, and RENAME_WHITEOUT leaves a character device 0/0 of mode 0, the
// caller's. Needs root and /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>

#include <string>

#include "SharedVolumeFixture.h"

namespace {

using komutest::kRoot;
using komutest::kUserA;
using komutest::Want;

using DaemonDirectoryLinks = komutest::SharedVolume;

constexpr Want ok = Want::kSucceeds;
constexpr Want fails = Want::kFails;

// renameat2(argv[1], argv[2], argv[3] as flags) through the C library: the
// error's text and exit status 1 when it fails.
const std::string kRenameat2 =
    "python3 -c \"import ctypes, os, sys\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "if libc.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), int(sys.argv[3])) != 0:\n"
    "    print(os.strerror(ctypes.get_errno())); sys.exit(1)\" ";
// Linux's flag values.
std::string Exchange(const std::string& a, const std::string& b) { return kRenameat2 + a + " " + b + " 2"; }
std::string Whiteout(const std::string& from, const std::string& to) { return kRenameat2 + from + " " + to + " 4"; }

// Prints "name links" for each path.
std::string Links(const std::string& paths) { return "stat -c '%n %h' " + paths; }

TEST_F(DaemonDirectoryLinks, ADirectoryCountsItsSubdirectoriesAsOnTmpfs) {
  ExpectSameOutcome({
      {kRoot, "mkdir -p p/a p/b p/c q && " + Links(". p q p/a"), ok, ". 4\np 5\nq 2\np/a 2"},
      {kRoot, "echo f > p/f && ln -s a p/s && mkfifo p/fifo && ln p/f q/hard && " + Links("p q"), ok,
       "p 5\nq 2"},
      {kRoot, "mv p/a q/ && " + Links("p q"), ok, "p 4\nq 3"},
      {kRoot, "mv -T p/b q/a && " + Links("p q"), ok, "p 3\nq 3"},
      {kRoot, "mkdir q/a/deep && mv q/a p/c/ && " + Links("p q p/c p/c/a"), ok, "p 3\nq 2\np/c 3\np/c/a 3"},
      {kRoot, "rmdir p/c/a/deep p/c/a && " + Links("p p/c"), ok, "p 3\np/c 2"},
      {kRoot, "rmdir p/c q 2>&1; " + Links("p"), ok, "p 2"},
      // Every directory of the tree against what a listing finds below it.
      {kRoot,
       "mkdir -p t/1/2/3 t/4 && for d in $(find . -type d); do "
       "[ $(stat -c %h $d) -eq $((2 + $(find $d -mindepth 1 -maxdepth 1 -type d | wc -l))) ] || echo \"$d differs\"; "
       "done; echo checked",
       ok, "checked"},
  });
}

// The root holds the indices directory besides what programs make; its
// count follows what a listing of it shows, as tmpfs's does.
TEST_F(DaemonDirectoryLinks, TheRootCountsWhatItsListingShows) {
  ExpectSameOutcomeAtRoot({
      {kRoot,
       "mkdir rootsub && [ $(stat -c %h .) -eq $((2 + $(find . -mindepth 1 -maxdepth 1 -type d | wc -l))) ] && "
       "echo same; rmdir rootsub",
       ok, "same"},
  });
}

TEST_F(DaemonDirectoryLinks, AnExchangeTradesNamesOfAnyKindAsOnTmpfs) {
  ExpectSameOutcome({
      {kRoot, "mkdir p q && echo one > p/f && mkdir q/d && echo in > q/d/inner", ok},
      {kRoot,
       "i=$(stat -c %i p/f) && j=$(stat -c %i q/d) && " + Exchange("p/f", "q/d") +
           " && cat q/d p/f/inner && stat -c '%n %F' p/f q/d && [ $(stat -c %i q/d) = $i ] && "
           "[ $(stat -c %i p/f) = $j ] && echo inodes kept && " + Links("p q p/f"),
       ok, "one\nin\np/f directory\nq/d regular file\ninodes kept\np 3\nq 2\np/f 2"},
      {kRoot, "echo x > a && echo y > b && " + Exchange("a", "b") + " && cat a b", ok, "y\nx"},
      {kRoot, "ln -s target sym && echo h > h && ln h h2 && " + Exchange("sym", "h2") +
                  " && stat -c '%n %F %h' sym h2 && cat sym",
       ok, "sym regular file 2\nh2 symbolic link 1\nh"},
      {kRoot, Exchange("a", "missing"), fails, "No such file or directory"},
      {kRoot, Exchange("missing", "a"), fails, "No such file or directory"},
      {kRoot, "mkdir -p s/t/u && " + Exchange("s", "s/t/u"), fails, "Invalid argument"},
      {kRoot, Exchange("s/t/u", "s"), fails, "Invalid argument"},
      {kRoot, "ls s/t && cat a", ok, "u\ny"},
      {kRoot, "mkdir ro && echo 1 > ro/one && echo 2 > ro/two", ok},
      {kUserA, Exchange("ro/one", "ro/two"), fails, "Permission denied"},
      {kUserA, Exchange("a", "ro/two"), fails, "Permission denied"},
  });
}

// Which dates an exchange moves: the status change of both objects, the
// modification and status change of both directories.
TEST_F(DaemonDirectoryLinks, AnExchangeMovesTheDatesAsOnTmpfs) {
  const std::string paths = "p q p/f q/d";
  ExpectSameOutcome({
      {kRoot, "mkdir p q q/d && echo f > p/f", ok},
      {kRoot,
       "touch -h -d '2001-02-03 04:05:06' " + paths + " && b=$(stat -c '%.9Y %.9Z' " + paths +
           ") && sleep 0.05 && " + Exchange("p/f", "q/d") + " && a=$(stat -c '%.9Y %.9Z' p q q/d p/f) && "
           "set -- $b $a && out= && for n in p q f d; do "
           "[ \"$1\" = \"$9\" ] || out=\"$out $n-mtime\"; [ \"$2\" = \"${10}\" ] || out=\"$out $n-ctime\"; "
           "shift 2; done && echo \"moved:$out\"",
       ok, "moved: p-mtime p-ctime q-mtime q-ctime f-ctime d-ctime"},
  });
}

TEST_F(DaemonDirectoryLinks, AWhiteoutIsACharacterDeviceZeroZeroAsOnTmpfs) {
  ExpectSameOutcome({
      {kRoot, "echo w > w1 && mkdir d1 && echo in > d1/inner && echo old > over", ok},
      {kRoot, Whiteout("w1", "w2") + " && stat -c '%n %F %a %t %T %u %g %s %h' w1 && cat w2", ok,
       "w1 character special file 0 0 0 0 0 0 1\nw"},
      {kRoot, Whiteout("d1", "d2") + " && stat -c '%n %F %a' d1 && cat d2/inner && " + Links("d2"), ok,
       "d1 character special file 0\nin\nd2 2"},
      {kRoot, Whiteout("w2", "over") + " && stat -c '%n %F' w2 && cat over", ok, "w2 character special file\nw"},
      {kRoot, "ls -l w1 | cut -c1-10 && rm w1 w2 d1 && ls", ok, "c---------\nd2\nover"},
      {kRoot, "mkdir sg && chgrp 2003 sg && chmod 2777 sg && echo s > sg/x && " + Whiteout("sg/x", "sg/y") +
                  " && stat -c '%n %F %g' sg/x",
       ok, "sg/x character special file 2003"},
      // Linux lets any caller who may rename ask for a whiteout (CAP_MKNOD
      // was needed before 5.8); it belongs to the caller.
      {kUserA, "echo a > mine && " + Whiteout("mine", "yours") + " && stat -c '%n %F %u %g' mine", ok,
       "mine character special file 2001 2001"},
  });
}

}  // namespace
