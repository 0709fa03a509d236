// Channels of the FUSE device (see DeviceChannels.h).
#include "daemon/DeviceChannels.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace komudaemon {

namespace {

// More slots than a session loop has workers (max_threads); a channel that
// finds no slot is refused, so that none escapes a child's closing.
constexpr int kSlots = 256;
// A slot holds its descriptor + 1; 0 is free, so the table needs no setup.
std::atomic<int> gSlots[kSlots];

bool Note(int fd) {
  for (std::atomic<int>& slot : gSlots) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return true;
  }
  return false;
}

void Forget(int fd) {
  for (std::atomic<int>& slot : gSlots) {
    int noted = fd + 1;
    if (slot.compare_exchange_strong(noted, 0)) return;
  }
}

}  // namespace

int OpenChannel(int sessionFd) {
  int fd = open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  uint32_t session = static_cast<uint32_t>(sessionFd);
  if (ioctl(fd, FUSE_DEV_IOC_CLONE, &session) != 0) {
    int error = errno;
    close(fd);
    return -error;
  }
  if (!Note(fd)) {
    close(fd);
    return -EMFILE;
  }
  return fd;
}

void CloseChannel(int channel) {
  if (channel < 0) return;
  Forget(channel);
  close(channel);
}

void CloseChannelsInForkedChild() {
  for (std::atomic<int>& slot : gSlots) {
    int noted = slot.load(std::memory_order_relaxed);
    if (noted != 0) close(noted - 1);
  }
}

}  // namespace komudaemon
