// Unlocked-reader sections (see Kernel.h): two counters of readers and an
// epoch that says which one a new reader joins.
//
// A reader reads the epoch, joins that counter, reads, and leaves it. A
// writer has already unpublished the old value when it waits: it flips the
// epoch, so that new readers join the other counter, and waits until the old
// counter is empty. A reader that read the old epoch but joined only after
// the writer saw the counter empty reads after the unpublishing (all of this
// is sequentially consistent), so it cannot see the old value. Writers wait
// one at a time (the mutex), and drain both counters in turn.
#include <atomic>
#include <mutex>
#include <sched.h>

#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

struct ReaderState {
  std::atomic<unsigned> epoch{0};
  std::atomic<int64_t> readers[2] = {0, 0};
  std::mutex writers;
};

ReaderState& Readers() {
  static ReaderState* state = new ReaderState;  // outlives static destructors
  return *state;
}

thread_local int t_depth = 0;        // nesting of this thread's sections
thread_local unsigned t_counter = 0;  // the counter the outermost section joined

}  // namespace

void BeginUnlockedRead() {
  if (t_depth++ > 0) return;
  ReaderState& state = Readers();
  t_counter = state.epoch.load() & 1;
  state.readers[t_counter].fetch_add(1);
}

void EndUnlockedRead() {
  if (t_depth <= 0) {
    internal::LogLine("kernel: EndUnlockedRead: Bug! no section to end\n");
    return;
  }
  if (--t_depth > 0) return;
  Readers().readers[t_counter].fetch_sub(1);
}

void WaitForUnlockedReaders() {
  if (t_depth > 0) {
    // Waiting for ourselves would never end.
    internal::LockViolation("WaitForUnlockedReaders inside an unlocked-reader section");
    return;
  }
  ReaderState& state = Readers();
  std::lock_guard<std::mutex> lock(state.writers);
  // Two rounds: a reader may have read the epoch before an earlier writer's
  // flip and joined its counter afterwards, with no order against our
  // unpublishing; the second round waits for such late joiners too.
  for (int round = 0; round < 2; round++) {
    unsigned old = state.epoch.fetch_add(1) & 1;
    while (state.readers[old].load() != 0) sched_yield();
  }
}

bool internal::InUnlockedRead() { return t_depth > 0; }

}  // namespace kernel
