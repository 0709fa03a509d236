// KOMU_wstat: each mask bit alone and together, who may change what, size
// changes within and past the volume's limit (with memory failures), the
// last_modified index, notifications and the refusals.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "namespace/StatFixture.h"

namespace {

// Sends stat changes through the host and then compares the file's own record with what was asked.
// Helpers create a file under a chosen identity, supply one set of requested values and make the
// call as a given user. Checks then read the FSO directly, together with the size and
// last-modified indexes, the memory totals, the log and the notification count. Because
// notifications and log entries accumulate, cases that count or search them clear them after the
// setup and before the call under test.
constexpr uid_t kOwner = 100;
constexpr uid_t kOther = 200;
constexpr gid_t kGroup = 10;

class StatWriteTest : public StatFixture {
 protected:
  // A file of kOwner, mode rw-r--r--, holding text, closed again.
  vnode_id OwnedFile(const char* name, const std::string& text = "") {
    // The identity lasts until the function returns, so creation and writing both run as kOwner,
    // and the earlier caller is back before the test goes on.
    kernel::ScopedIdentity owner(kOwner, kGroup);
    return MakeFileWith(name, text);
  }
  // The values every case asks for; each differs from what a new file has.
  static StatInfo NewValues() {
    // Times are given here in whole seconds, while the FSO keeps microseconds: atime 1000 must
    // arrive as 1000000000. The size of 10 makes an empty file or one holding "abc" grow.
    StatInfo values;
    values.mode = 0xFFFF0000u | 07640;  // only the low 12 bits may be taken
    values.uid = 4321;
    values.gid = 8765;
    values.size = 10;
    values.atime = 1000;
    values.mtime = 2000;
    values.ctime = 3000;  // never settable
    values.crtime = -4000;
    return values;
  }
  status_t WStatAs(uid_t uid, vnode_id vnid, const StatInfo& values, uint32_t mask) {
    // Any caller but root gets kGroup, the group OwnedFile creates with. kOther therefore shares
    // the owner's group, which under rw-r--r-- may read but not write.
    kernel::ScopedIdentity caller(uid, uid == 0 ? 0 : kGroup);
    return host.WStat(vnid, values, mask);
  }
  std::string Contents(vnode_id vnid) {
    OpenFile file;
    EXPECT_EQ(host.Open(vnid, KOMU_O_RDONLY, &file), B_OK) << LogText();
    // Asks for 16 bytes more than the recorded size, so data readable past the end would show up
    // as extra text in the caller's comparison.
    std::string text = ReadText(file, 0, FSOOf(vnid)->file.dataSize + 16);
    EXPECT_EQ(host.Close(&file), B_OK);
    return text;
  }
};

// Snapshot of what wstat may change.
struct Fields {
  uint64_t mode, uid, gid;  // 64-bit like the rest, so that memcmp sees no padding
  uint64_t size;
  int64_t access, modification, statusChange, creation;
  // Copies the values, so the snapshot stays as it was when the FSO changes later. The braces fill
  // the members by position: a change to the order of one list must be made in the other too.
  static Fields Of(const FSO* fso) {
    return {fso->mode, fso->uid, fso->gid, fso->file.dataSize, fso->accessDate, fso->modificationDate,
            fso->statusChangeDate, fso->creationDate};
  }
};

TEST_F(StatWriteTest, EachMaskBitChangesItsFieldAloneAndAllTogether) {
  // Seven single bits, then all seven as 0x7F, then a mix of bits outside those seven, which must
  // succeed and change nothing, and last a pair of times without a size.
  const uint32_t masks[] = {WSTAT_MODE,  WSTAT_UID,   WSTAT_GID,  WSTAT_SIZE, WSTAT_ATIME,
                            WSTAT_MTIME, WSTAT_CRTIME, 0x7F,      0x80 | 0x100 | 0x1000 | 0x2000,
                            WSTAT_MTIME | WSTAT_ATIME};
  const StatInfo values = NewValues();
  int serial = 0;
  for (uint32_t mask : masks) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << mask);
    std::string name = "f" + std::to_string(serial++);
    vnode_id vnid = MakeFileWith(name.c_str(), "");
    FSO* fso = FSOOf(vnid);
    // Puts the dates at a known old moment, 7 seconds in microseconds. A date the call leaves
    // alone is then easy to tell from one set to now, and stat must show a creation time of 7.
    SetFSODatesExactly(volume, fso, 0xF, 7000000);
    const Fields before = Fields::Of(fso);
    kernel::ClearNotifications();

