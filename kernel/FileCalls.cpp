// The file calls and the heap the kernel offers (the dump is their one user
// in the file system; replacing a file safely is in ReplacementFiles.cpp),
// mapped onto the host, with the fault hooks and counters of Harness.h. Open
// flags arrive in the platform's numbering (K_O_*) and are translated here;
// anything else in them is refused, so that a caller's wrong flag can never
// turn into some unrelated host flag.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

constexpr int kKnownOpenFlags =
    K_O_ACCMODE | K_O_EXCL | K_O_CREAT | K_O_TRUNC | K_O_APPEND | K_O_TEXT | K_O_BINARY;

std::atomic<int> g_writeFaultCountdown{0};  // the k-th write from now fails; 0 off
std::atomic<int> g_writeFaultError{0};
std::atomic<int> g_heapFaultCountdown{0};   // the k-th malloc from now fails; 0 off
std::atomic<long> g_heapBlocksInUse{0};
std::atomic<int> g_openFiles{0};

// -1 for an access mode or flag bit the platform does not define.
int HostOpenFlags(int flags) {
  if ((flags & ~kKnownOpenFlags) != 0) return -1;
  int host = 0;
  switch (flags & K_O_ACCMODE) {
    case K_O_RDONLY: host = O_RDONLY; break;
    case K_O_WRONLY: host = O_WRONLY; break;
    case K_O_RDWR: host = O_RDWR; break;
    default: return -1;
  }
  if (flags & K_O_EXCL) host |= O_EXCL;
  if (flags & K_O_CREAT) host |= O_CREAT;
  if (flags & K_O_TRUNC) host |= O_TRUNC;
  if (flags & K_O_APPEND) host |= O_APPEND;
  return host | O_CLOEXEC;
}

}  // namespace

int open(const char* path, int flags, int mode) {
  int host = HostOpenFlags(flags);
  if (path == nullptr || host < 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open(path, host, static_cast<mode_t>(mode));
  if (fd >= 0) g_openFiles.fetch_add(1);
  return fd;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (internal::FaultDue(g_writeFaultCountdown)) {
    errno = g_writeFaultError.load();
    return -1;
  }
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

int close(int fd) {
  internal::ReleaseReplacement(fd);
  int result = ::close(fd);
  // A failed close still releases the descriptor, except for a bad one.
  if (result == 0 || errno != EBADF) g_openFiles.fetch_sub(1);
  return result;
}

int errnoValue() { return errno; }
const char* strerror(int error) { return ::strerror(error); }

void* malloc(size_t size) {
  if (internal::FaultDue(g_heapFaultCountdown)) return nullptr;
  void* memory = std::malloc(size);
  if (memory != nullptr) g_heapBlocksInUse.fetch_add(1);
  return memory;
}

void free(void* memory) {
  if (memory == nullptr) return;
  g_heapBlocksInUse.fetch_sub(1);
  std::free(memory);
}

void FailFileWrite(int k, int error) {
  g_writeFaultError.store(error);
  g_writeFaultCountdown.store(k > 0 ? k : 0);
}

void HeapFailAllocation(int k) { g_heapFaultCountdown.store(k > 0 ? k : 0); }

long HeapBlocksInUse() { return g_heapBlocksInUse.load(); }

int OpenFileCount() { return g_openFiles.load(); }

namespace internal {
void CountOpenedFile() { g_openFiles.fetch_add(1); }
}  // namespace internal

}  // namespace kernel
