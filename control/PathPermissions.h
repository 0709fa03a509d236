// Resolving a request's path with the POSIX rules on the caller's
// credentials (supplementary groups counted): every directory the
// resolution searches, those a link's text leads through included, must
// give the caller search permission, as a Linux path walk requires. The
// walk itself runs as the superuser, so that the file system's own test
// (the caller's primary group only) cannot refuse what POSIX allows; the
// decision is POSIX's alone. Links are followed as Volume::Resolve follows
// them.
//
// Thread safety: as the host's calls.
#pragma once

#include <string>

#include "control/ControlRequests.h"
#include "kernel/KernelTypes.h"
#include "posix/Credentials.h"

namespace komuctl {

// B_OK with a reference to *vnid held, or the walk's status; for a
// directory the caller may not search B_PERMISSION_DENIED with *refused set
// to that directory's path on the mount.
status_t ResolveForCaller(const MountView& mount, const komuposix::Credentials& caller, const std::string& path,
                          bool followLastLink, vnode_id* vnid, std::string* refused);

// Whether the caller may access the object with every bit of mask (R_OK,
// W_OK, X_OK) by the POSIX rules; false too when it cannot be stat'ed.
bool CallerMay(const MountView& mount, const komuposix::Credentials& caller, vnode_id vnid, int mask);

}  // namespace komuctl
