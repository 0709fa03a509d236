// `mount -o remount,ro|rw MOUNTPOINT`: the mount helper starts the daemon
// with "remount" among the options; instead of a new volume, the daemon
// changes the mount that serves MOUNTPOINT (mount(2) with MS_REMOUNT; the
// kernel makes a FUSE mount read-only or writable again by itself and refuses
// writes with EROFS) and ends. The mount's other flags (nosuid, nodev,
// noexec, the atime flags) are kept.
//
// A volume mounted with -o ro stays read-only inside: made writable by a
// remount, its writes still answer EROFS.
#pragma once

#include <string>

namespace komudaemon {

// 0, or 1 with the reason in *error (no komufs mount at mountPoint, or what
// the kernel answered).
int RemountVolume(const std::string& mountPoint, bool readOnly, std::string* error);

}  // namespace komudaemon
