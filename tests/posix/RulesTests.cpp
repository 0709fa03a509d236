// The POSIX rules against what Linux does on tmpfs (the cases were tried
// there as the comments say).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/Rules.h"

namespace {

using komuposix::Credentials;
using komuposix::Ownership;

// All ids differ, so a check that compares the wrong user or group can't pass by coincidence.
constexpr uid_t kAlice = 2001;
constexpr uid_t kBob = 2002;
constexpr gid_t kStaff = 3001;
constexpr gid_t kBobs = 3002;
constexpr gid_t kOther = 3003;

Credentials Root() { return Credentials{0, 0, {}}; }
// Her group stands only in the gid field and the supplementary list is empty, so cases that treat
// her as a member of staff rest on gid alone.
Credentials Alice() { return Credentials{kAlice, kStaff, {}}; }
// Bob's own group is kBobs; staff only as a supplementary group.
Credentials Bob() { return Credentials{kBob, kBobs, {kBobs, kStaff}}; }

// By default the file belongs to Alice and staff, which makes Alice its owner and Bob a member
// through his supplementary group. Cases that need Bob outside the group pass kOther.
Ownership File(mode_t permissions, uid_t uid = kAlice, gid_t gid = kStaff) {
  return Ownership{S_IFREG | permissions, uid, gid};
}
Ownership Directory(mode_t permissions, uid_t uid = kAlice, gid_t gid = kStaff) {
  return Ownership{S_IFDIR | permissions, uid, gid};
}

struct AccessCase {
  const char* what;
  Credentials caller;
  Ownership object;
  int mask;
  bool allowed;
};

// One class is chosen, in the order owner, group, others, and its bits alone decide. With 0604 Bob
// matches the group, whose digit is 0, so the 4 for others doesn't help him. Root skips this for
// reading and writing, but executing a regular file needs an execute bit in some class; searching
// a directory doesn't.
TEST(PosixAccess, FirstMatchingClassDecides) {
  const AccessCase cases[] = {
      {"owner reads 0600", Alice(), File(0600), R_OK, true},
      {"owner refused by owner bits though others may (0004)", Alice(), File(0004), R_OK, false},
      {"member by supplementary group reads 0640", Bob(), File(0640), R_OK, true},
      {"member refused by group bits though others may (0604)", Bob(), File(0604), R_OK, false},
      {"other reads 0604", Credentials{4000, 4000, {}}, File(0604), R_OK, true},
      {"all asked bits are needed", Alice(), File(0400), R_OK | W_OK, false},
      {"F_OK is always allowed", Bob(), File(0000, kAlice, kOther), F_OK, true},
      {"root reads and writes 0000", Root(), File(0000), R_OK | W_OK, true},
      {"root may not execute a file nobody may", Root(), File(0644), X_OK, false},
      {"root executes a file one class may", Root(), File(0010), X_OK, true},
      {"root searches a 0000 directory", Root(), Directory(0000), X_OK, true},
      {"search of a 0700 directory by another user", Bob(), Directory(0700), X_OK, false},
      {"execute-only 0711 for others", Bob(), File(0711, kAlice, kOther), X_OK, true},
  };
  for (const AccessCase& c : cases)
    EXPECT_EQ(komuposix::AccessAllowed(c.caller, c.object, c.mask), c.allowed) << c.what;
}

// An owner or group passed as nullopt is left as it is, so each half of the rule can be tried
// alone. The result is 0 or an errno value.
TEST(PosixOwnership, OnlyRootGivesAwayAndOwnersPickTheirGroups) {
  EXPECT_EQ(komuposix::CheckOwnerChange(Root(), File(0644), kBob, kOther), 0);
  EXPECT_EQ(komuposix::CheckOwnerChange(Alice(), File(0644), kBob, std::nullopt), EPERM);
  EXPECT_EQ(komuposix::CheckOwnerChange(Alice(), File(0644), kAlice, std::nullopt), 0) << "chown to oneself";
  EXPECT_EQ(komuposix::CheckOwnerChange(Bob(), File(0644), kAlice, std::nullopt), EPERM) << "not the owner";
  EXPECT_EQ(komuposix::CheckOwnerChange(Alice(), File(0644), std::nullopt, 0), EPERM) << "group 0, not a member";
  // Bob must own the file here: choosing among one's groups is a right of the owner, and the
  // default file is Alice's.
  Ownership bobs = File(0644, kBob, kBobs);
  EXPECT_EQ(komuposix::CheckOwnerChange(Bob(), bobs, std::nullopt, kStaff), 0) << "supplementary group";
  EXPECT_EQ(komuposix::CheckOwnerChange(Bob(), bobs, std::nullopt, kBobs), 0) << "the group it has";
  // Bob is not in kOther, but the requested group equals the current one, so membership isn't
  // needed.
  EXPECT_EQ(komuposix::CheckOwnerChange(Bob(), File(0644, kBob, kOther), std::nullopt, kOther), 0)
      << "keeping a group one left";
}

TEST(PosixSetIdBits, ClearedWhereLinuxClearsThem) {
  // chmod g+s of a file whose group the caller is not in.
  EXPECT_EQ(komuposix::ModeAfterChmod(Alice(), File(0755, kAlice, kOther), 02755), S_IFREG | 0755);
  // The file's group is Alice's own gid, so set-group-ID survives her chmod.
  EXPECT_EQ(komuposix::ModeAfterChmod(Alice(), File(0755), 02755), S_IFREG | 02755);
  // Root is in neither group list, yet both set-id bits stay.
  EXPECT_EQ(komuposix::ModeAfterChmod(Root(), File(0755, kAlice, kOther), 06755), S_IFREG | 06755);
  // A change of owner or group; without group execute S_ISGID stays.
  EXPECT_EQ(komuposix::ModeAfterOwnerChange(File(06755)), S_IFREG | 0755);
  // The group digit 4 has no execute bit, so 06745 loses only 04000 and becomes 02745. In 06755
  // above the group may execute, and both bits go.
  EXPECT_EQ(komuposix::ModeAfterOwnerChange(File(06745)), S_IFREG | 02745);
  // On a directory the bit makes new entries take its group, so a change of owner or group leaves
  // it.
  EXPECT_EQ(komuposix::ModeAfterOwnerChange(Directory(02775)), S_IFDIR | 02775);
  // Writes: anyone but root drops them, even the owner; S_ISGID without
  // group execute only when the writer is not in the file's group.
  struct WriteCase {
    const char* who;
    Credentials caller;
    Ownership file;
    mode_t after;
  };
  // The two 06666 cases differ only in the file's group. Bob is in staff, so 04000 goes and 02000
  // stays, giving 02666; he is not in kOther, so both go, giving 0666.
  const WriteCase writes[] = {
      {"a member, all set-id", Bob(), File(06777), S_IFREG | 0777},
      {"the owner", Alice(), File(04755), S_IFREG | 0755},
      {"root", Root(), File(06777), S_IFREG | 06777},
      {"nothing to drop", Bob(), File(0666), S_IFREG | 0666},
      {"a member, no group execute", Bob(), File(06666), S_IFREG | 02666},
      {"no member, no group execute", Bob(), File(06666, kAlice, kOther), S_IFREG | 0666},
      {"no member, only S_ISGID", Bob(), File(02646, kAlice, kOther), S_IFREG | 0646},
      {"a directory", Bob(), Directory(02777, kAlice, kOther), S_IFDIR | 02777},
  };
  for (const WriteCase& c : writes) EXPECT_EQ(komuposix::ModeAfterWrite(c.caller, c.file), c.after) << c.who;
}

// The arguments are the mode before and the mode after. True needs at least one set-id bit gone
// and every other bit equal, with nothing added. From 02777 to 04777 one set-id bit goes but
// another comes, so the answer is false.
TEST(PosixSetIdBits, OnlyDropsSetIdBitsTellsAKillFromAChmod) {
  EXPECT_TRUE(komuposix::OnlyDropsSetIdBits(06777, 00777));
  EXPECT_TRUE(komuposix::OnlyDropsSetIdBits(S_IFREG | 04755, S_IFREG | 0755));
  EXPECT_FALSE(komuposix::OnlyDropsSetIdBits(06777, 06777)) << "no change";
  EXPECT_FALSE(komuposix::OnlyDropsSetIdBits(06777, 00755)) << "permission bits changed too";
  EXPECT_FALSE(komuposix::OnlyDropsSetIdBits(02777, 04777)) << "a bit added";
  EXPECT_FALSE(komuposix::OnlyDropsSetIdBits(01777, 00777)) << "the sticky bit is no set-id bit";
}

// Bob's gid differs from the directory's group, so the result shows which one was taken. The last
// argument selects the directory's group even when its set-group-ID bit is clear.
TEST(PosixNewObjects, CreatorsGroupUnlessTheDirectoryIsSetgid) {
  EXPECT_EQ(komuposix::NewObjectGroup(Bob(), Directory(0777, kAlice, kStaff), false), kBobs);
  EXPECT_EQ(komuposix::NewObjectGroup(Bob(), Directory(02777, kAlice, kStaff), false), kStaff);
  EXPECT_EQ(komuposix::NewObjectGroup(Bob(), Directory(0777, kAlice, kStaff), true), kStaff) << "grpid";
}

// Both ends of the pair belong to this process, so the peer's credentials can be compared with
// what the process reports of itself.
TEST(PosixCredentials, SocketPeerCarriesSupplementaryGroups) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Credentials peer;
  std::string error;
  ASSERT_TRUE(komuposix::CredentialsOfSocketPeer(pair[0], &peer, &error)) << error;
  EXPECT_EQ(peer.uid, geteuid());
  EXPECT_EQ(peer.gid, getegid());
  // With a size of 0 getgroups only returns the count, which sizes the vector for the second call
  // that fills it.
  std::vector<gid_t> own(static_cast<size_t>(getgroups(0, nullptr)));
  ASSERT_EQ(getgroups(static_cast<int>(own.size()), own.data()), static_cast<int>(own.size()));
  // The sizes are compared as well as the members, since the loop below wouldn't notice groups the
  // process doesn't have.
  EXPECT_EQ(peer.groups.size(), own.size());
  for (gid_t g : own) EXPECT_TRUE(peer.InGroup(g)) << g;
  std::vector<gid_t> fromProc;
  // Looks the same groups up by process id instead of by socket; the count must agree.
  ASSERT_TRUE(komuposix::GroupsOfProcess(getpid(), &fromProc));
  EXPECT_EQ(fromProc.size(), own.size());
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
