// The lines of /proc/self/mountinfo that the control protocol needs: which
// mount a device number belongs to, where it is, who owns it and whether
// other users may use it.
//
// Thread safety: no state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace komuctl {

struct MountEntry {
  unsigned mountId = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string mountPoint;    // octal escapes decoded
  std::string fsType;        // e.g. "fuse.komufs"
  std::string superOptions;  // e.g. "rw,user_id=0,group_id=0,allow_other"
  uid_t owner = 0;           // user_id= of a FUSE mount (0 when absent)
  bool allowOther = false;   // allow_other among the super options
};

// One mountinfo line; false when it does not have mountinfo's shape.
bool ParseMountInfoLine(const std::string& line, MountEntry* entry);
// Every well-formed line of the file, in order (later mounts last).
std::vector<MountEntry> ReadMountTable(const std::string& path = "/proc/self/mountinfo");

constexpr char kKomufsType[] = "fuse.komufs";

}  // namespace komuctl
