// The permission test: the granted set built from others, root, group and
// owner, any requested bit sufficing, and the two refusal codes.
#include <gtest/gtest.h>

#include <string>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/VolumeFixture.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// The same values as one octal digit of a mode, so R | W is the 6 of 0600.
constexpr int R = 4, W = 2, X = 1;

// One call of PermissionAllowed: the object's mode and owners, who calls, the state of the volume,
// the bits asked for and the answer. The mode holds permission bits alone; the test adds the file
// type.
struct PermissionCase {
  const char* what;
  uint32_t mode;        // permission bits of the object
  uint32_t ownerUid, ownerGid;
  uid_t callerUid;
  gid_t callerGid;
  bool readOnlyVolume;
  int requested;
  status_t expected;
};

// Granted bits add up over the classes a caller belongs to. With mode 0040, an owner who is also
// in the group reads through the group digit, where the usual POSIX rule would stop at the owner's
// empty one. One match is enough: asking 6 of a granted 4 leaves 4, so it passes. A read-only
// volume takes write out of the granted set, so 0644 still answers rw with B_OK, and write alone
// with B_READ_ONLY_DEVICE.
const PermissionCase kCases[] = {
    {"nothing requested, mode 0", 0, 5, 5, 5, 5, false, 0, B_OK},
    {"only unknown bits requested", 0, 5, 5, 5, 5, false, 8, B_OK},
    {"owner reads r--------", 0400, 5, 5, 5, 5, false, R, B_OK},
    {"owner writes r--------", 0400, 5, 5, 5, 5, false, W, B_PERMISSION_DENIED},
    {"owner asks rw of r--------: one bit is enough", 0400, 5, 5, 5, 5, false, R | W, B_OK},
    {"owner executes r--------", 0400, 5, 5, 5, 5, false, X, B_PERMISSION_DENIED},
    {"owner bits need the owner's uid", 0600, 5, 5, 6, 6, false, R, B_PERMISSION_DENIED},
    {"group bits for the group, owner bits refusing", 0040, 5, 7, 5, 7, false, R, B_OK},
    {"group bits for a stranger in the group", 0060, 5, 7, 9, 7, false, W, B_OK},
    {"group bits need the object's gid", 0070, 5, 7, 9, 8, false, R, B_PERMISSION_DENIED},
    {"others read", 0004, 5, 5, 9, 9, false, R, B_OK},
    {"others may not write", 0745, 5, 5, 9, 9, false, W, B_PERMISSION_DENIED},
    {"others execute", 0001, 5, 5, 9, 9, false, X, B_OK},
    {"root reads mode 0", 0, 5, 5, 0, 0, false, R, B_OK},
    {"root writes mode 0", 0, 5, 5, 0, 0, false, W, B_OK},
    {"root does not execute mode 0", 0, 5, 5, 0, 0, false, X, B_PERMISSION_DENIED},
    {"root executes through the owner bits", 0100, 5, 5, 0, 0, false, X, B_OK},
    {"root executes through the group bits", 0010, 5, 7, 0, 3, false, X, B_OK},
    {"read-only: root may not write rwxrwxrwx", 0777, 5, 5, 0, 0, true, W, B_READ_ONLY_DEVICE},
    {"read-only: owner may not write", 0644, 5, 5, 5, 5, true, W, B_READ_ONLY_DEVICE},
    {"read-only: rw asked, read granted", 0644, 5, 5, 5, 5, true, R | W, B_OK},
    {"read-only: reading still allowed", 0444, 5, 5, 5, 5, true, R, B_OK},
    {"read-only: execute still allowed", 0755, 5, 5, 9, 9, true, X, B_OK},
    {"read-only: a refused read is not a read-only error", 0, 5, 5, 5, 5, true, R, B_PERMISSION_DENIED},
};

