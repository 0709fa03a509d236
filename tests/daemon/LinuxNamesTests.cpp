// Names and calls as Linux programs use them: extended attribute namespaces,
// ... Each scenario runs on komufs and on a tmpfs and must leave the same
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

}  // namespace