    ASSERT_EQ(host.WStat(vnid, values, mask), B_OK) << LogText();  // the fixture's caller is root
    const Fields after = Fields::Of(fso);
    bool sizeChanged = (mask & WSTAT_SIZE) != 0;
    // The requested mode has its upper bits set as well, so this fails if they reach the file
    // type: the type must stay that of a regular file.
    EXPECT_EQ(after.mode, (mask & WSTAT_MODE) ? (S_IFREG_BITS | 07640) : before.mode);
    EXPECT_EQ(after.uid, (mask & WSTAT_UID) ? 4321u : before.uid);
    EXPECT_EQ(after.gid, (mask & WSTAT_GID) ? 8765u : before.gid);
    EXPECT_EQ(after.size, sizeChanged ? 10u : before.size);
    EXPECT_EQ(after.access, (mask & WSTAT_ATIME) ? 1000000000 : before.access);
    EXPECT_EQ(after.creation, (mask & WSTAT_CRTIME) ? -4000000000 : before.creation);
    // With mask 0x7F a modification time of 2000 seconds is asked for too, but it must not survive
    // the size change. Hence the strict comparison with 2000000000 instead of equality.
    if (sizeChanged) {
      // The size index update comes last and dates the change now.
      EXPECT_GT(after.modification, 2000000000);
      // Both dates must carry the same moment, so the requested ctime of 3000 seconds can't have
      // been stored either.
      EXPECT_EQ(after.modification, after.statusChange);
      EXPECT_TRUE(SizeIndexHolds(fso, 10));
      // The entry must have moved: an old key of 0 left beside the new key of 10 would make size
      // queries find the file twice.
      EXPECT_FALSE(SizeIndexHolds(fso, 0));
    } else {
      EXPECT_EQ(after.modification, (mask & WSTAT_MTIME) ? 2000000000 : before.modification);
      EXPECT_EQ(after.statusChange, before.statusChange) << "mode, owner, group and times touch no other date";
      EXPECT_TRUE(SizeIndexHolds(fso, 0));
    }
    EXPECT_EQ(fso->file.publishedSize, fso->file.dataSize);
    EXPECT_TRUE(LastModifiedIndexHolds(fso, after.modification));
    // Finding the new key doesn't rule out a stale one, so the file's keys are counted as well.
    EXPECT_EQ(KeysFor(STANDARD_INDEX_LAST_MODIFIED, fso), 1);
    // One call gives one notification however many bits are set, and none when no known bit is
    // set.
    EXPECT_EQ(StatChangedCount(vnid), (mask & 0x7F) ? 1 : 0);
    // What stat shows agrees.
    StatInfo st = StatOf(vnid);
    EXPECT_EQ(st.mode, after.mode);
    EXPECT_EQ(st.size, static_cast<int64_t>(after.size));
    // Back in seconds: -4000000000 microseconds read as -4000, so dates before 1970 keep their
    // sign, and the untouched 7000000 reads as 7.
    EXPECT_EQ(st.crtime, (mask & WSTAT_CRTIME) ? -4000 : 7);
  }
}

// The notification follows from the mask bit and not from a comparison of old and new values,
// whereas the date moves only with a real change of size.
TEST_F(StatWriteTest, AnUnchangedSizeStillCountsAsAChange) {
  vnode_id vnid = MakeFileWith("same", "12345");
  StatInfo values;
  values.size = 5;
  int64_t modification = FSOOf(vnid)->modificationDate;
  kernel::ClearNotifications();
  EXPECT_EQ(host.WStat(vnid, values, WSTAT_SIZE), B_OK);
  EXPECT_EQ(StatChangedCount(vnid), 1);
  EXPECT_EQ(FSOOf(vnid)->modificationDate, modification) << "nothing to publish, no new date";
}

// One row per mask bit: the answer each kind of caller must get, and the log text shared by all
// callers who are refused.
struct PermissionCase {
  uint32_t mask;
  status_t owner, other, root;
  const char* refusal;  // message for the refused callers
};

