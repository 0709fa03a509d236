// What a change of a file's contents by someone without privilege takes
// away: the set-id bits (S_ISGID without group execute only from a
// non-member) and the file's capabilities, for every fallocate mode, as on
// tmpfs. Each scenario runs on komufs and on a tmpfs and must leave the same
// trace (see SharedVolumeFixture.h). Needs root and /dev/fuse (skipped
// otherwise).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SharedVolumeFixture.h"

namespace {

using komutest::kRoot;
using komutest::kUserA;
using komutest::Step;
using komutest::Want;

using DaemonSetIdBits = komutest::SharedVolume;

constexpr Want ok = Want::kSucceeds;

// cap_setuid and cap_setgid, effective: a version 2 capability set.
constexpr char kCapabilities[] = "0x01000002c0000000000000000000000000000000";

// Each fallocate mode tmpfs has (reserve, keep size, punch) by user A, who is
// not in the file's group (root's), on files whose set-id bits Linux treats
// differently; and by root, who keeps them.
TEST_F(DaemonSetIdBits, FallocateDropsThemAsAWriteDoes) {
  const char* modes[] = {"", "-n", "-p"};
  const char* setIds[] = {"6666", "6676", "6766", "2666", "2676", "4777"};
  std::vector<Step> steps;
  for (const char* mode : modes) {
    for (const char* setId : setIds) {
      const std::string prepare = std::string("rm -f f && head -c 196608 /dev/zero > f && chmod ") + setId +
                                  " f && stat -c %a f";
      const std::string change = std::string("fallocate ") + mode + " -o 65536 -l 65536 f && stat -c %a f";
      steps.push_back({kRoot, prepare, ok, setId});
      steps.push_back({kUserA, change, ok});
      steps.push_back({kRoot, "chmod " + std::string(setId) + " f && " + change, ok, setId});
    }
  }
  ExpectSameOutcome(steps);
}

// A write or truncate by someone who is not the owner: the kernel asks for
// the bits to go as the request arrives, the daemon drops what Linux drops.
TEST_F(DaemonSetIdBits, WriteAndTruncateByAnotherUserDropThem) {
  std::vector<Step> steps;
  for (const char* change : {"echo more >> f", "truncate -s 100 f", "dd if=/dev/zero of=f bs=1 count=1 conv=notrunc status=none"}) {
    for (const char* setId : {"6666", "6676", "2666"}) {
      steps.push_back({kRoot, std::string("rm -f f && echo data > f && chmod ") + setId + " f", ok});
      steps.push_back({kUserA, std::string(change) + " 2>&1 && stat -c %a f", ok});
    }
  }
  ExpectSameOutcome(steps);
}

// The kernel takes the capabilities away itself, as the caller, after any
// change (root's too); a user's own removal is still refused.
TEST_F(DaemonSetIdBits, FallocateByAUserTakesTheCapabilitiesAway) {
  const std::string setCapabilities = std::string("setfattr -n security.capability -v ") + kCapabilities + " f";
  ExpectSameOutcome({
      {kRoot, "head -c 196608 /dev/zero > f && chmod 777 f && " + setCapabilities, ok},
      {kUserA, "setfattr -x security.capability f", Want::kFails, "Operation not permitted"},
      {kRoot, "getfattr -e hex -n security.capability f", ok, kCapabilities},
      {kUserA, "fallocate -o 65536 -l 65536 f", ok},
      {kRoot, "getfattr -e hex -n security.capability f", Want::kFails, "No such attribute"},
      {kRoot, setCapabilities + " && fallocate -o 0 -l 4096 f && getfattr -e hex -n security.capability f",
       Want::kFails, "No such attribute"},
  });
}

}  // namespace

namespace {

// Setting an access ACL is a chmod: the owner keeps S_ISGID only when he is
// in the object's group (files and directories, with and without named entries).
TEST_F(DaemonSetIdBits, SettingAnAclDropsSetgidOfANonMember) {
  std::vector<Step> steps;
  for (const char* make : {"touch f", "mkdir f"}) {
    steps.push_back({kRoot, std::string("rm -rf f && ") + make + " && chown 2001:3000 f && chmod 2755 f", ok});
    steps.push_back({kUserA, "setfacl -m u::rwx,g::rwx,o::rwx f && stat -c %a f", ok});
    steps.push_back({kRoot, "chmod 2755 f", ok});
    steps.push_back({kUserA, "setfacl -m u:2002:r f && stat -c %a f", ok});
    steps.push_back({kRoot, "setfacl -b f && chgrp 2001 f && chmod 2755 f", ok});
    steps.push_back({kUserA, "setfacl -m u::rwx,g::rwx,o::rwx f && stat -c %a f", ok, "2777"});
  }
  ExpectSameOutcome(steps);
}

}  // namespace

namespace {

// With -o fs_permissions the daemon applies the rules itself: a truncate or
// write by another user who may write the file drops the bits by the same
// rule (the reference is the tmpfs trace of WriteAndTruncateByAnotherUserDropThem).
class DaemonSetIdBitsOwnRules : public komutest::MountedVolume {
 protected:
  std::string MountOptions() const override { return "size=64m,allow_other,fs_permissions"; }
};

TEST_F(DaemonSetIdBitsOwnRules, ChangesByAnotherUserDropThem) {
  struct Case {
    const char* setId;
    const char* change;
    const char* after;
  };
  const Case cases[] = {
      {"6666", "truncate -s 100 f", "666"}, {"2666", "truncate -s 10 f", "666"},
      {"6676", "truncate -s 0 f", "676"},   {"6666", "echo more >> f", "666"},
      {"2666", "echo more >> f", "666"},    {"4766", "echo more >> f", "766"},
  };
  const std::string file = At("f");
  for (const Case& c : cases) {
    ASSERT_TRUE(komutest::WriteFile(file, "data"));
    ASSERT_EQ(komutest::RunCommand("chmod " + std::string(c.setId) + " " + komutest::Quoted(file)).status, 0);
    komutest::CommandResult changed = komutest::RunCommand(
        "cd " + komutest::Quoted(mountPoint) + " && setpriv --reuid=2001 --regid=2001 --clear-groups sh -c " +
        komutest::Quoted(c.change) + " && stat -c %a f");
    EXPECT_EQ(changed.status, 0) << c.change << " of " << c.setId << ": " << changed.output;
    EXPECT_EQ(changed.output, std::string(c.after) + "\n") << c.change << " of " << c.setId;
  }
  EXPECT_EQ(BugLines(), "");
}

}  // namespace
