// Names and calls as Linux programs use them: extended attribute namespaces,
// POSIX ACLs, ... Each scenario runs on komufs and on a tmpfs and must leave the same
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

}  // namespace
