// Ports: the host's queues of live query updates. An update sent to a port
// the host made is queued there in order; one sent to a port that is gone is
// dropped and counted; a full port drops and counts instead of blocking the
// sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

class Ports : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::SetClockSpeed(1000);
    kernel::ClearNotifications();
  }
  void TearDown() override {
    kernel::FailNotifications(B_OK);
    kernel::SetClockSpeed(1);
    kernel::ClearNotifications();
  }
  static status_t Send(port_id port, int32_t token, int32_t op, vnode_id vnidC, const char* name) {
    return kernel::send_notification(port, token, B_QUERY_UPDATE, op, 9, 0, 0x100, 0, vnidC, name);
  }
};

TEST_F(Ports, QueueUpdatesInOrderWithEveryFieldAndOnlyForTheirPort) {
  port_id port = kernel::CreatePort();
  port_id other = kernel::CreatePort();
  ASSERT_GT(port, 0);
  ASSERT_GT(other, 0);
  ASSERT_NE(port, other);
  ASSERT_EQ(Send(port, 77, B_ENTRY_CREATED, 0x2000, "first"), B_OK);
  ASSERT_EQ(Send(port, 77, B_ENTRY_REMOVED, 0x3000, nullptr), B_OK);
  EXPECT_EQ(kernel::PortQueueLength(port), 2);
  EXPECT_EQ(kernel::PortQueueLength(other), 0);

  kernel::Notification update{};
  ASSERT_EQ(kernel::ReadPort(port, &update, 0), B_OK);
  EXPECT_EQ(update.kind, kernel::Notification::kQuery);
  EXPECT_EQ(update.port, port);
  EXPECT_EQ(update.token, 77);
  EXPECT_EQ(update.what, B_QUERY_UPDATE);
  EXPECT_EQ(update.op, B_ENTRY_CREATED);
  EXPECT_EQ(update.nsid, 9);
  EXPECT_EQ(update.nsidB, 0);
  EXPECT_EQ(update.vnidA, 0x100);
  EXPECT_EQ(update.vnidB, 0);
  EXPECT_EQ(update.vnidC, 0x2000);
  EXPECT_TRUE(update.hasName);
  EXPECT_EQ(update.name, "first");
  ASSERT_EQ(kernel::ReadPort(port, &update, 0), B_OK);
  EXPECT_EQ(update.op, B_ENTRY_REMOVED);
  EXPECT_EQ(update.vnidC, 0x3000);
  EXPECT_FALSE(update.hasName);
  EXPECT_EQ(kernel::ReadPort(port, &update, 0), B_TIMED_OUT);
  EXPECT_EQ(kernel::ReadPort(other, &update, 0), B_TIMED_OUT);
  // Node-monitor notifications never reach a port, even with a matching number.
  ASSERT_EQ(kernel::notify_listener(B_ENTRY_CREATED, port, port, 0, port, "x"), B_OK);
  EXPECT_EQ(kernel::PortQueueLength(port), 0);
  // The record of every notification is kept as before.
  EXPECT_EQ(kernel::Notifications().size(), 3u);
  EXPECT_EQ(kernel::ReadPort(port, nullptr, 0), B_BAD_VALUE);

  EXPECT_EQ(kernel::DeletePort(port), B_OK);
  EXPECT_EQ(kernel::DeletePort(other), B_OK);
}

TEST_F(Ports, UpdatesForAGonePortAreDroppedAndCounted) {
  port_id port = kernel::CreatePort();
  ASSERT_EQ(Send(port, 1, B_ENTRY_CREATED, 0x10, "queued"), B_OK);
  ASSERT_EQ(kernel::DeletePort(port), B_OK);
  EXPECT_EQ(kernel::DeletePort(port), B_BAD_PORT_ID);
  kernel::Notification update{};
  EXPECT_EQ(kernel::ReadPort(port, &update, 0), B_BAD_PORT_ID);
  EXPECT_EQ(kernel::PortQueueLength(port), -1);
  EXPECT_EQ(kernel::PortOverflowCount(port), -1);

  long droppedBefore = kernel::DroppedPortUpdates();
  EXPECT_EQ(Send(port, 1, B_ENTRY_REMOVED, 0x10, "late"), B_OK);
  EXPECT_EQ(Send(-1, 1, B_ENTRY_REMOVED, 0x10, "never made"), B_OK);
  EXPECT_EQ(kernel::DroppedPortUpdates(), droppedBefore + 2);
  // Ids are not reused: the late update cannot reach a newer port.
  port_id newer = kernel::CreatePort();
  EXPECT_NE(newer, port);
  EXPECT_EQ(kernel::PortQueueLength(newer), 0);
  EXPECT_EQ(kernel::DeletePort(newer), B_OK);
  EXPECT_EQ(kernel::CreatePort(0), B_BAD_VALUE);
}

TEST_F(Ports, AFullPortDropsTheNewestAndCountsThem) {
  port_id port = kernel::CreatePort(2);
  for (int i = 0; i < 5; i++) ASSERT_EQ(Send(port, i, B_ENTRY_CREATED, 0x10, "u"), B_OK);
  EXPECT_EQ(kernel::PortQueueLength(port), 2);
  EXPECT_EQ(kernel::PortOverflowCount(port), 3);
  kernel::Notification update{};
  ASSERT_EQ(kernel::ReadPort(port, &update, 0), B_OK);
  EXPECT_EQ(update.token, 0);
  ASSERT_EQ(Send(port, 5, B_ENTRY_CREATED, 0x10, "u"), B_OK);  // room again
  ASSERT_EQ(kernel::ReadPort(port, &update, 0), B_OK);
  EXPECT_EQ(update.token, 1);
  ASSERT_EQ(kernel::ReadPort(port, &update, 0), B_OK);
  EXPECT_EQ(update.token, 5);
  EXPECT_EQ(kernel::PortOverflowCount(port), 3);
  EXPECT_EQ(kernel::DeletePort(port), B_OK);
}

TEST_F(Ports, AFailedSendDeliversNothing) {
  port_id port = kernel::CreatePort();
  kernel::FailNotifications(B_NO_MEMORY);
  EXPECT_EQ(Send(port, 1, B_ENTRY_CREATED, 0x10, "refused"), B_NO_MEMORY);
  kernel::FailNotifications(B_OK);
  EXPECT_EQ(kernel::PortQueueLength(port), 0);
  EXPECT_EQ(kernel::DeletePort(port), B_OK);
}

TEST_F(Ports, AWaitingReaderWakesForAnUpdateOrTheDeletionAndTimesOutOtherwise) {
  port_id port = kernel::CreatePort();
  // 10 kernel seconds are 10 ms at this speed.
  auto started = std::chrono::steady_clock::now();
  kernel::Notification update{};
  EXPECT_EQ(kernel::ReadPort(port, &update, 10000000), B_TIMED_OUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9));

  std::atomic<status_t> result{B_ERROR};
  std::thread reader([&] {
    kernel::Notification got{};
    status_t status = kernel::ReadPort(port, &got, -1);
    result = status == B_OK && got.token == 42 ? B_OK : B_ERROR;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Send(port, 42, B_ENTRY_CREATED, 0x10, "wake"), B_OK);
  reader.join();
  EXPECT_EQ(result.load(), B_OK);

  // Whether the waiter is already waiting or comes after the deletion, it
  // gets the same answer; the pause makes the first the usual case.
  std::thread waiter([&] { result = kernel::ReadPort(port, &update, -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(kernel::DeletePort(port), B_OK);
  waiter.join();
  EXPECT_EQ(result.load(), B_BAD_PORT_ID);
}

}  // namespace
