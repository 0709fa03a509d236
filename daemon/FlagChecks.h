// chattr's inode flags on the mount (the rules are posix/InodeFlags.h): kept
// per object in a reserved attribute, read where an operation may be
// refused by them, and set through FS_IOC_SETFLAGS. FUSE gives the kernel
// no way to know an inode is immutable, so the daemon refuses what the
// flags forbid as the requests arrive; an open for writing therefore
// succeeds and its first write fails (an open that truncates fails at once).
#pragma once

#include <cstdint>

#include "daemon/Session.h"
#include "posix/InodeFlags.h"

namespace komudaemon {

// The flags of vnid; 0 when it has none (or they cannot be read, which is logged).
uint32_t InodeFlagsOf(Session& session, vnode_id vnid);

// 0, or EPERM when vnid's flags refuse use.
int RefusedByFlagsOf(Session& session, vnode_id vnid, komuposix::FlagUse use);

// The same for the object name names in dir; 0 when there is no such name
// (the operation then answers for itself).
int RefusedByFlagsOfEntry(Session& session, vnode_id dir, const char* name, komuposix::FlagUse use);

// FS_IOC_SETFLAGS by caller: 0 or the errno.
int SetInodeFlags(Session& session, uid_t caller, vnode_id vnid, uint32_t requested);

}  // namespace komudaemon
