// Node-monitor notifications and live query updates are recorded in order
// with every field.
#include <gtest/gtest.h>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

TEST(Notifications, AreRecordedInOrderWithAllFields) {
  // The record outlives a single test, so each test here empties it first; an entry left by an
  // earlier one would shift the indices and the counts checked below.
  kernel::ClearNotifications();
  EXPECT_EQ(kernel::notify_listener(B_ENTRY_MOVED, 7, 0x1000, 0x2000, 0x3008, "new name"), 0);
  // A null name is recorded as an empty string with hasName false, so hasName is what tells "no
  // name" from an empty one.
  EXPECT_EQ(kernel::notify_listener(B_STAT_CHANGED, 7, 0, 0, 0x3008, nullptr), 0);
  EXPECT_EQ(kernel::send_notification(12, 34, B_QUERY_UPDATE, B_ENTRY_CREATED, 7, 0, 0x1000,
                                      0, 0x3008, "match"),
            0);
  std::vector<kernel::Notification> seen = kernel::Notifications();
  // An assertion that ends the test, because the lines below index seen[0] to seen[2].
  ASSERT_EQ(seen.size(), 3u);

  EXPECT_EQ(seen[0].kind, kernel::Notification::kListener);
  EXPECT_EQ(seen[0].op, B_ENTRY_MOVED);
  EXPECT_EQ(seen[0].nsid, 7);
  EXPECT_EQ(seen[0].vnidA, 0x1000);
  EXPECT_EQ(seen[0].vnidB, 0x2000);
  EXPECT_EQ(seen[0].vnidC, 0x3008);
  EXPECT_TRUE(seen[0].hasName);
  EXPECT_EQ(seen[0].name, "new name");

  EXPECT_EQ(seen[1].op, B_STAT_CHANGED);
  EXPECT_FALSE(seen[1].hasName);
  EXPECT_EQ(seen[1].name, "");

  // A query update carries port, token and what ahead of the fields a listener notification has,
  // and a second nsid after the first. The three node ids then follow in order: 0x1000 lands in
  // vnidA, 0 in vnidB and 0x3008 in vnidC.
  EXPECT_EQ(seen[2].kind, kernel::Notification::kQuery);
  EXPECT_EQ(seen[2].port, 12);
  EXPECT_EQ(seen[2].token, 34);
  EXPECT_EQ(seen[2].what, B_QUERY_UPDATE);
  EXPECT_EQ(seen[2].op, B_ENTRY_CREATED);
  EXPECT_EQ(seen[2].nsid, 7);
  EXPECT_EQ(seen[2].nsidB, 0);
  EXPECT_EQ(seen[2].vnidA, 0x1000);
  EXPECT_EQ(seen[2].vnidB, 0);
  EXPECT_EQ(seen[2].vnidC, 0x3008);
  EXPECT_EQ(seen[2].name, "match");

  kernel::ClearNotifications();
  EXPECT_TRUE(kernel::Notifications().empty());
}

TEST(Notifications, FailureAnswersTheStatusAndStillRecords) {
  kernel::ClearNotifications();
  // The status stays in force for both kinds of call until B_OK is set again.
  kernel::FailNotifications(B_NO_MEMORY);
  EXPECT_EQ(kernel::notify_listener(B_ENTRY_CREATED, 1, 2, 0, 3, "a"), B_NO_MEMORY);
  EXPECT_EQ(kernel::send_notification(1, 2, B_QUERY_UPDATE, B_ENTRY_REMOVED, 1, 0, 2, 0, 3, "a"),
            B_NO_MEMORY);
  kernel::FailNotifications(B_OK);
  EXPECT_EQ(kernel::notify_listener(B_ENTRY_REMOVED, 1, 2, 0, 3, "a"), 0);
  // Two refused notifications and the one that succeeded after the reset.
  EXPECT_EQ(kernel::Notifications().size(), 3u);
  kernel::ClearNotifications();
}

}  // namespace

