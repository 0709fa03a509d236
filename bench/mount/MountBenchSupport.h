// What the benches that mount a tmpfs and komufs side by side share: their
// fatal error, the test whether a mount is up, and the check that this
// process may mount at all.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace mountbench {

// Messages start with the bench's own name, as the program was called.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(), std::strerror(errno));
  std::exit(1);
}

inline bool IsMounted(const std::string& path, const std::string& type) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, fstype, rest;
  while (mounts >> device >> point >> fstype && std::getline(mounts, rest))
    if (point == path && fstype == type) return true;
  return false;
}

// Root and /dev/fuse; otherwise says that the bench is skipped and why.
inline bool MayMount() {
  if (geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0) return true;
  std::printf("%s: skipped, it needs root and /dev/fuse to mount tmpfs and komufs\n", program_invocation_short_name);
  return false;
}

}  // namespace mountbench