TEST_F(StatWriteTest, WhoMayChangeWhatWithTheExactAnswers) {
  // Two rows stand out. The owner can't give the file away, and the size depends on write
  // permission instead of ownership, so a stranger gets B_PERMISSION_DENIED there and not
  // B_NOT_ALLOWED.
  const PermissionCase cases[] = {
      {WSTAT_MODE, B_OK, B_NOT_ALLOWED, B_OK, "Need to be owner or root to change mode of"},
      {WSTAT_UID, B_NOT_ALLOWED, B_NOT_ALLOWED, B_OK, "Need to be root to change owner of"},
      {WSTAT_GID, B_OK, B_NOT_ALLOWED, B_OK, "Need to be owner or root to change group of"},
      {WSTAT_SIZE, B_OK, B_PERMISSION_DENIED, B_OK, "Need to have write permission to change size of"},
      {WSTAT_ATIME, B_OK, B_NOT_ALLOWED, B_OK, "Need to be owner or root to change access time of"},
      {WSTAT_MTIME, B_OK, B_NOT_ALLOWED, B_OK, "Need to be owner or root to change modification time of"},
      {WSTAT_CRTIME, B_OK, B_NOT_ALLOWED, B_OK, "Need to be owner or root to change creation time of"},
  };
  int serial = 0;
  for (const PermissionCase& c : cases) {
    const std::pair<uid_t, status_t> callers[] = {{kOwner, c.owner}, {kOther, c.other}, {0, c.root}};
    for (auto [uid, answer] : callers) {
      SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask << " caller " << std::dec << uid);
      std::string name = "p" + std::to_string(serial++);
      // Each caller gets a new file, so a change made by the owner can't pass for one made by
      // root, and the snapshot starts from untouched values.
      vnode_id vnid = OwnedFile(name.c_str(), "abc");
      FSO* fso = FSOOf(vnid);
      const Fields before = Fields::Of(fso);
      kernel::ClearNotifications();
      kernel::ClearLog();
      EXPECT_EQ(WStatAs(uid, vnid, NewValues(), c.mask), answer) << LogText();
      if (answer == B_OK) {
        EXPECT_EQ(StatChangedCount(vnid), 1);
        continue;
      }
      EXPECT_TRUE(LogContains(c.refusal)) << LogText();
      const Fields after = Fields::Of(fso);
      EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0) << "a refusal changes nothing";
      EXPECT_EQ(StatChangedCount(vnid), 0);
    }
  }
}

// A caller the host has checked (the kernel applied the POSIX rules) may make
// every change a refused stranger may not; the owner of what it makes stays
// the caller.
TEST_F(StatWriteTest, AHostCheckedCallerMakesEveryChange) {
  for (uint32_t mask : {WSTAT_MODE, WSTAT_UID, WSTAT_GID, WSTAT_SIZE, WSTAT_ATIME, WSTAT_MTIME, WSTAT_CRTIME}) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << mask);
    std::string name = "checked" + std::to_string(mask);
    vnode_id vnid = OwnedFile(name.c_str(), "abc");
    kernel::ClearNotifications();
    {
      // The same user and group that the permission table shows being refused; the kHost argument
      // is the one difference, so it alone must account for the success.
      kernel::ScopedIdentity caller(kOther, kGroup, kernel::AccessCheck::kHost);
      EXPECT_EQ(host.WStat(vnid, NewValues(), mask), B_OK) << LogText();
    }
    EXPECT_EQ(StatChangedCount(vnid), 1);
  }
}

TEST_F(StatWriteTest, ARefusalKeepsTheEarlierChangesAndAnnouncesThem) {
  vnode_id vnid = OwnedFile("partial");
  FSO* fso = FSOOf(vnid);
  uint32_t uid = fso->uid;
  kernel::ClearNotifications();
  // The bits are worked off in the order mode, owner, group. The owner may change the mode, is
  // refused at the uid, and the group is never reached, although the table above allows the owner
  // that change by itself.
  EXPECT_EQ(WStatAs(kOwner, vnid, NewValues(), WSTAT_MODE | WSTAT_UID | WSTAT_GID), B_NOT_ALLOWED);
  EXPECT_EQ(fso->mode, S_IFREG_BITS | 07640);
  EXPECT_EQ(fso->uid, uid);
  EXPECT_NE(fso->gid, 8765u) << "the refusal stops the work";
  // The mode did change, so listeners must hear of it even though the call returns an error.
  EXPECT_EQ(StatChangedCount(vnid), 1);
}

