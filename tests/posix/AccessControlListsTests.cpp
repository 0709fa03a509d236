// The ACL xattr format and the rules that tie an ACL to the mode, against
// what Linux does (the mount tests run the same beside tmpfs).
#include "posix/AccessControlLists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using komuposix::AclEntry;
using namespace komuposix;

// The owner, owning group, mask and others entries carry this id because their tag alone says whom
// they mean; a kAclUser entry carries a real id.
constexpr uint32_t kNoId = 0xFFFFFFFFu;

// Builds the three entries a plain mode can express, one octal digit each: Base(6, 4, 0) stands
// for 0640.
std::vector<AclEntry> Base(uint16_t owner, uint16_t group, uint16_t others) {
  return {{kAclOwner, owner, kNoId}, {kAclOwningGroup, group, kNoId}, {kAclOthers, others, kNoId}};
}

// The named user is fixed at 2002. Mind the order: the parameters take group before user, while
// the list puts the user entry ahead of the owning group.
std::vector<AclEntry> WithUser(uint16_t owner, uint16_t group, uint16_t user, uint16_t mask, uint16_t others) {
  return {{kAclOwner, owner, kNoId},
          {kAclUser, user, 2002},
          {kAclOwningGroup, group, kNoId},
          {kAclMask, mask, kNoId},
          {kAclOthers, others, kNoId}};
}

TEST(AccessControlLists, EncodesAsTheKernelAndRefusesMalformedValues) {
  const std::vector<AclEntry> acl = WithUser(6, 4, 5, 7, 0);
  const std::string bytes = EncodeAcl(acl);
  // A 4-byte header and five entries of 8 bytes make 44.
  ASSERT_EQ(bytes.size(), 4u + 5 * 8);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\0\0\0", 4));
  // The second entry starts at 4 + 8 = 12. Its fields are little-endian, so 2002 (0x07d2) appears
  // as d2 07. The explicit length keeps the embedded zero bytes, at which the literal would
  // otherwise end.
  EXPECT_EQ(bytes.substr(12, 8), std::string("\x02\0\x05\0\xd2\x07\0\0", 8));  // user 2002 r-x
  std::vector<AclEntry> decoded;
  ASSERT_EQ(DecodeAcl(bytes.data(), bytes.size(), &decoded), 0);
  EXPECT_EQ(decoded, acl);

  struct Case {
    const char* what;
    std::string value;
  };
  // EncodeAcl also writes entry lists that DecodeAcl must refuse, which is how the broken values
  // are made. Each breaks one rule, so a wrongly accepted case points at that rule.
  std::string noMask = EncodeAcl({{kAclOwner, 6, kNoId}, {kAclUser, 4, 7}, {kAclOwningGroup, 4, kNoId},
                                  {kAclOthers, 0, kNoId}});
  std::string twoOwners = EncodeAcl({{kAclOwner, 6, kNoId}, {kAclOwner, 6, kNoId}, {kAclOwningGroup, 4, kNoId},
                                     {kAclOthers, 0, kNoId}});
  std::string badPermission = EncodeAcl(Base(8, 4, 0));
  std::string badTag = EncodeAcl({{kAclOwner, 6, kNoId}, {0x40, 4, kNoId}, {kAclOwningGroup, 4, kNoId},
                                  {kAclOthers, 0, kNoId}});
  // Only the header's low byte changes; the entries after it stay good.
  std::string wrongVersion = bytes;
  wrongVersion[0] = 1;
  // The cut value has 43 bytes, which leaves 39 after the header, not a multiple of 8.
  const Case cases[] = {
      {"empty", ""},           {"a cut entry", bytes.substr(0, bytes.size() - 1)},
      {"version 1", wrongVersion}, {"a user entry without a mask", noMask},
      {"two owners", twoOwners}, {"permission 8", badPermission},
      {"an unknown tag", badTag},  {"no others", EncodeAcl({{kAclOwner, 6, kNoId}, {kAclOwningGroup, 4, kNoId}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeAcl(c.value.data(), c.value.size(), &decoded), EINVAL);
  }
}

TEST(AccessControlLists, ModeFollowsTheAclAndTheAclFollowsChmod) {
  bool equivalent = false;
  // Only the nine permission bits are replaced: 0777 becomes 0640, while the file type and the
  // set-user-ID bit pass through.
  EXPECT_EQ(ModeOfAcl(Base(6, 4, 0), S_IFREG | 04777, &equivalent), static_cast<mode_t>(S_IFREG | 04640));
  EXPECT_TRUE(equivalent);
  // With a mask, the group bits are the mask's, and the ACL is more than a mode.
  EXPECT_EQ(ModeOfAcl(WithUser(7, 0, 7, 5, 1), S_IFREG, &equivalent), static_cast<mode_t>(S_IFREG | 0751));
  EXPECT_FALSE(equivalent);
  // The group digit comes from the mask, 0, and not from the owning group's 4, giving 0604. The
  // ACL has no named entry, yet the mask alone makes it more than a mode.
  EXPECT_EQ(ModeOfAcl({{kAclOwner, 6, kNoId}, {kAclOwningGroup, 4, kNoId}, {kAclMask, 0, kNoId},
                       {kAclOthers, 4, kNoId}},
                      S_IFREG, &equivalent),
            static_cast<mode_t>(S_IFREG | 0604));
  EXPECT_FALSE(equivalent) << "a mask is kept, as getfacl shows it";

  std::vector<AclEntry> acl = WithUser(6, 4, 7, 7, 0);
  ChmodAcl(&acl, 0640);
  EXPECT_EQ(acl, WithUser(6, 4, 7, 4, 0)) << "chmod sets the mask, not the owning group";
  // Without a mask, the group digit of 0751 goes to the owning group entry itself.
  acl = Base(7, 7, 7);
  ChmodAcl(&acl, 0751);
  EXPECT_EQ(acl, Base(7, 5, 1));
}

TEST(AccessControlLists, NewObjectsInheritTheDefaultNarrowedByTheirMode) {
  struct Case {
    const char* what;
    std::vector<AclEntry> defaults;
    mode_t asked;
    mode_t mode;
    std::vector<AclEntry> access;  // empty: none kept
  };
  // In the first case owner 7 & 6 = 6, mask 7 & 6 = 6 and others 0 & 6 = 0, so the mode is 0660.
  // The named user and owning group entries keep 7 and 5; the narrowed mask limits them.
  const Case cases[] = {
      {"a file asked 0666 under user:rwx", WithUser(7, 5, 7, 7, 0), 0666, 0660, WithUser(6, 5, 7, 6, 0)},
      {"a directory asked 0777", WithUser(7, 5, 7, 7, 0), 0777, 0770, WithUser(7, 5, 7, 7, 0)},
      {"a file asked 0600: the mask goes to nothing", WithUser(7, 5, 7, 7, 0), 0600, 0600, WithUser(6, 5, 7, 0, 0)},
      {"a base-only default: the mode alone", Base(7, 5, 0), 0666, 0640, {}},
      {"set-id bits stay", Base(7, 7, 7), 02777, 02777, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // InheritAcl reads the asked mode from this variable and writes the narrowed one back, so each
    // case needs its own copy.
    mode_t mode = c.asked;
    std::vector<AclEntry> access;
    InheritAcl(c.defaults, &mode, &access);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(access, c.access);
  }
}

}  // namespace