class Permissions : public VolumeFixture {
 protected:
  void SetUp() override {
    VolumeFixture::SetUp();
    // Needs the volume, so it comes after the base SetUp. The tests change the mode, the owner and
    // the stamp of this record freely without touching the root.
    fso = AllocateFileFSO(volume, "object");
    ASSERT_NE(fso, nullptr);
  }
  void TearDown() override {
    // Some tests leave the volume read-only. The object is freed before the base TearDown takes
    // the volume down, and is null if the allocation in SetUp failed.
    volume->readOnly = 0;
    if (fso != nullptr) DeallocateAnyFSO(volume, fso);
    VolumeFixture::TearDown();
  }
  FSO* fso = nullptr;
};

TEST_F(Permissions, CaseTable) {
  for (const PermissionCase& c : kCases) {
    SCOPED_TRACE(c.what);
    volume->readOnly = c.readOnlyVolume;
    fso->mode = S_IFREG_BITS | c.mode;
    fso->uid = c.ownerUid;
    fso->gid = c.ownerGid;
    // Lives for one pass of the loop, so each case runs under its own caller. The log is cleared
    // after it, leaving just what PermissionAllowed writes.
    kernel::ScopedIdentity caller(c.callerUid, c.callerGid);
    kernel::ClearLog();
    EXPECT_EQ(PermissionAllowed(volume, fso, c.requested), c.expected);
    // Exactly the refusals leave one line.
    EXPECT_EQ(kernel::LogLines().size(), c.expected == B_OK ? 0u : 1u);
  }
}

TEST_F(Permissions, RefusalMessageShowsObjectRequestedBitsAndCaller) {
  fso->mode = S_IFREG_BITS | 0400;
  fso->uid = 5;
  fso->gid = 5;
  // User 12 in group 34 is neither owner nor group, and others have no bits in 0400, so nothing is
  // granted. Of the requested 8 + 2 + 1, the message shows 2 + 1 = $3.
  kernel::ScopedIdentity caller(12, 34);
  kernel::ClearLog();
  // Bit 8 is not an access bit and is not shown.
  EXPECT_EQ(PermissionAllowed(volume, fso, 8 | W | X), B_PERMISSION_DENIED);
  const std::vector<std::string> lines = kernel::LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "KOMU:PermissionAllowed " + std::string(FSOAsString(fso)) +
                          " doesn't include requested permission $3 for user 12 group 34.");
}

TEST_F(Permissions, BadRecordsAreRefused) {
  ExpectBugLines("KOMU:PermissionAllowed Bug!");
  // Mode 0777 and a root caller would pass any read, so the bad pointer or stamp is the sole
  // reason left for a refusal.
  fso->mode = S_IFREG_BITS | 0777;
  kernel::ScopedIdentity caller(0, 0);
  EXPECT_EQ(PermissionAllowed(nullptr, fso, R), B_ERROR);
  EXPECT_EQ(PermissionAllowed(volume, nullptr, R), B_ERROR);
  fso->magic += 1;  // a freed record
  EXPECT_EQ(PermissionAllowed(volume, fso, R), B_ERROR);
  // The stamp is put right again because TearDown hands this record to DeallocateAnyFSO.
  fso->magic -= 1;
}

}  // namespace

// A caller the host has checked passes whatever the mode, but the volume
// stays read-only, and a bad record is still refused.
TEST_F(Permissions, HostCheckedCallerPassesButForWritesOfAReadOnlyVolume) {
  fso->mode = S_IFREG_BITS | 0000;
  fso->uid = 5;
  fso->gid = 5;
  // User 9 has no rights under mode 0000, so the B_OK below can come only from the host having
  // done the check.
  kernel::ScopedIdentity caller(9, 9, kernel::AccessCheck::kHost);
  kernel::ClearLog();
  EXPECT_EQ(PermissionAllowed(volume, fso, R | W | X), B_OK);
  EXPECT_TRUE(kernel::LogLines().empty());
  volume->readOnly = 1;
  EXPECT_EQ(PermissionAllowed(volume, fso, R), B_OK);
  EXPECT_EQ(PermissionAllowed(volume, fso, W), B_READ_ONLY_DEVICE);
  ExpectBugLines("KOMU:PermissionAllowed Bug!");
  fso->magic += 1;
  EXPECT_EQ(PermissionAllowed(volume, fso, R), B_ERROR);
  fso->magic -= 1;
}
