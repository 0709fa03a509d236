// Services that map straight onto the host: atomic add, yielding the
// processor and kernel path copies. The file calls and the heap live in FileCalls.cpp.
#include <sched.h>

#include <cstdlib>
#include <cstring>

#include "kernel/Kernel.h"

namespace kernel {

int32_t atomic_add(volatile int32_t* word, int32_t difference) {
  return __atomic_fetch_add(word, difference, __ATOMIC_SEQ_CST);
}

int64_t atomic_add64(volatile int64_t* word, int64_t difference) {
  return __atomic_fetch_add(word, difference, __ATOMIC_SEQ_CST);
}

void yield_cpu() { sched_yield(); }

status_t new_path(const char* path, char** copy) {
  if (!path || !copy)
    return B_BAD_VALUE;
  size_t length = std::strlen(path);
  auto* text = static_cast<char*>(std::malloc(length + 1));
  if (!text)
    return B_NO_MEMORY;
  std::memcpy(text, path, length + 1);
  *copy = text;
  return B_OK;
}

void free_path(char* path) { std::free(path); }

}  // namespace kernel
