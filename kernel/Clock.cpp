// The one clock of the stand-in. Kernel time is a linear function of the
// steady clock: kernel = kernelBase + (real - realBase) * speed. Changing the
// speed rebases both so that kernel time never jumps, which keeps
// system_time() and real_time_clock_usecs() monotonic.
//
// system_time() starts at the host's monotonic clock (microseconds since boot)
// and real_time_clock_usecs() is the wall clock at start-up plus the kernel
// time that has passed since, so dates stay near the real date at speed 1 and
// advance at the sped-up rate otherwise.
#include <ctime>
#include <mutex>
#include <thread>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct ClockState {
  std::mutex mutex;
  SteadyClock::time_point realBase;   // guarded by mutex
  bigtime_t kernelBase;               // guarded by mutex
  double speed;                       // guarded by mutex
  bigtime_t kernelAtStart;            // constant after construction
  bigtime_t wallAtStart;              // constant after construction

  ClockState() : realBase(SteadyClock::now()), speed(1.0) {
    kernelBase = std::chrono::duration_cast<std::chrono::microseconds>(
                     realBase.time_since_epoch()).count();
    kernelAtStart = kernelBase;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    wallAtStart = static_cast<bigtime_t>(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000;
  }

  bigtime_t NowLocked(SteadyClock::time_point real) const {
    double elapsedMicros =
        std::chrono::duration<double, std::micro>(real - realBase).count();
    return kernelBase + static_cast<bigtime_t>(elapsedMicros * speed);
  }
};

ClockState& Clock() {
  static ClockState state;
  return state;
}

// Speeds below this would turn a microsecond timeout into hours.
constexpr double kSlowestSpeed = 1e-3;

}  // namespace

bigtime_t system_time() {
  ClockState& clock = Clock();
  std::lock_guard<std::mutex> lock(clock.mutex);
  return clock.NowLocked(SteadyClock::now());
}

bigtime_t real_time_clock_usecs() {
  ClockState& clock = Clock();
  return clock.wallAtStart + (system_time() - clock.kernelAtStart);
}

status_t snooze(bigtime_t microseconds) {
  if (microseconds > 0)
    std::this_thread::sleep_until(internal::RealDeadlineAfter(microseconds));
  return B_OK;
}

void SetClockSpeed(double factor) {
  if (!(factor >= kSlowestSpeed)) {
    internal::LogLine("kernel: SetClockSpeed(%g) refused, speed stays as it was\n", factor);
    return;
  }
  ClockState& clock = Clock();
  std::lock_guard<std::mutex> lock(clock.mutex);
  SteadyClock::time_point now = SteadyClock::now();
  clock.kernelBase = clock.NowLocked(now);
  clock.realBase = now;
  clock.speed = factor;
}

double ClockSpeed() {
  ClockState& clock = Clock();
  std::lock_guard<std::mutex> lock(clock.mutex);
  return clock.speed;
}

namespace internal {

SteadyClock::time_point RealDeadlineAfter(bigtime_t kernelMicros) {
  double speed = ClockSpeed();
  SteadyClock::time_point now = SteadyClock::now();
  if (kernelMicros <= 0)
    return now;
  double realMicros = static_cast<double>(kernelMicros) / speed;
  // Cap at about a century so that the time point cannot overflow.
  constexpr double kLongestWaitMicros = 3.2e15;
  if (realMicros > kLongestWaitMicros)
    realMicros = kLongestWaitMicros;
  return now + std::chrono::duration_cast<SteadyClock::duration>(
                   std::chrono::duration<double, std::micro>(realMicros));
}

}  // namespace internal
}  // namespace kernel
