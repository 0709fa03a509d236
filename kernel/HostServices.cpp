// Services that map straight onto the host: atomic add, the file calls and
// the heap used by the dump, and kernel path copies.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kernel/Kernel.h"

namespace kernel {

int32_t atomic_add(volatile int32_t* word, int32_t difference) {
  return __atomic_fetch_add(word, difference, __ATOMIC_SEQ_CST);
}

int open(const char* path, int flags, int mode) {
  return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

ssize_t write(int fd, const void* buffer, size_t count) {
  // A short write is completed here, so a caller sees the full count or -1.
  const char* next = static_cast<const char*>(buffer);
  size_t left = count;
  while (left > 0) {
    ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  return static_cast<ssize_t>(count);
}

int fsync(int fd) { return ::fsync(fd); }
int close(int fd) { return ::close(fd); }
int errnoValue() { return errno; }
const char* strerror(int error) { return ::strerror(error); }
void* malloc(size_t size) { return std::malloc(size); }
void free(void* memory) { std::free(memory); }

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
