// The size of a growing file reaches the size index and node monitors at most
// once per two seconds of kernel time; what is held back goes out with the
// next growing write after that, or when the handle is freed. An overwrite
// that keeps the size dates the file on the same terms.
#include "filedata/FileFixture.h"

namespace {

class FileSizeNotifyTest : public FileFixture {
 protected:
  // Kernel time runs so slowly that the steps of a test take no time at all...
  static void FreezeClock() { kernel::SetClockSpeed(0.001); }
  // ...and then jumps ahead by `microseconds` of kernel time.
  static void Advance(bigtime_t microseconds) {
    kernel::SetClockSpeed(1e6);
    kernel::snooze(microseconds);
    FreezeClock();
  }
  bool LastModifiedIndexHolds(FSO* file, bigtime_t date) {
    FSO* index =
        reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[STANDARD_INDEX_LAST_MODIFIED]));
    ThingRecord key;
    key.int64Value = date;
    return AVLDupKeyAndValueExists(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(file));
  }
};

// Each case overwrites the start of a file of 6 bytes within two seconds of
// its last publication, then does what publishes it (or not); the file's
// modification and status-change dates, and its place in last_modified,
// move only with the publication, and then to the time of it.
TEST_F(FileSizeNotifyTest, AnOverwriteThatKeepsTheSizeDatesTheFileWhenTheSizeWouldBePublished) {
  struct Case {
    const char* what;
    bool waitFirst;  // the interval has passed when the overwrite comes
    enum { kNothing, kStat, kClose, kSetModificationDate } then;
    bool datesMove;
  } cases[] = {
      {"held back within the interval", false, Case::kNothing, false},
      {"published at once after the interval", true, Case::kNothing, true},
      {"published by a stat", false, Case::kStat, true},
      {"published when the handle goes", false, Case::kClose, true},
      {"replaced by a date set afterwards", false, Case::kSetModificationDate, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreezeClock();
    std::string name = "f" + std::to_string(number++);
    OpenFile handle = CreateFile(name.c_str());
    vnode_id vnid = handle.vnid;
    FSO* file = FileOf(handle);
    ASSERT_EQ(WriteText(handle, 0, "hello!"), B_OK);
    Advance(SIZE_NOTIFY_INTERVAL + 1000);
    ASSERT_EQ(WriteText(handle, 6, "?"), B_OK);  // published: the interval starts again
    ASSERT_EQ(file->file.publishedSize, 7u);
    const bigtime_t modified = file->modificationDate;
    const bigtime_t changed = file->statusChangeDate;
    ASSERT_TRUE(LastModifiedIndexHolds(file, modified));
    kernel::ClearNotifications();
    Advance(c.waitFirst ? SIZE_NOTIFY_INTERVAL + 1000 : 1000);

    ASSERT_EQ(WriteText(handle, 0, "J"), B_OK);
    const bigtime_t written = kernel::real_time_clock_usecs();
    Advance(1000);
    const bigtime_t beforeThen = kernel::real_time_clock_usecs();
    bigtime_t asked = 981173106000000;  // 2001
    if (c.then == Case::kStat) {
      komuhost::Volume::StatInfo info;
      ASSERT_EQ(host.Stat(vnid, &info), B_OK);
    } else if (c.then == Case::kClose) {
      ASSERT_EQ(host.Close(&handle), B_OK);
    } else if (c.then == Case::kSetModificationDate) {
      komuhost::Volume::PreciseTimes times;
      times.modificationDate = asked;
      // As the daemon asks it: a date set is also a change of the status.
      ASSERT_EQ(host.WStatPrecise(vnid, komuhost::Volume::StatInfo(), WSTAT_MTIME | KOMU_WSTAT_CTIME_NOW, times),
                B_OK);
    }
    if (c.datesMove) {
      bigtime_t from = c.then == Case::kNothing ? written : beforeThen;
      EXPECT_GE(file->modificationDate, from);
      EXPECT_EQ(file->statusChangeDate, file->modificationDate);
      EXPECT_TRUE(LastModifiedIndexHolds(file, file->modificationDate));
      EXPECT_FALSE(LastModifiedIndexHolds(file, modified));
      EXPECT_EQ(StatChangedCount(vnid), 1);
      EXPECT_EQ(file->file.contentsChangePending, 0);
    } else if (c.then == Case::kSetModificationDate) {
      EXPECT_EQ(file->modificationDate, asked);
      EXPECT_GE(file->statusChangeDate, beforeThen);
      EXPECT_EQ(file->file.contentsChangePending, 0);
      ASSERT_EQ(host.Close(&handle), B_OK);
      EXPECT_EQ(file->modificationDate, asked) << "the overwrite before it does not come back";
    } else {
      EXPECT_EQ(file->modificationDate, modified);
      EXPECT_EQ(file->statusChangeDate, changed);
      EXPECT_EQ(StatChangedCount(vnid), 0);
      EXPECT_EQ(file->file.contentsChangePending, 1);
    }
    if (handle.node != nullptr) {
      ASSERT_EQ(host.Close(&handle), B_OK);
    }
  }
}

TEST_F(FileSizeNotifyTest, GrowthIsPublishedAtMostOncePerTwoSeconds) {
  FreezeClock();
  OpenFile handle = CreateFile("f");  // creation counts as the last notification
  vnode_id vnid = handle.vnid;
  FSO* file = FileOf(handle);
  kernel::ClearNotifications();

  ASSERT_EQ(WriteText(handle, 0, "0123456789"), B_OK);
  ASSERT_EQ(WriteText(handle, 10, "abc"), B_OK);
  EXPECT_EQ(StatChangedCount(vnid), 0);
  EXPECT_EQ(file->file.dataSize, 13u);  // always current...
  EXPECT_EQ(file->file.publishedSize, 0u);  // ...while the index waits
  EXPECT_TRUE(SizeIndexHolds(file, 0));
  EXPECT_EQ(file->file.sizeChangePending, 1);

  Advance(SIZE_NOTIFY_INTERVAL + 100000);
  ASSERT_EQ(WriteText(handle, 13, "x"), B_OK);
  EXPECT_EQ(StatChangedCount(vnid), 1);
  EXPECT_EQ(file->file.publishedSize, 14u);
  EXPECT_TRUE(SizeIndexHolds(file, 14));
  EXPECT_FALSE(SizeIndexHolds(file, 0));
  EXPECT_EQ(file->file.sizeChangePending, 0);

  ASSERT_EQ(WriteText(handle, 14, "y"), B_OK);  // within two seconds again
  ASSERT_EQ(WriteText(handle, 0, "Z"), B_OK);   // no growth: nothing to publish
  EXPECT_EQ(StatChangedCount(vnid), 1);
  EXPECT_EQ(host.Close(&handle), B_OK);  // the held-back growth goes out now
  EXPECT_EQ(StatChangedCount(vnid), 2);
  EXPECT_EQ(file->file.publishedSize, 15u);
}

TEST_F(FileSizeNotifyTest, TheFreePublishesWhatWasHeldBack) {
  FreezeClock();
  OpenFile handle = CreateFile("f");
  vnode_id vnid = handle.vnid;
  FSO* file = FileOf(handle);
  kernel::ClearNotifications();
  ASSERT_EQ(WriteText(handle, 0, std::string(100, 'a')), B_OK);
  ASSERT_EQ(WriteText(handle, 100, std::string(100, 'b')), B_OK);
  EXPECT_EQ(StatChangedCount(vnid), 0);
  EXPECT_EQ(host.Close(&handle), B_OK);

  ASSERT_EQ(StatChangedCount(vnid), 1);
  for (const kernel::Notification& n : kernel::Notifications()) {
    if (n.op != B_STAT_CHANGED) continue;
    EXPECT_EQ(n.nsid, host.nsid());
    EXPECT_EQ(n.vnidA, 0);
    EXPECT_EQ(n.vnidB, 0);
    EXPECT_FALSE(n.hasName);
  }
  EXPECT_EQ(file->file.publishedSize, 200u);
  EXPECT_TRUE(SizeIndexHolds(file, 200));
  // The modification date moved with the published size.
  EXPECT_GE(file->modificationDate, file->creationDate);
}

TEST_F(FileSizeNotifyTest, AFailedNotificationIsReportedAndTheSizeStillPublished) {
  FreezeClock();
  OpenFile handle = CreateFile("f");
  FSO* file = FileOf(handle);
  ASSERT_EQ(WriteText(handle, 0, "abc"), B_OK);
  kernel::FailNotifications(B_ERROR);
  Advance(SIZE_NOTIFY_INTERVAL);
  ASSERT_EQ(WriteText(handle, 3, "d"), B_OK);
  EXPECT_TRUE(LogContains("KOMU_write: B_STAT_CHANGED notification for " + std::string(FSOAsString(file)) +
                          ", error code -1."));
  EXPECT_EQ(file->file.publishedSize, 4u);
  ASSERT_EQ(WriteText(handle, 4, "e"), B_OK);
  EXPECT_EQ(host.Close(&handle), B_OK);
  EXPECT_TRUE(LogContains("KOMU_free_cookie: B_STAT_CHANGED notification for "));
  kernel::FailNotifications(B_OK);
  EXPECT_EQ(file->file.publishedSize, 5u);
}

}  // namespace
