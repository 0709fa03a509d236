// The precise stat extension: dates at microsecond precision before 1970 and
// past 2038 on the same path as wstat, the 32-bit record agreeing with them,
// and setting dates to now.
#include "namespace/StatFixture.h"

namespace {

// Checks one date in two forms: exact 64-bit microseconds in the precise record and 32-bit seconds
// in the ordinary one. Both are read by a single call where it matters, so the two forms describe
// the same moment.
class StatPreciseTest : public StatFixture {
 protected:
  using PreciseStat = komuhost::Volume::PreciseStat;
  using PreciseTimes = komuhost::Volume::PreciseTimes;

  // Uses EXPECT, not ASSERT, so a refused call marks the test as failed and still returns a record
  // to compare. A null info asks for the precise record alone.
  PreciseStat PreciseOf(vnode_id vnid, StatInfo* info = nullptr) {
    PreciseStat precise;
    EXPECT_EQ(host.StatPrecise(vnid, info, &precise), B_OK) << LogText();
    return precise;
  }
  // The record's seconds of a date: the quotient truncated towards zero, low 32 bits.
  static int32_t RecordSeconds(int64_t microseconds) {
    // Conversion to unsigned works modulo a power of two, so the sign survives the narrowing:
    // -1500001 gives -1, while -1 gives 0. 2^31 seconds, one past the largest int32_t, comes out
    // as -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(microseconds / 1000000)));
  }
};

TEST_F(StatPreciseTest, DatesBefore1970AndPast2038RoundTripExactly) {
  vnode_id vnid = MakeFileWith("dated", "abc");
  FSO* fso = FSOOf(vnid);
  const int64_t dates[] = {
      -1,                            // one microsecond before 1970, not "now"
      -1500001,                      // truncates to -1 s in the record
      -2208988800000000LL + 7,       // 1900-01-01
      0,
      (int64_t{1} << 31) * 1000000,  // 2038-01-19 03:14:08, one past the record's range
      4102444800123456LL,            // 2100-01-01 plus a fraction
      (int64_t{1} << 32) * 1000000 + 5000000,  // the record shows the low 32 bits: 5
  };
  // The mask below names only dates, which come from times, so nothing in this record is used.
  StatInfo unused;
  for (int64_t date : dates) {
    SCOPED_TRACE(date);
    // Neighbours one microsecond apart expose swapped fields and sit on both sides of a second's
    // border. For 2^31 seconds the creation date still shows 2147483647, while the access date
    // wraps to -2147483648.
    PreciseTimes times{date, date + 1, date - 1};
    kernel::ClearNotifications();
    ASSERT_EQ(host.WStatPrecise(vnid, unused, WSTAT_ATIME | WSTAT_MTIME | WSTAT_CRTIME, times), B_OK) << LogText();
    EXPECT_EQ(StatChangedCount(vnid), 1);
    StatInfo st;
    PreciseStat precise = PreciseOf(vnid, &st);
    EXPECT_EQ(precise.accessDate, date);
    EXPECT_EQ(precise.modificationDate, date + 1);
    EXPECT_EQ(precise.creationDate, date - 1);
    // No bit in the mask sets this date, so it is compared with whatever the object holds.
    EXPECT_EQ(precise.statusChangeDate, fso->statusChangeDate);
    EXPECT_EQ(precise.size, 3u);
    EXPECT_EQ(st.atime, RecordSeconds(date));
    EXPECT_EQ(st.mtime, RecordSeconds(date + 1));
    EXPECT_EQ(st.crtime, RecordSeconds(date - 1));
    EXPECT_EQ(st.size, 3);
    EXPECT_TRUE(LastModifiedIndexHolds(fso, date + 1));
    // The same file is dated anew in each round, so an old key left in the index would raise this
    // count to 2.
    EXPECT_EQ(KeysFor(STANDARD_INDEX_LAST_MODIFIED, fso), 1);
  }
  // The loop compares the record only with the helper, so the helper itself is pinned to known
  // numbers here.
  EXPECT_EQ(RecordSeconds(-1500001), -1);
  EXPECT_EQ(RecordSeconds((int64_t{1} << 32) * 1000000 + 5000000), 5);
}

// The 300 bytes are written but not yet published, so the stat has to publish them before it fills
// either record. Both records must then show the state after that step, with one notification for
// it.
TEST_F(StatPreciseTest, TheSizeIsCaughtUpUnderTheSameReading) {
  OpenFile file = CreateFile("growing");
  WritePending(file, std::string(300, 'z'));
  kernel::ClearNotifications();
  StatInfo st;
  PreciseStat precise = PreciseOf(file.vnid, &st);
  EXPECT_EQ(precise.size, 300u);
  EXPECT_EQ(st.size, 300);
  EXPECT_EQ(precise.modificationDate, FileOf(file)->modificationDate) << "the catch-up's date";
  EXPECT_EQ(StatChangedCount(file.vnid), 1);
  EXPECT_TRUE(SizeIndexHolds(FileOf(file), 300));
  // Only the precise record.
  EXPECT_EQ(PreciseOf(file.vnid).size, 300u);
  // A view: the viewed object's dates, the view's size.
  PreciseStat viewed = PreciseOf(VnodeIDOf(FileOf(file), VIEW_FAKE_SYMBOLIC_LINK));
  // The view keeps its own size of 2 although the file behind it holds 300 bytes.
  EXPECT_EQ(viewed.size, 2u);
  EXPECT_EQ(viewed.creationDate, FileOf(file)->creationDate);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(StatPreciseTest, TheRecordsFieldsComeFromTheRecordAndTheDatesFromTimes) {
  vnode_id vnid = MakeFileWith("mixed", "12345678");
  FSO* fso = FSOOf(vnid);
  StatInfo values;
  values.mode = 0600;
  values.size = 4;
  values.mtime = 99;  // ignored: the date comes from times
  PreciseTimes times{0, 123456789, 0};
  ASSERT_EQ(host.WStatPrecise(vnid, values, WSTAT_MODE | WSTAT_MTIME, times), B_OK);
  EXPECT_EQ(fso->mode, S_IFREG_BITS | 0600);
  EXPECT_EQ(fso->modificationDate, 123456789);
  // A record with nothing but the dates is not needed.
  komu_precise_times only{0, 42, 0, 0};
  EXPECT_EQ(KOMU_wstat_precise(volume, fso, nullptr, WSTAT_MTIME, &only), B_OK) << LogText();
  EXPECT_EQ(fso->modificationDate, 42);
  komu_stat record{};
  record.size = 2;
  EXPECT_EQ(KOMU_wstat_precise(volume, fso, &record, WSTAT_SIZE, nullptr), B_OK) << LogText();
  EXPECT_EQ(fso->file.dataSize, 2u);
}

// A saved volume's status change dates are restored by root alone, after
// whatever else the call changed.
TEST_F(StatPreciseTest, TheStatusChangeDateIsRestoredByRootOnlyAndLast) {
  vnode_id vnid = MakeFileWith("restored-ctime", "12345678");
  FSO* fso = FSOOf(vnid);
  StatInfo values;
  values.mode = 0640;
  values.size = 3;
  komu_precise_times times{11, 22, 33, -44};
  komu_stat record{};
  record.mode = values.mode;
  record.size = values.size;
  {
    kernel::ScopedIdentity superuser(0, 0);
    ASSERT_EQ(KOMU_wstat_precise(volume, fso, &record, WSTAT_MODE | WSTAT_SIZE | WSTAT_MTIME | KOMU_WSTAT_CTIME,
                                 &times), B_OK) << LogText();
  }
  EXPECT_EQ(fso->statusChangeDate, -44);
  EXPECT_EQ(fso->modificationDate, 22);
  EXPECT_EQ(fso->file.dataSize, 3u);
  // The owner, a checked caller or not, may not: no program's call sets it.
  for (kernel::AccessCheck check : {kernel::AccessCheck::kFileSystem, kernel::AccessCheck::kHost}) {
    fso->uid = 1000;
    kernel::ScopedIdentity owner(1000, 1000, check);
    times.statusChangeDate = 55;
    EXPECT_EQ(KOMU_wstat_precise(volume, fso, nullptr, KOMU_WSTAT_CTIME, &times), B_NOT_ALLOWED);
    EXPECT_EQ(fso->statusChangeDate, -44);
  }
  // KOMU_wstat ignores the bit.
  {
    kernel::ScopedIdentity superuser(0, 0);
    EXPECT_EQ(KOMU_wstat(volume, fso, &record, KOMU_WSTAT_CTIME), B_OK);
  }
  EXPECT_EQ(fso->statusChangeDate, -44);
}

// Sets an old date on a file whose 50 new bytes are still unpublished. Both calls publish the size
// along the way, but the given date stays only on the precise path; with plain wstat the
// publishing dates the file again afterwards.
TEST_F(StatPreciseTest, ADateSetAfterWritingStandsWhileThePendingSizeIsPublished) {
  for (bool precise : {true, false}) {
    SCOPED_TRACE(precise ? "precise" : "wstat");
    OpenFile file = CreateFile(precise ? "restored" : "plain");
    FSO* fso = FileOf(file);
    WritePending(file, std::string(50, 'r'));
    kernel::ClearNotifications();
    const int64_t given = 946684800000000LL + 250000;  // 2000-01-01 plus a quarter second
    StatInfo values;
    // The ordinary record has whole seconds only, so wstat gets 946684800 and the quarter second
    // exists in times alone.
    values.mtime = static_cast<int32_t>(given / 1000000);
    status_t status = precise ? host.WStatPrecise(file.vnid, values, WSTAT_MTIME, PreciseTimes{0, given, 0})
                              : host.WStat(file.vnid, values, WSTAT_MTIME);
    ASSERT_EQ(status, B_OK) << LogText();
    EXPECT_EQ(fso->file.publishedSize, 50u);
    EXPECT_TRUE(SizeIndexHolds(fso, 50));
    EXPECT_FALSE(SizeIndexHolds(fso, 0));
    EXPECT_EQ(StatChangedCount(file.vnid), 1);
    EXPECT_GT(fso->statusChangeDate, given) << "the size change is dated now";
    if (precise) {
      EXPECT_EQ(fso->modificationDate, given);
    } else {
      EXPECT_GT(fso->modificationDate, given) << "the size index update comes last";
    }
    EXPECT_TRUE(LastModifiedIndexHolds(fso, fso->modificationDate));
    EXPECT_EQ(KeysFor(STANDARD_INDEX_LAST_MODIFIED, fso), 1);
    const int64_t settled = fso->modificationDate;
    EXPECT_EQ(host.Close(&file), B_OK);
    EXPECT_EQ(fso->modificationDate, settled) << "closing has nothing more to publish";
  }
}

// One attempt on a file of kOwner. The answer also decides which dates the test expects to move.
struct NowCase {
  uid_t caller;
  uint32_t mode;       // permission bits of the file
  uint32_t mask;
  status_t answer;
};

TEST_F(StatPreciseTest, SettingDatesToNowNeedsOwnershipOrWritePermission) {
  constexpr uid_t kOwner = 100, kOther = 200;
  const NowCase cases[] = {
      {kOther, 0646, KOMU_WSTAT_ATIME_NOW | KOMU_WSTAT_MTIME_NOW, B_OK},  // others may write
      {kOther, 0644, KOMU_WSTAT_MTIME_NOW, B_PERMISSION_DENIED},
      {kOther, 0646, WSTAT_MTIME, B_NOT_ALLOWED},  // a given date needs ownership
      {kOwner, 0444, KOMU_WSTAT_ATIME_NOW, B_OK},
      {0, 0000, KOMU_WSTAT_MTIME_NOW, B_OK},
      // The status-change date alone is the host's bookkeeping: no permission needed.
      {kOther, 0600, KOMU_WSTAT_CTIME_NOW, B_OK},
      // With a change that is refused, it stays too.
      {kOther, 0644, KOMU_WSTAT_MTIME_NOW | KOMU_WSTAT_CTIME_NOW, B_PERMISSION_DENIED},
      {kOwner, 0644, WSTAT_MTIME | KOMU_WSTAT_CTIME_NOW, B_OK},
  };
  int serial = 0;
  for (const NowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << serial);
    std::string name = "now" + std::to_string(serial++);
    vnode_id vnid;
    {
      kernel::ScopedIdentity owner(kOwner, 10);
      vnid = MakeFileWith(name.c_str(), "");
    }
    FSO* fso = FSOOf(vnid);
    fso->mode = S_IFREG_BITS | c.mode;
    SetFSODatesExactly(volume, fso, DATE_MASK_ACCESS | DATE_MASK_MODIFICATION | DATE_MASK_STATUS_CHANGE, 5);
    kernel::ClearNotifications();
    bigtime_t before = kernel::real_time_clock_usecs();
    PreciseTimes times{1, 2, 3};
    status_t status;
    {
      kernel::ScopedIdentity caller(c.caller, 20);
      status = host.WStatPrecise(vnid, StatInfo(), c.mask, times);
    }
    EXPECT_EQ(status, c.answer) << LogText();
    bool atime = c.answer == B_OK && (c.mask & (KOMU_WSTAT_ATIME_NOW | WSTAT_ATIME));
    bool mtime = c.answer == B_OK && (c.mask & (KOMU_WSTAT_MTIME_NOW | WSTAT_MTIME));
    if (atime) {
      EXPECT_GE(fso->accessDate, before);
    } else {
      EXPECT_EQ(fso->accessDate, 5);
    }
    bool ctime = c.answer == B_OK && (c.mask & KOMU_WSTAT_CTIME_NOW);
    if (ctime) {
      EXPECT_GE(fso->statusChangeDate, before);
    } else {
      EXPECT_EQ(fso->statusChangeDate, 5);
    }
    if (mtime && (c.mask & KOMU_WSTAT_MTIME_NOW) == 0) {
      EXPECT_EQ(fso->modificationDate, times.modificationDate);
    } else if (mtime) {
      EXPECT_GE(fso->modificationDate, before);
      EXPECT_TRUE(LastModifiedIndexHolds(fso, fso->modificationDate));
    } else {
      EXPECT_EQ(fso->modificationDate, 5);
    }
    EXPECT_EQ(StatChangedCount(vnid), c.answer == B_OK ? 1 : 0);
  }
  // KOMU_wstat knows no "now" bits: they are ignored like any unknown bit.
  vnode_id vnid = MakeFileWith("plain", "");
  SetFSODatesExactly(volume, FSOOf(vnid), DATE_MASK_MODIFICATION | DATE_MASK_STATUS_CHANGE, 5);
  EXPECT_EQ(host.WStat(vnid, StatInfo(), KOMU_WSTAT_MTIME_NOW | KOMU_WSTAT_CTIME_NOW), B_OK);
  EXPECT_EQ(FSOOf(vnid)->modificationDate, 5);
  EXPECT_EQ(FSOOf(vnid)->statusChangeDate, 5);
}

}  // namespace
