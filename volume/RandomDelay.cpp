// The pause between lock attempts: a 32-bit linear congruential generator
// whose seed the caller keeps, and a snooze of 4 to about 10 seconds of
// kernel time chosen from it.
#include "kernel/Kernel.h"
#include "volume/Locks.h"

uint32_t NextRandomDelaySeed(uint32_t seed) {
  return seed * 69069u + 1u;  // unsigned, so it wraps modulo 2^32
}

bigtime_t RandomDelayMicroseconds(uint32_t seed) {
  // 0xFFFFFFFF / 715 is about 6 seconds on top of the fixed 4.
  return 4000000 + static_cast<bigtime_t>(seed / 715u);
}

void RandomDelay(uint32_t* seed) {
  if (*seed == 0) {
    // Two calls started in the same microsecond still differ by their stacks.
    int stackMarker = 0;
    *seed = static_cast<uint32_t>(kernel::system_time()) +
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&stackMarker));
  }
  *seed = NextRandomDelaySeed(*seed);
  kernel::snooze(RandomDelayMicroseconds(*seed));
}