TEST_F(StatWriteTest, AReadOnlyVolumeRefusesEveryChange) {
  vnode_id vnid = OwnedFile("frozen", "abc");
  const Fields before = Fields::Of(FSOOf(vnid));
  SetReadOnly(true);
  kernel::ClearNotifications();
  // A stranger gets B_READ_ONLY_DEVICE here and not B_NOT_ALLOWED, which shows that the volume is
  // tested before the caller's rights.
  for (uid_t uid : {kOwner, kOther, uid_t{0}}) {
    for (uint32_t mask : {WSTAT_MODE, WSTAT_UID, WSTAT_GID, WSTAT_SIZE, WSTAT_ATIME, WSTAT_MTIME, WSTAT_CRTIME}) {
      EXPECT_EQ(WStatAs(uid, vnid, NewValues(), mask), B_READ_ONLY_DEVICE) << uid << " " << mask;
    }
  }
  // On a writable volume a size change on a directory answers B_IS_A_DIRECTORY, so the read-only
  // test must come before the test of the object's kind as well.
  EXPECT_EQ(host.WStat(host.rootVnid(), NewValues(), WSTAT_SIZE), B_READ_ONLY_DEVICE);
  EXPECT_TRUE(LogContains("KOMU_wstat: can't change")) << LogText();
  const Fields after = Fields::Of(FSOOf(vnid));
  EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
  EXPECT_EQ(kernel::Notifications().size(), 0u);
  SetReadOnly(false);
  EXPECT_EQ(WStatAs(kOwner, vnid, NewValues(), WSTAT_MODE), B_OK);
}

TEST_F(StatWriteTest, SizesAreForFilesOnly) {
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "dir", 0755), B_OK);
  ASSERT_EQ(host.Symlink(host.rootVnid(), "link", "/x"), B_OK);
  // Symbolic links, the index directory and an index give the same answer as a plain directory,
  // even though the caller is root.
  for (const char* path : {"dir", "link", ".Indices", ".Indices/size"}) {
    vnode_id vnid = VnidOf(path);
    kernel::ClearNotifications();
    EXPECT_EQ(host.WStat(vnid, NewValues(), WSTAT_SIZE), B_IS_A_DIRECTORY) << path;
    EXPECT_EQ(StatChangedCount(vnid), 0) << path;
  }
  EXPECT_TRUE(LogContains("KOMU_wstat: Can only change size of files, got")) << LogText();
}

TEST_F(StatWriteTest, TruncationAndExtensionWithinTheLimit) {
  vnode_id vnid = MakeFileWith("data", "hello world");
  FSO* fso = FSOOf(vnid);
  // Taken while the file holds 11 bytes. The later steps are measured against it: 5 bytes kept
  // gives total - 6, and none kept gives total - 11.
  int64_t total = Total();
  StatInfo values;

  values.size = 5;
  ASSERT_EQ(host.WStat(vnid, values, WSTAT_SIZE), B_OK) << LogText();
  EXPECT_EQ(Contents(vnid), "hello");
  EXPECT_EQ(Total(), total - 6);
  EXPECT_EQ(fso->file.allocatedSize, 5u) << "packed into one block of exactly the data";
  EXPECT_NE(fso->file.singleBlock, nullptr);
  EXPECT_EQ(fso->file.blockCollection, nullptr);
  EXPECT_TRUE(SizeIndexHolds(fso, 5));

  values.size = 3000;
  ASSERT_EQ(host.WStat(vnid, values, WSTAT_SIZE), B_OK) << LogText();
  EXPECT_EQ(Contents(vnid), "hello" + std::string(2995, '\0'));
  EXPECT_EQ(Total(), total - 6) << "the growth is a hole: it holds nothing";
  // Held bytes and data size part ways here: the file reads as 3000 bytes but still pays for 5.
  EXPECT_EQ(fso->file.heldSize, 5u);
  EXPECT_TRUE(SizeIndexHolds(fso, 3000));
  EXPECT_EQ(StatOf(vnid).size, 3000);

  values.size = -5;  // below zero counts as zero
  ASSERT_EQ(host.WStat(vnid, values, WSTAT_SIZE), B_OK);
  EXPECT_EQ(fso->file.dataSize, 0u);
  EXPECT_EQ(fso->file.allocatedSize, 0u);
  EXPECT_EQ(Total(), total - 11);
}

