// A volume that several users share: owners, groups, special mode bits,
// sticky directories and search permission as Linux applies them. Each
// scenario runs on komufs (default options but allow_other) and on a tmpfs,
// and both must leave the same trace (see SharedVolumeFixture.h). Needs root
// and /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>

#include "SharedVolumeFixture.h"

namespace {

using komutest::kRoot;
using komutest::kUserA;
using komutest::kUserAInTeam;
using komutest::kUserB;
using komutest::kUserBInA;
using komutest::kUserBInTeam;
using komutest::kUserC;
using komutest::Want;

// The suite's name in test reports.
using DaemonSharedVolume = komutest::SharedVolume;

constexpr Want ok = Want::kSucceeds;
constexpr Want fails = Want::kFails;

// The owner may give a file only to a group he is in (a supplementary one
// too); any other group is EPERM, and the group stays.
TEST_F(DaemonSharedVolume, ChgrpOnlyToOnesOwnGroups) {
  ExpectSameOutcome({
      {kRoot, "touch f && chown 2001:2001 f", ok},
      {kUserAInTeam, "chgrp 0 f", fails, "Operation not permitted"},
      {kUserAInTeam, "chgrp 2002 f", fails, "Operation not permitted"},
      {kUserAInTeam, "stat -c '%u %g' f", ok, "2001 2001"},
      {kUserAInTeam, "chgrp 2003 f && stat -c '%u %g' f", ok, "2001 2003"},
      {kUserAInTeam, "chgrp 2001 f && stat -c '%u %g' f", ok, "2001 2001"},
      {kUserB, "chgrp 2002 f", fails, "Operation not permitted"},
  });
}

// chmod by an owner outside the file's group drops S_ISGID; a member of the
// group (primary or supplementary) keeps it.
TEST_F(DaemonSharedVolume, ChmodDropsSetgidForANonMember) {
  ExpectSameOutcome({
      {kRoot, "touch other team own && chown 2001:2002 other && chown 2001:2003 team && chown 2001:2001 own", ok},
      {kUserAInTeam, "chmod 2755 other && stat -c %a other", ok, "755"},
      {kUserAInTeam, "chmod 2755 team && stat -c %a team", ok, "2755"},
      {kUserAInTeam, "chmod 2755 own && stat -c %a own", ok, "2755"},
      {kUserA, "chmod 2750 team && stat -c %a team", ok, "750"},
      {kUserB, "chmod 777 own", fails, "Operation not permitted"},
  });
}

// Only root gives a file away; a change of group or owner clears S_ISUID
// and S_ISGID of an executable file, whoever makes it (a group-less S_ISGID
// stays for root's), and an owner's chown to himself is allowed.
TEST_F(DaemonSharedVolume, ChownIsRootsAndClearsSetidBits) {
  ExpectSameOutcome({
      {kRoot, "touch f p g h k m && chown 2001:2001 f p g h k m && chmod 6755 f p g h m && chmod 2644 k", ok},
      {kUserA, "chown 2002 f", fails, "Operation not permitted"},
      {kUserA, "chown 2002:2001 f", fails, "Operation not permitted"},
      {kUserA, "stat -c '%a %u %g' f", ok, "6755 2001 2001"},
      {kUserAInTeam, "chgrp 2003 p && stat -c '%a %u %g' p", ok, "755 2001 2003"},
      {kUserA, "chown 2001:2001 m && stat -c '%a %u %g' m", ok},
      {kRoot, "chown 2002 g && stat -c '%a %u %g' g", ok, "755 2002 2001"},
      {kRoot, "chgrp 2003 h && stat -c '%a %u %g' h", ok, "755 2001 2003"},
      {kRoot, "chown 2002:2002 k && stat -c '%a %u %g' k", ok, "2644 2002 2002"},
      {kUserB, "chmod 4755 g && stat -c '%a %u %g' g", ok, "4755 2002 2001"},
  });
}

// In a sticky world-writable directory a user removes and renames only his
// own entries (EPERM for another's, also when renaming over it); the
// directory's owner removes anything.
TEST_F(DaemonSharedVolume, StickyDirectoryGuardsOthersEntries) {
  ExpectSameOutcome({
      {kRoot, "mkdir t && chown 2003:2003 t && chmod 1777 t", ok},
      {kUserA, "touch t/a t/a2 && mkdir t/adir", ok},
      {kUserB, "touch t/b t/b3", ok},
      {kUserB, "rm -f t/a", fails, "Operation not permitted"},
      {kUserB, "mv -f t/a t/moved", fails, "Operation not permitted"},
      {kUserB, "mv -f t/b3 t/a2", fails, "Operation not permitted"},
      {kUserB, "rmdir t/adir", fails, "Operation not permitted"},
      {kUserB, "mv -f t/b t/b2 && rm -f t/b2", ok},
      {kUserB, "ls t", ok, "a\na2\nadir\nb3\n"},
      {kUserC, "rm -f t/a t/b3 && mv -f t/a2 t/c && rmdir t/adir && ls t", ok, "c\n"},
      {kUserA, "rm -f t/c && ls t", ok},
  });
}

// Without search permission on the directory, no one but its owner and root
// reaches what is inside, not even right after they have looked it up and
// read it; read without search lists names and opens nothing.
TEST_F(DaemonSharedVolume, NoSearchPermissionNoAccessEvenWhenCached) {
  ExpectSameOutcome({
      {kRoot, "mkdir p q && echo secret > p/f && echo names > q/f && chown -R 2001:2001 p q && chmod 700 p", ok},
      {kUserA, "chmod 644 q", ok},
      {kUserA, "cat p/f && stat -c %s p/f", ok, "secret\n7"},
      {kUserB, "cat p/f", fails, "Permission denied"},
      {kUserB, "stat -c %s p/f", fails, "Permission denied"},
      {kUserB, "echo more >> p/f", fails, "Permission denied"},
      {kRoot, "cat p/f && cat q/f", ok, "secret\nnames"},
      {kUserB, "cat p/f", fails, "Permission denied"},
      {kUserB, "ls p", fails, "Permission denied"},
      {kUserB, "cat q/f", fails, "Permission denied"},
      {kUserB, "stat -c %s q/f", fails, "Permission denied"},
      {kUserB, "ls q", ok, "f"},
      {kUserA, "cat p/f", ok, "secret"},
      {kUserB, "cd p", fails},
  });
}

// Taking search permission away from a directory locks out a reader at
// once: his next read and stat fail (no cached grace).
TEST_F(DaemonSharedVolume, RevokedSearchPermissionTakesEffectAtOnce) {
  ExpectSameOutcome({
      {kRoot, "mkdir d && echo data > d/f && echo page > d/g && chown -R 2001:2001 d", ok},
      {kUserB, "cat d/f && stat -c %s d/f && cat d/g", ok, "data\n5\npage"},
      {kUserA, "chmod 700 d", ok},
      {kUserB, "cat d/f", fails, "Permission denied"},
      {kUserB, "stat -c %s d/f", fails, "Permission denied"},
      {kUserA, "chmod 755 d && chmod 600 d/g", ok},
      {kUserB, "cat d/f", ok, "data"},
      {kUserB, "cat d/g", fails, "Permission denied"},
  });
}

// A write, a truncating open or a truncate by someone other than root
// clears S_ISUID, and S_ISGID when the group may execute; the data written
// stays. Root's write keeps both, and so does a member's write a group-less
// S_ISGID. Departure: a non-member's write of a group-less S_ISGID file
// drops the bit on tmpfs with newer kernels, but the kernel's FUSE client
// asks a FUSE file system to drop S_ISGID only when the group may execute,
// so komufs keeps it (the bit means mandatory locking there, not privilege).
TEST_F(DaemonSharedVolume, WritingClearsSetidBits) {
  ExpectSameOutcome({
      {kRoot,
       "for n in f g h k m; do printf old > $n; done && chown 2001:2001 f g h k m && "
       "chmod 6777 f g h k && chmod 2666 m",
       ok},
      {kUserB, "printf new >> f && stat -c '%a %s' f && cat f", ok, "777 6\noldnew"},
      {kUserB, "printf data > g && stat -c '%a %s' g && cat g", ok, "777 4\ndata"},
      {kUserB, "truncate -s 2 h && stat -c '%a %s' h && cat h", ok, "777 2\nol"},
      {kRoot, "printf x >> k && stat -c '%a %s' k", ok, "6777 4"},
      {kUserBInA, "printf x >> m && stat -c '%a %s' m", ok, "2666 4"},
      {kUserA, "cat f g h", ok, "oldnewdataol"},
  });
}

// A new object takes the creator's effective group, unless its directory
// is setgid: then it takes the directory's group, and a new subdirectory
// is setgid too.
TEST_F(DaemonSharedVolume, NewObjectsGroup) {
  ExpectSameOutcome({
      {kRoot,
       "mkdir plain sg team && chown 2001:2001 plain sg team && chmod 777 plain && chmod 2777 sg && "
       "chmod 2775 team",
       ok},
      {kUserB, "touch plain/f && mkdir plain/d && stat -c '%a %u %g' plain/f plain/d", ok,
       "644 2002 2002\n755 2002 2002"},
      {kUserB, "touch sg/f && mkdir sg/d && stat -c '%a %u %g' sg/f sg/d", ok, "644 2002 2001\n2755 2002 2001"},
      {kUserB, "mkdir sg/d/e && touch sg/d/e/f && stat -c '%a %u %g' sg/d/e sg/d/e/f", ok,
       "2755 2002 2001\n644 2002 2001"},
      {kUserB, "ln -s f sg/l && stat -c '%u %g' sg/l", ok, "2002 2001"},
      {kUserBInA, "touch team/f && mkdir team/d && stat -c '%a %u %g' team/f team/d", ok,
       "644 2002 2001\n2755 2002 2001"},
      {kUserB, "touch team/x", fails, "Permission denied"},
  });
}

// A program that may be executed but not read runs for others; a script
// so marked does not (its interpreter cannot read it).
TEST_F(DaemonSharedVolume, ExecuteOnlyProgramRuns) {
  ExpectSameOutcome({
      {kRoot,
       "cp /bin/true prog && printf '#!/bin/sh\\necho hi\\n' > script && chown 2001:2001 prog script && "
       "chmod 711 prog script",
       ok},
      {kUserB, "./prog && echo ran", ok, "ran"},
      {kUserB, "cat prog > /dev/null", fails, "Permission denied"},
      {kUserB, "./script", fails, "Permission denied"},
      {kUserA, "./script", ok, "hi"},
      {kUserA, "chmod 700 prog", ok},
      {kUserB, "./prog", fails, "Permission denied"},
  });
}

// A group held only as a supplementary group grants its bits: reading and
// writing a 0660 file, entering and writing in a 0770 directory.
TEST_F(DaemonSharedVolume, SupplementaryGroupsCount) {
  ExpectSameOutcome({
      {kRoot,
       "printf team > f && mkdir d && echo in > d/g && chown -R 2001:2003 f d && chmod 660 f && chmod 770 d && "
       "chmod 644 d/g",
       ok},
      {kUserBInTeam, "cat f && printf more >> f && cat f", ok, "teamteammore"},
      {kUserBInTeam, "cat d/g && touch d/h && ls d", ok, "in\ng\nh"},
      {kUserB, "cat f", fails, "Permission denied"},
      {kUserB, "ls d", fails, "Permission denied"},
      {kUserB, "cat d/g", fails, "Permission denied"},
      {kUserBInTeam, "rm d/h && ls d", ok, "g"},
  });
}

// The root directory of a volume root mounts is root's, 1777: everyone
// creates there, only root changes its mode, and sticky rules hold in it.
TEST_F(DaemonSharedVolume, TheVolumesRoot) {
  ExpectSameOutcomeAtRoot({
      {kRoot, "stat -c '%a %u %g' .", ok, "1777 0 0"},
      {kRoot, "chmod 755 . && stat -c %a . && chmod 1777 . && stat -c %a .", ok, "755\n1777"},
      {kUserA, "chmod 777 .", fails, "Operation not permitted"},
      {kUserA, "touch root-a && stat -c '%u %g' root-a", ok, "2001 2001"},
      {kUserB, "rm -f root-a", fails, "Operation not permitted"},
      {kUserA, "rm root-a", ok},
  });
}

}  // namespace
