// The one clock: sped up for system_time, real_time_clock_usecs and snooze.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

// Checks that system_time, real_time_clock_usecs and snooze follow one adjustable speed, that time
// keeps its order when the speed changes, and that unusable speeds are ignored. The speed belongs
// to the whole process, so TearDown puts it back to 1 for the tests that follow, even when an
// assertion ended a test early.
class Clock : public ::testing::Test {
 protected:
  void TearDown() override { kernel::SetClockSpeed(1); }
};

TEST_F(Clock, SnoozeOfSecondsTakesMillisecondsWhenSpedUp) {
  kernel::SetClockSpeed(1000);
  EXPECT_EQ(kernel::ClockSpeed(), 1000);
  auto realStart = std::chrono::steady_clock::now();
  bigtime_t kernelStart = kernel::system_time();
  bigtime_t datesStart = kernel::real_time_clock_usecs();
  EXPECT_EQ(kernel::snooze(2000000), B_OK);
  bigtime_t kernelElapsed = kernel::system_time() - kernelStart;
  bigtime_t datesElapsed = kernel::real_time_clock_usecs() - datesStart;
  auto realElapsed = std::chrono::steady_clock::now() - realStart;
  EXPECT_GE(kernelElapsed, 2000000);
  EXPECT_GE(datesElapsed, 2000000);  // dates advance at the same rate
  // Two kernel seconds are two real milliseconds; a whole real second would
  // mean the speed was ignored.
  EXPECT_LT(realElapsed, std::chrono::seconds(1));
}

TEST_F(Clock, DatesStayNearTheWallClock) {
  bigtime_t now = kernel::real_time_clock_usecs();
  bigtime_t wall = static_cast<bigtime_t>(std::time(nullptr)) * 1000000;
  // std::time counts whole seconds, so the two can differ by almost a second even when in step; a
  // minute is allowed.
  EXPECT_LT(std::llabs(now - wall), 60 * 1000000LL);
  EXPECT_GT(kernel::system_time(), 0);
}

TEST_F(Clock, ChangingTheSpeedNeverTurnsTimeBack) {
  kernel::SetClockSpeed(1000);
  kernel::snooze(1000000);
  bigtime_t fast = kernel::system_time();
  bigtime_t fastDate = kernel::real_time_clock_usecs();
  kernel::SetClockSpeed(1);
  EXPECT_GE(kernel::system_time(), fast);
  EXPECT_GE(kernel::real_time_clock_usecs(), fastDate);
  // Slower than real time is a valid speed, and the reading taken at 1000 must still not be
  // undercut.
  kernel::SetClockSpeed(0.5);
  EXPECT_GE(kernel::system_time(), fast);
}

TEST_F(Clock, NonsenseSpeedsAreRefused) {
  kernel::SetClockSpeed(50);
  // The last value is positive but still refused; after each attempt the speed stays 50 and one
  // line is logged.
  for (double speed : {0.0, -3.0, 1e-9}) {
    kernel::ClearLog();
    kernel::SetClockSpeed(speed);
    EXPECT_EQ(kernel::ClockSpeed(), 50) << speed;
    ASSERT_EQ(kernel::LogLines().size(), 1u);
  }
}

}  // namespace
