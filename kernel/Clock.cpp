// The one clock of the stand-in. Kernel time is a linear function of the
// steady clock: kernel = kernelBase + (real - realBase) * speed. Changing the
// speed rebases both so that kernel time never jumps, which keeps
// system_time() and real_time_clock_usecs() monotonic.
//
// system_time() starts at the host's monotonic clock (microseconds since boot)
// and real_time_clock_usecs() is the wall clock at start-up plus the kernel
// time that has passed since, so dates stay near the real date at speed 1 and
// advance at the sped-up rate otherwise.
//
// Every date change and lock timeout reads the clock, from every thread at
// once, and a speed is set rarely (tests): readers take no lock. The basis
// (realBase, kernelBase, speed) is published under a sequence number that is
// odd while SetClockSpeed rewrites it; a reader that saw it change, or odd,
// reads again. Writers still take the mutex, one at a time.
#include <atomic>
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
  std::mutex mutex;                            // one writer of the basis at a time
  std::atomic<uint64_t> sequence{0};           // odd while the basis is rewritten
  std::atomic<SteadyClock::rep> realBase{0};   // the basis: steady clock ticks
  std::atomic<bigtime_t> kernelBase{0};
  std::atomic<double> speed{1.0};
  bigtime_t kernelAtStart;                     // constant after construction
  bigtime_t wallAtStart;                       // constant after construction

  ClockState() {
    SteadyClock::time_point start = SteadyClock::now();
    realBase.store(start.time_since_epoch().count());
    kernelAtStart = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    kernelBase.store(kernelAtStart);
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    wallAtStart = static_cast<bigtime_t>(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000;
  }

  static bigtime_t KernelTime(SteadyClock::rep base, bigtime_t kernel, double factor, SteadyClock::time_point real) {
    double elapsedMicros =
        std::chrono::duration<double, std::micro>(real - SteadyClock::time_point(SteadyClock::duration(base))).count();
    return kernel + static_cast<bigtime_t>(elapsedMicros * factor);
  }

  // The kernel time now, and (when wanted) the speed of the same basis.
  bigtime_t Now(double* speedOut = nullptr) const {
    for (;;) {
      uint64_t before = sequence.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        // Acquire loads: the second look at the sequence comes after them,
        // and a basis field written by SetClockSpeed brings its odd number.
        SteadyClock::rep base = realBase.load(std::memory_order_acquire);
        bigtime_t kernel = kernelBase.load(std::memory_order_acquire);
        double factor = speed.load(std::memory_order_acquire);
        SteadyClock::time_point real = SteadyClock::now();
        if (sequence.load(std::memory_order_acquire) == before) {
          if (speedOut != nullptr) *speedOut = factor;
          return KernelTime(base, kernel, factor, real);
        }
      }
      std::this_thread::yield();
    }
  }
};

ClockState& Clock() {
  static ClockState state;
  return state;
}

// Speeds below this would turn a microsecond timeout into hours.
constexpr double kSlowestSpeed = 1e-3;

}  // namespace

bigtime_t system_time() { return Clock().Now(); }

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
  uint64_t sequence = clock.sequence.load(std::memory_order_relaxed);
  clock.sequence.store(sequence + 1, std::memory_order_relaxed);
  SteadyClock::time_point now = SteadyClock::now();
  // Release stores: a reader that sees a new field sees the odd number too.
  clock.kernelBase.store(ClockState::KernelTime(clock.realBase.load(std::memory_order_relaxed),
                                                clock.kernelBase.load(std::memory_order_relaxed),
                                                clock.speed.load(std::memory_order_relaxed), now),
                         std::memory_order_release);
  clock.realBase.store(now.time_since_epoch().count(), std::memory_order_release);
  clock.speed.store(factor, std::memory_order_release);
  clock.sequence.store(sequence + 2, std::memory_order_release);
}

double ClockSpeed() { return Clock().speed.load(std::memory_order_acquire); }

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
