// The size of a growing file reaches the size index and node monitors at most
// once per two seconds of kernel time; what is held back goes out with the
// next growing write after that, or when the handle is freed.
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
};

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