// A growth adds a hole at the end: no room, no memory, also past 4 GiB.
TEST_F(StatWriteTest, GrowthAddsAHoleWithoutRoomOrMemory) {
  vnode_id vnid = MakeFileWith("data", "0123456789");
  FSO* fso = FSOOf(vnid);
  LeaveRoom(0);
  const int64_t total = Total();
  // Both baselines are taken after the room is used up, so each step below can demand exact
  // equality and would catch even a small allocation.
  const size_t bytes = kernel::PoolBytesInUse(volume->poolHandle);
  kernel::PoolRefuseAbove(48);  // no block for data could be had
  StatInfo values;
  // The middle size is 21474836483; cut to 32 bits it would read as 3. The last step shrinks to
  // 110, which ends inside the hole, so it has no data to release and needs no memory either.
  for (int64_t size : {int64_t{111}, (int64_t{5} << 32) + 3, int64_t{110}}) {
    SCOPED_TRACE(size);
    values.size = size;
    kernel::ClearNotifications();
    EXPECT_EQ(host.WStat(vnid, values, WSTAT_SIZE), B_OK) << LogText();
    EXPECT_EQ(StatChangedCount(vnid), 1);
    EXPECT_EQ(fso->file.dataSize, static_cast<uint64_t>(size));
    EXPECT_EQ(StatOf(vnid).size, size);
    EXPECT_TRUE(SizeIndexHolds(fso, static_cast<uint64_t>(size)));
    EXPECT_EQ(Total(), total);
    EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), bytes);
  }
  // Lifted before the file is opened and read, so the limit applies to the size changes alone.
  kernel::PoolResetFaults();
  EXPECT_EQ(Contents(vnid), "0123456789" + std::string(100, '\0'));
}

TEST_F(StatWriteTest, TruncationUnderFailingAllocationsLosesNothingAndReadsZerosLater) {
  const std::string text(1000, 'q');
  int files = 0;
  vnode_id vnid = 0;
  size_t emptyBytes = 0;
  int64_t emptyTotal = 0;
  size_t allocationsBefore = 0;
  StatInfo values;
  FaultRuns runs = Faults();
  runs.answers[kAllocationFault] = FaultAnswer::kTolerated;  // a truncation always succeeds
  // Makes a new file under a new name each time it is called. The empty baselines are read before
  // the text is written, because the checks end by cutting the file back to nothing.
  runs.prepare = [&] {
    std::string name = "t" + std::to_string(++files);
    vnid = MakeFileWith(name.c_str(), "");
    emptyBytes = kernel::PoolBytesInUse(volume->poolHandle);
    emptyTotal = Total();
    OpenFile file;
    ASSERT_EQ(host.Open(vnid, KOMU_O_RDWR, &file), B_OK);
    ASSERT_EQ(WriteText(file, 0, text), B_OK);
    ASSERT_EQ(host.Close(&file), B_OK);
    allocationsBefore = kernel::PoolAllocationsInUse(volume->poolHandle);
  };
  runs.operation = [&] {
    values.size = 10;
    return host.WStat(vnid, values, WSTAT_SIZE);
  };
  runs.afterSuccess = [&](const Fault* fault) {
    // A failed allocation doesn't show in the status, so the log must mention it, in either
    // spelling.
    if (fault && fault->kind == kAllocationFault) {
      EXPECT_GT(LogCount("Out of memory") + LogCount("out of memory"), 0) << LogText();
    }
    EXPECT_EQ(FSOOf(vnid)->file.dataSize, 10u);
    // After a failed allocation the file may go on holding more than its 10 bytes. The volume's
    // total must then match what is really held, not the data size.
    EXPECT_EQ(Total(), emptyTotal + static_cast<int64_t>(FSOOf(vnid)->file.heldSize));
    EXPECT_GE(FSOOf(vnid)->file.heldSize, 10u);
    if (!fault) {
      EXPECT_LE(kernel::PoolAllocationsInUse(volume->poolHandle), allocationsBefore);
    }
    // Growing again exposes leftovers: bytes 10 to 999 once held 'q' and may still lie in a block
    // that was kept, yet they must read as zeros.
    values.size = 1000;
    ASSERT_EQ(host.WStat(vnid, values, WSTAT_SIZE), B_OK) << LogText();
    EXPECT_EQ(Contents(vnid), text.substr(0, 10) + std::string(990, '\0'));
    values.size = 0;
    ASSERT_EQ(host.WStat(vnid, values, WSTAT_SIZE), B_OK);
    EXPECT_EQ(Total(), emptyTotal);
    EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), emptyBytes) << "nothing leaked";
  };
  FaultTally tally = runs.Run();
  // Without at least one tolerated allocation failure the runs would have proved nothing about
  // failing memory.
  EXPECT_GE(tally.tolerated[kAllocationFault], 1);
}