namespace {

// The listener sees each notification before the sending call returns, on
// the sending thread, and may read the record itself (it runs outside the
// record's lock); once removed it hears nothing more.
TEST(Notifications, ListenerHearsEachOneAsItIsSent) {
  kernel::ClearNotifications();
  std::vector<kernel::Notification> heard;
  std::vector<size_t> recordedWhenHeard;
  // The lambda refers to both local vectors, so the listener has to be removed before they go out
  // of scope.
  kernel::SetNotificationListener([&](const kernel::Notification& n) {
    heard.push_back(n);
    recordedWhenHeard.push_back(kernel::Notifications().size());
  });
  EXPECT_EQ(kernel::notify_listener(B_ENTRY_CREATED, 3, 0x10, 0, 0x20, "made"), 0);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].op, B_ENTRY_CREATED);
  EXPECT_EQ(heard[0].vnidA, 0x10);
  EXPECT_EQ(heard[0].vnidC, 0x20);
  EXPECT_EQ(heard[0].name, "made");
  EXPECT_EQ(kernel::send_notification(5, 6, B_QUERY_UPDATE, B_ENTRY_REMOVED, 3, 0, 0x10, 0, 0x20, "gone"), 0);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].kind, kernel::Notification::kQuery);
  EXPECT_EQ(heard[1].port, 5);
  // Each entry is appended before the listener runs, so it finds 1 and then 2 in the record;
  // called ahead of the append it would find 0 and 1.
  EXPECT_EQ(recordedWhenHeard, (std::vector<size_t>{1, 2}));

  kernel::SetNotificationListener(nullptr);
  EXPECT_EQ(kernel::notify_listener(B_STAT_CHANGED, 3, 0, 0, 0x20, nullptr), 0);
  // Removing the listener leaves recording on: heard stays at 2 while the record grows to 3.
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(kernel::Notifications().size(), 3u);
  kernel::ClearNotifications();
}

}  // namespace

namespace {

// Who would see a notification decides whether one is built: with recording
// off, no listener and no failure to answer, nothing is kept and the file
// system may skip preparing it; each of the three alone makes it wanted.
TEST(Notifications, AreWantedOnlyWhenSomeoneWouldSeeThem) {
  // The fields recording, listener, answer and failK set up a round; wanted, sent, recorded and
  // heard are what it must give. An answer other than B_OK is returned as it is, while failK 1
  // makes the next send return B_ERROR even though answer is B_OK; failK 0 arms nothing.
  struct Case {
    const char* what;
    bool recording, listener;
    status_t answer;
    int failK;
    bool wanted;
    status_t sent;
    size_t recorded, heard;
  };
  const Case cases[] = {
      {"nobody", false, false, B_OK, 0, false, B_OK, 0, 0},
      {"recording", true, false, B_OK, 0, true, B_OK, 1, 0},
      {"listener", false, true, B_OK, 0, true, B_OK, 0, 1},
      {"failing answer", false, false, B_NO_MEMORY, 0, true, B_NO_MEMORY, 0, 0},
      {"counted fault", false, false, B_OK, 1, true, B_ERROR, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearNotifications();
    size_t heard = 0;
    kernel::SetNotificationRecording(c.recording);
    if (c.listener) kernel::SetNotificationListener([&heard](const kernel::Notification&) { heard++; });
    kernel::FailNotifications(c.answer);
    kernel::FailNotification(c.failK);
    // Asked before the send, while the round's fault is still armed, just as a caller would ask
    // before preparing a notification.
    EXPECT_EQ(kernel::NotificationsWanted(), c.wanted);
    EXPECT_EQ(kernel::notify_listener(B_ENTRY_CREATED, 7, 0x1000, 0, 0x3008, "key #00003008"), c.sent);
    // The failing rows expect 0 because recording is off, not because the send failed: a refused
    // notification is still recorded when recording is on.
    EXPECT_EQ(kernel::Notifications().size(), c.recorded);
    EXPECT_EQ(heard, c.heard);
    // These settings outlast the round, and the listener refers to this round's heard, so all four
    // go back to their defaults before the next row.
    kernel::SetNotificationListener(nullptr);
    kernel::FailNotifications(B_OK);
    kernel::FailNotification(0);
    kernel::SetNotificationRecording(true);
  }
  EXPECT_TRUE(kernel::NotificationsWanted());  // the default: tests record
  kernel::ClearNotifications();
}

}  // namespace
