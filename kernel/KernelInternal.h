// Shared internals of the kernel stand-in; never included outside kernel/.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <chrono>

#include "kernel/KernelTypes.h"

namespace kernel::internal {

// The real (steady clock) time at which `kernelMicros` of kernel time from now
// will have passed, at the current clock speed. Waits computed this way do not
// follow a later change of speed; tests set the speed before they start.
std::chrono::steady_clock::time_point RealDeadlineAfter(bigtime_t kernelMicros);

// Formats and stores one log line (printf-style), without the va_list dance
// for internal callers.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kernel::internal
