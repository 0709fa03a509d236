// Carrying out decoded control requests on a mounted volume (see
// ControlProtocol.h for what each request answers).
//
// Who may do what is decided by the POSIX rules on the caller's credentials
// (supplementary groups counted), as Linux decides the matching xattr calls:
// every request that names a path needs search permission on each directory
// the path leads through (PathPermissions.h); reading an attribute also read
// permission on the object, writing or removing one write permission;
// listing the names needs nothing more. A refusal is EACCES with a text that
// names the directory or file. Once allowed, the attribute call runs as the
// superuser, so that the file system's own test (primary group only) cannot
// refuse it again. Indices belong to the volume: only the superuser and the
// mount's owner make and remove them (EPERM otherwise), and the standard
// indices name, size and last_modified are never removed (EPERM). Other
// requests (listing indices) run as the calling thread's identity (the
// daemon sets the peer's). Paths are resolved from the volume's root through
// the walk slot, as a kernel would: links are followed only while they stay
// inside the volume, and the protocol has already refused "." and "..".
//
// Thread safety: any number of requests may run at once on one volume, as
// the host's calls may; each sink is called only from the requesting thread.
#pragma once

#include <functional>
#include <string>

#include "control/ControlProtocol.h"
#include "posix/Credentials.h"

namespace komuhost {
class CallBarrier;
class Volume;
}

namespace komuctl {

// What the request runner needs of a mount.
struct MountView {
  komuhost::Volume* volume = nullptr;
  std::string truePath;    // what the volume's true paths start with
  std::string mountPoint;  // where Linux sees the volume
  uid_t owner = 0;         // who mounted it (user_id= of the mount)
  // Every request passes it (a live query each step of its stream); none: no pause.
  komuhost::CallBarrier* barrier = nullptr;
  // Writes the state file now, holding the barrier itself: "" or why it
  // failed. None for a mount without state=.
  std::function<std::string()> checkpoint;
};

// Gets every reply frame of a request in order; false when the peer is gone
// (the runner then stops early).
using ReplySink = std::function<bool(const Reply&)>;

// Runs one request that is not a live query: its kEntry frames, then kDone
// or one kError naming the reason.
// caller: the peer who asked, as the socket tells.
void RunRequest(const MountView& mount, const komuposix::Credentials& caller, const Request& request,
                const ReplySink& sink);

// A checkpoint asked for (Kind::kCheckpoint): by root or the mount's owner
// only, as indices are managed. It pauses the barrier itself, so it must run
// outside any pass of the barrier. Replies kDone or one kError.
void RunCheckpointRequest(const MountView& mount, const komuposix::Credentials& caller, const ReplySink& sink);

// The kError reply for an errno, with the reason in words (prefixed by
// `what` when not empty).
Reply ErrorReply(int error, const std::string& what = "");

}  // namespace komuctl
