#include "daemon/Remount.h"

#include <mntent.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace komudaemon {

namespace {

// Whether a komufs mount (type fuse.komufs) sits at mountPoint now.
bool IsKomufsMount(const std::string& mountPoint) {
  FILE* table = setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return false;
  bool found = false;
  while (mntent* entry = getmntent(table)) {  // getmntent decodes the escaped spaces
    if (mountPoint == entry->mnt_dir) found = std::strcmp(entry->mnt_type, "fuse.komufs") == 0;
  }
  endmntent(table);
  return found;  // the last mount at the point is the one seen there
}

// The mount flags to keep, from what statvfs tells of the mount.
unsigned long FlagsToKeep(unsigned long stFlags) {
  struct Pair {
    unsigned long st;
    unsigned long ms;
  };
  constexpr Pair kPairs[] = {{ST_NOSUID, MS_NOSUID},     {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
                             {ST_NOATIME, MS_NOATIME},   {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
                             {ST_SYNCHRONOUS, MS_SYNCHRONOUS}};
  unsigned long flags = 0;
  for (const Pair& pair : kPairs)
    if (stFlags & pair.st) flags |= pair.ms;
  return flags;
}

}  // namespace

int RemountVolume(const std::string& mountPoint, bool readOnly, std::string* error) {
  if (!IsKomufsMount(mountPoint)) {
    *error = "remount: no komufs volume is mounted at " + mountPoint;
    return 1;
  }
  struct statvfs st {};
  if (statvfs(mountPoint.c_str(), &st) != 0) {
    *error = "remount: " + mountPoint + ": " + std::strerror(errno);
    return 1;
  }
  unsigned long flags = MS_REMOUNT | FlagsToKeep(st.f_flag) | (readOnly ? MS_RDONLY : 0);
  if (mount(nullptr, mountPoint.c_str(), nullptr, flags, nullptr) != 0) {
    int failure = errno;
    *error = "remount of " + mountPoint + (readOnly ? " read-only" : " writable") + " refused: " +
             std::strerror(failure) + (failure == EBUSY ? " (files are open for writing)" : "") +
             (failure == EPERM ? " (only root remounts)" : "");
    return 1;
  }
  return 0;
}

}  // namespace komudaemon
