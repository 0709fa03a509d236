// Carrying out decoded control requests on a mounted volume (see
// ControlProtocol.h for what each request answers).
//
// Each request runs as the calling thread's identity (the daemon sets the
// peer's), so the file system's permission rules decide. Paths are resolved
// from the volume's root through the walk slot, as a kernel would: links are
// followed only while they stay inside the volume, and the protocol has
// already refused "." and "..".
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
};

// Gets every reply frame of a request in order; false when the peer is gone
// (the runner then stops early).
using ReplySink = std::function<bool(const Reply&)>;

// Runs one request that is not a live query: its kEntry frames, then kDone
// or one kError naming the reason.
// caller: the peer who asked, as the socket tells.
void RunRequest(const MountView& mount, const komuposix::Credentials& caller, const Request& request,
                const ReplySink& sink);

// The kError reply for an errno, with the reason in words (prefixed by
// `what` when not empty).
Reply ErrorReply(int error, const std::string& what = "");

}  // namespace komuctl
