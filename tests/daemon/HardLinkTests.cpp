// Hard links as Linux programs see them: a QELT link to a file or symbolic
// link is the target's node under another name. Each scenario runs on
// komufs and on a tmpfs beside it and must leave the same trace
// (SharedVolumeFixture.h), so inode numbers are only ever compared with each
// other. Needs root and /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>

#include "SharedVolumeFixture.h"

namespace {

using komutest::kRoot;
using komutest::kUserA;
using komutest::Want;

using DaemonHardLinks = komutest::SharedVolume;

constexpr Want ok = Want::kSucceeds;
constexpr Want fails = Want::kFails;

// Prints "same" when every named path has the inode number of the first.
const char* const kSameInode =
    "same() { i=$(stat -c %i \"$1\") && shift && for p; do [ \"$(stat -c %i \"$p\")\" = \"$i\" ] || "
    "{ echo \"$p differs\"; return 1; }; done; echo same; }; ";

// Every name shows the target's node: inode, type, mode, size, contents and
// the link count, in stat and in both kinds of listing; a change through one
// name shows through the others.
TEST_F(DaemonHardLinks, EveryNameIsTheTargetsNode) {
  ExpectSameOutcome({
      {kRoot, "echo data > f && ln f l && mkdir d && ln f d/m", ok},
      {kRoot, std::string(kSameInode) + "same f l d/m", ok, "same"},
      {kRoot, "stat -c '%n %h %F %a %s' f l d/m", ok, "l 3 regular file 644 5"},
      {kRoot, "ls -l f l d/m | cut -c1-11", ok, "-rw-r--r--"},
      // ls -i reads the listing's own inode numbers (readdir), find the ones of readdirplus and stat.
      {kRoot, "[ \"$(ls -i d | cut -d' ' -f1)\" = \"$(stat -c %i f)\" ] && echo listed", ok, "listed"},
      {kRoot, "find . -samefile l | sort", ok, "./d/m\n./f\n./l"},
      {kRoot, "echo more >> l && cat d/m && chmod 600 d/m && stat -c %a f", ok, "data\nmore\n600"},
      {kRoot, "chown 2002:2002 l && stat -c '%u %g' f", ok, "2002 2002"},
      {kUserA, "cat f", fails, "Permission denied"},
      {kRoot, "ln d/m d/n && stat -c %h f", ok, "4"},
  });
}

// Removing or renaming a name acts on that name alone, and the link count
// the kernel keeps for the node follows at once (no stale count from its
// cache): also when the node's first name goes and other names remain.
TEST_F(DaemonHardLinks, RemovingOrRenamingANameActsOnThatNameAlone) {
  ExpectSameOutcome({
      {kRoot, "echo x > f && ln f a && mkdir d && ln f d/b && stat -c %h f", ok, "3"},
      {kRoot, "rm a && stat -c %h f d/b && ls", ok, "2\n2\nd\nf"},
      {kRoot, "ln f a && mv a d/c && stat -c %h f d/b d/c && ls d", ok, "3\n3\n3\nb\nc"},
      {kRoot, "rm f && stat -c %h d/b d/c && cat d/c && ls", ok, "2\n2\nx\nd"},
      {kRoot, "mv d/b top && stat -c '%h %n' top d/c && ls d", ok, "2 top\n2 d/c\nc"},
      {kRoot, "echo other > o && mv o top && stat -c %h d/c && cat top", ok, "1\nother"},
      // rename(2) of one name of a node onto another of its names changes nothing.
      {kRoot, "ln d/c e && perl -e 'rename(\"d/c\", \"e\") or die \"$!\\n\"' && stat -c %h e d/c && ls d", ok,
       "2\n2\nc"},
      {kRoot, "rm e && ls d && stat -c %h d/c", ok, "c\n1"},
      {kRoot, "rm d/c && ls d | wc -l", ok, "0"},
  });
}

// A symbolic link has hard links too: every name is the one symbolic link.
// A directory has none (ln refuses it before the file system hears of it).
TEST_F(DaemonHardLinks, SymbolicLinksLinkDirectoriesDoNot) {
  ExpectSameOutcome({
      {kRoot, "echo t > target && ln -s target s && ln s s2", ok},
      {kRoot, std::string(kSameInode) + "same s s2 && stat -c '%h %F %s' s2 && readlink s2 && cat s2", ok,
       "same\n2 symbolic link 6\ntarget\nt"},
      {kRoot, "rm s && readlink s2 && stat -c %h s2", ok, "target\n1"},
      {kRoot, "mkdir dir && ln dir dl", fails, "not allowed"},
  });
}

// Copies and archives keep which names share a node: cp -a and tar made
// hard links where the tree had them, du counts a node once, and tar's
// archive records the later names as links to the first.
TEST_F(DaemonHardLinks, CopiesAndArchivesKeepTheSharing) {
  ExpectSameOutcome({
      {kRoot, "mkdir src src/sub && echo x > src/f && ln src/f src/g && ln src/f src/sub/h && "
              "ln -s f src/s && ln src/s src/sub/s2", ok},
      {kRoot, "du -a src | wc -l && ls -li src src/sub | awk 'NF > 2 {print $1}' | sort | uniq -c | "
              "awk '{print $1}' | sort", ok, "4\n1\n2\n3"},
      {kRoot, "cp -a src copy && find copy -samefile copy/f | sort && stat -c '%h %F' copy/sub/s2", ok,
       "copy/f\ncopy/g\ncopy/sub/h\n2 symbolic link"},
      {kRoot, "tar cf archive.tar src && tar tvf archive.tar | grep -c 'link to'", ok, "3"},
      {kRoot, "mkdir out && tar xf archive.tar -C out && find out -samefile out/src/f | sort && "
              "stat -c '%h' out/src/sub/s2 && cat out/src/sub/h", ok,
       "out/src/f\nout/src/g\nout/src/sub/h\n2\nx"},
      {kRoot, "rm src/f && cp -a src copy2 && find copy2 -samefile copy2/g | sort", ok, "copy2/g\ncopy2/sub/h"},
  });
}

}  // namespace
