// Names and calls as Linux programs use them: extended attribute namespaces,
// POSIX ACLs, chattr's inode flags, access dates under relatime. Each scenario runs on komufs and on a tmpfs and must leave the same
// trace (see SharedVolumeFixture.h). Needs root and /dev/fuse (skipped
// otherwise).
#include <gtest/gtest.h>

#include "SharedVolumeFixture.h"

namespace {

using komutest::kRoot;
using komutest::kUserA;
using komutest::kUserB;
using komutest::Want;

// The suite's name in test reports.
using DaemonLinuxNames = komutest::SharedVolume;

constexpr Want ok = Want::kSucceeds;
constexpr Want fails = Want::kFails;

// Every attribute of f in every namespace, in one order on both.
constexpr char kAllOfF[] = "getfattr --absolute-names -d -m - f | sort";

// trusted.* is root's alone (hidden from others' listings), security.* is
// written by root and read by anyone, user.* anyone's who may write; the same NAME in each is three attributes.
TEST_F(DaemonLinuxNames, XattrNamespacesStandApart) {
  ExpectSameOutcome({
      {kRoot, "touch f && chmod 666 f && setfattr -n trusted.a -v T f && setfattr -n user.a -v U f", ok},
      {kUserA, "setfattr -n security.a -v S f", fails, "Operation not permitted"},
      {kRoot, "setfattr -n security.a -v S f", ok},
      {kRoot, kAllOfF, ok, "trusted.a=\"T\""},
      {kUserA, kAllOfF, ok, "security.a=\"S\""},
      {kUserA, "getfattr -n trusted.a f", fails, "No such attribute"},
      {kUserA, "setfattr -n trusted.b -v x f", fails, "Operation not permitted"},
      {kUserA, "setfattr -x trusted.a f", fails},
      {kUserA, "setfattr -n user.a -v longer f && setfattr -n user.a -v V f && getfattr --only-values -n user.a f",
       ok, "V"},
      {kRoot, "setfattr -x user.a f && " + std::string(kAllOfF), ok, "trusted.a=\"T\""},
      {kRoot, "setfattr -n other.a -v x f", fails, "Operation not supported"},
      {kRoot, "ln -s f l && setfattr -h -n user.a -v x l", fails, "Operation not permitted"},
      {kRoot, "setfattr -h -n trusted.a -v x l && getfattr -h --only-values -n trusted.a l", ok, "x"},
      {kRoot, "mkdir -m 1777 t && chown 2002 t", ok},
      {kUserA, "setfattr -n user.a -v x t", fails, "Operation not permitted"},
      {kUserB, "setfattr -n user.a -v x t", ok},
  });
}

// An ACL grants beyond the mode, its mask is the mode's group bits both
// ways (setfacl sets the mode, chmod the mask), and only the owner sets it.
TEST_F(DaemonLinuxNames, AccessAclIsEnforcedAndFollowsTheMode) {
  ExpectSameOutcome({
      {kUserA, "echo secret > f && chmod 600 f", ok},
      {kUserB, "cat f", fails, "Permission denied"},
      {kUserA, "setfacl -m u:2002:r f && stat -c %a f", ok, "640"},
      {kUserB, "cat f", ok, "secret"},
      {kUserB, "echo more >> f", fails, "Permission denied"},
      {kUserA, "getfacl -n f", ok, "user:2002:r--"},
      {kUserA, "chmod 600 f && getfacl -n f", ok, "mask::---"},
      {kUserB, "cat f", fails, "Permission denied"},
      {kUserA, "chmod 660 f && getfacl -n f", ok, "mask::rw-"},
      {kUserB, "cat f", ok, "secret"},
      {kUserB, "setfacl -m u:2002:rw f", fails, "Operation not permitted"},
      {kUserA, "setfacl -m g::-,o::r f && stat -c %a f", ok, "644"},
      {kUserA, "setfacl -b f && stat -c %a f && getfacl -n f", ok, "604"},
      {kUserB, "cat f", ok, "secret"},
      {kUserA, "setfacl -m u:2002:- f && getfacl -n f", ok, "user:2002:---"},
      {kUserA, "setfacl -x u:2002 f && setfacl -k f; getfacl -n f && stat -c %a f", ok},
  });
}

// New objects inherit a directory's default ACL, narrowed by the mode they
// are asked with (the umask does not count then); directories keep it.
TEST_F(DaemonLinuxNames, DefaultAclIsInherited) {
  ExpectSameOutcome({
      {kUserA, "mkdir d && setfacl -d -m u:2002:rwx,g::r-x,o::- d && getfacl -n d", ok, "default:user:2002:rwx"},
      {kUserA, "touch d/f && mkdir d/sub && echo x > d/g && chmod 600 d/g && stat -c '%a %n' d/f d/sub d/g", ok},
      {kUserA, "getfacl -n d/f d/sub d/g", ok, "default:user:2002:rwx"},
      {kUserA, "touch d/sub/deeper && getfacl -n d/sub/deeper", ok, "user:2002:rwx"},
      {kUserB, "echo b > d/f && cat d/f", ok, "b"},
      {kUserB, "cat d/g", fails, "Permission denied"},
      {kUserB, "touch d/sub/b && stat -c '%a' d/sub/b && getfacl -n d/sub/b", ok},
      {kUserA, "setfacl -k d && touch d/after && stat -c %a d/after && getfacl -n d/after", ok, "644"},
      {kUserA, "touch plain && stat -c %a plain && getfacl -n plain", ok, "644"},
      {kUserA, "setfacl -d -m u:2002:r plain", fails},
  });
}

// Immutable refuses every change, append-only all but appending and
// adding names; only root sets either, the owner sets noatime and nodump.
// (Steps that open such a file for writing without truncating it are left
// out: FUSE cannot tell the kernel of the flags, so on komufs the open
// succeeds and the first write or ftruncate fails; HandlerTests has those.)
TEST_F(DaemonLinuxNames, ChattrFlagsAreKeptAndEnforced) {
  ExpectSameOutcome({
      {kRoot, "echo hi > f && chattr +i f && lsattr f", ok, "i"},
      {kRoot, "echo x > f", fails, "Operation not permitted"},
      {kRoot, "rm -f f", fails, "Operation not permitted"},
      {kRoot, "mv f g", fails, "Operation not permitted"},
      {kRoot, "chmod 600 f", fails, "Operation not permitted"},
      {kRoot, "chown 2001 f", fails, "Operation not permitted"},
      {kRoot, "ln f h", fails, "Operation not permitted"},
      {kRoot, "setfattr -n user.a -v x f", fails, "Operation not permitted"},
      {kRoot, "touch other && mv other f", fails, "Operation not permitted"},
      {kRoot, "cat f", ok, "hi"},
      {kUserA, "chattr -i f", fails, "Operation not permitted"},
      {kRoot, "chattr -i f && lsattr f && rm f", ok},
      {kRoot, "echo a > a && chattr +a a && echo b >> a && cat a && lsattr a", ok, "a"},
      {kRoot, "echo c > a", fails, "Operation not permitted"},
      {kRoot, "rm -f a", fails, "Operation not permitted"},
      {kRoot, "touch a && cat a", ok, "b"},
      {kRoot, "chattr -a a && rm a", ok},
      {kRoot, "mkdir d && touch d/old && chattr +i d && touch d/new", fails, "Operation not permitted"},
      {kRoot, "rm d/old", fails, "Operation not permitted"},
      {kRoot, "chattr -i d && chattr +a d && touch d/new && ls d", ok, "new"},
      {kRoot, "rm d/old", fails, "Operation not permitted"},
      {kRoot, "touch moved && mv moved d/ && ls d", ok, "moved"},
      {kRoot, "touch over && mv over d/new", fails, "Operation not permitted"},
      {kRoot, "chattr -a d && rm -r d", ok},
      {kUserA, "touch mine && chattr +A mine && chattr +d mine && lsattr mine", ok, "A"},
      {kUserA, "chattr +i mine", fails, "Operation not permitted"},
      {kUserA, "chattr +a mine", fails, "Operation not permitted"},
      {kUserB, "chattr -A mine", fails, "Operation not permitted"},
      {kRoot, "chattr +c mine", fails},
      {kUserA, "chattr = mine && lsattr mine", ok},
      // noatime: a read leaves the access date; without it the old date moves.
      {kRoot, "echo x > n && touch -d @946684800 n && chattr +A n && cat n && stat -c %X n", ok, "946684800"},
      {kRoot, "echo y > m && touch -d @946684800 m && cat m && stat -c %X m | grep -c -v 946684800", ok, "1"},
  });
}

// relatime, the default on both: a read moves an access date that is not
// later than the modification date, and leaves one that is (within a day).
TEST_F(DaemonLinuxNames, RelatimeMovesOnlyAnOldAccessDate) {
  ExpectSameOutcome({
      {kRoot, "echo x > old && touch -d @946684800 old && cat old && stat -c %X old | grep -c -v 946684800", ok, "1"},
      {kRoot, "echo x > new && a=$(( $(date +%s) + 3600 )) && touch -a -d @$a new && cat new && "
              "[ $(stat -c %X new) = $a ] && echo kept", ok, "kept"},
  });
}

}  // namespace