TEST_F(StatWriteTest, ModificationTimesMoveTheLastModifiedIndex) {
  vnode_id vnid = MakeFileWith("dated", "x");
  FSO* fso = FSOOf(vnid);
  int64_t old = fso->modificationDate;
  StatInfo values;
  // A day on either side of 1970 and both ends of the 32-bit range. 0x7FFFFFFF seconds are
  // 2147483647000000 microseconds, so the value is widened before it is multiplied.
  for (int32_t seconds : {86400, -86400, 0x7FFFFFFF, INT32_MIN}) {
    values.mtime = seconds;
    ASSERT_EQ(host.WStat(vnid, values, WSTAT_MTIME), B_OK);
    int64_t expected = static_cast<int64_t>(seconds) * 1000000;
    EXPECT_EQ(fso->modificationDate, expected);
    EXPECT_TRUE(LastModifiedIndexHolds(fso, expected)) << seconds;
    EXPECT_FALSE(LastModifiedIndexHolds(fso, old)) << seconds;
    EXPECT_EQ(KeysFor(STANDARD_INDEX_LAST_MODIFIED, fso), 1);
    EXPECT_EQ(StatOf(vnid).mtime, seconds);
    // The key just checked becomes the one that must be gone after the next change.
    old = expected;
  }
}

TEST_F(StatWriteTest, AFailedNotificationIsReportedAndTheChangeStands) {
  vnode_id vnid = MakeFileWith("noisy", "");
  kernel::FailNotifications(B_NO_MEMORY);
  // The status speaks for the change and not for the notification, so it stays B_OK and the
  // failure shows only in the log.
  EXPECT_EQ(host.WStat(vnid, NewValues(), WSTAT_MODE), B_OK);
  kernel::FailNotifications(B_OK);
  EXPECT_EQ(FSOOf(vnid)->mode, S_IFREG_BITS | 07640);
  EXPECT_TRUE(LogContains("KOMU_wstat: B_STAT_CHANGED notification for")) << LogText();
}

TEST_F(StatWriteTest, BadArgumentsAreRefusedInTheirOrder) {
  vnode_id vnid = MakeFileWith("target", "");
  FSO* file = FSOOf(vnid);
  komu_stat record{};
  // One byte into the FSO counts as a view of it, while the address 8 bytes in, used further down,
  // is refused as a bad FSO pointer.
  void* view = reinterpret_cast<char*>(file) + 1;
  // Several entries are wrong in more than one way, and the expected message tells which test
  // comes first. The view and the bad node both come with a null record, yet the complaint is
  // about the pointer. A null record is refused even with an empty mask.
  ExpectRefusals({
      {"bad volume", [&] { return KOMU_wstat(file, file, &record, WSTAT_MODE); }, B_ERROR,
       "KOMU_wstat: invalid input disk volume pointer $"},
      {"view", [&] { return KOMU_wstat(volume, view, nullptr, WSTAT_MODE); }, B_FILE_ERROR,
       "KOMU_wstat: Fake objects like"},
      {"bad node", [&] { return KOMU_wstat(volume, reinterpret_cast<char*>(file) + 8, nullptr, 0); }, B_ERROR,
       "KOMU_wstat: invalid input FSO pointer $"},
      {"no record", [&] { return KOMU_wstat(volume, file, nullptr, 0); }, B_ERROR,
       "KOMU_wstat: NULL stat buffer pointer."},
      {"precise, no times", [&] { return KOMU_wstat_precise(volume, file, &record, WSTAT_ATIME, nullptr); },
       B_ERROR, "KOMU_wstat: NULL stat buffer pointer."},
      {"precise, no record", [&] { return KOMU_wstat_precise(volume, file, nullptr, WSTAT_GID, nullptr); },
       B_ERROR, "KOMU_wstat: NULL stat buffer pointer."},
  });
  // The same refusal by way of the host's vnode number, this time with valid values, so the view
  // alone is the reason.
  EXPECT_EQ(host.WStat(VnodeIDOf(file, VIEW_FAKE_SYMBOLIC_LINK), NewValues(), WSTAT_MODE), B_FILE_ERROR);
}

}  // namespace
