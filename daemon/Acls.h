// The upkeep of POSIX ACLs that the kernel leaves to the file system when
// it enforces them itself (FUSE_CAP_POSIX_ACL, Session::posixAcls): the
// mode follows an access ACL that is set, an access ACL follows a chmod,
// and new objects inherit their directory's default ACL (the rules are in
// posix/AccessControlLists.h; the ACLs are kept as the volume attributes
// posix/XattrNamespaces.h names). Every call runs as the request's caller,
// whom the kernel has checked already.
#pragma once

#include <sys/types.h>

#include <string>

#include "daemon/Session.h"

namespace komudaemon {

// Sets the access ACL of vnid to value (the xattr's bytes) and its mode to
// what the ACL shows; an ACL that says no more than a mode is not kept (an
// old one is removed). As a chmod does, it drops S_ISGID when setter is
// neither root nor in the file's group. flags: setxattr's. 0 or the errno.
int SetAccessAcl(Session& session, const Caller& setter, vnode_id vnid, const char* value, size_t size, int flags);

// After a chmod of vnid to mode: its access ACL, when it has one, takes the
// new owner, group (mask) and other bits. 0 or the errno.
int ChmodAccessAcl(Session& session, vnode_id vnid, mode_t mode);

// What a new object in dir gets from the directory's default ACL.
struct InheritedAcls {
  std::string access;    // the access ACL to store; empty: none
  std::string defaults;  // the default ACL a new directory keeps; empty: none
};

// Before making an object in dir asked with *mode (its permission bits) by
// a caller with umask: *mode as the object is to be made, and the ACLs to
// give it once made. Without ACLs on the mount, the umask alone (which the
// kernel applied already). 0 or the errno.
int InheritAcls(Session& session, vnode_id dir, bool directory, mode_t umask, mode_t* mode, InheritedAcls* acls);

// Gives the object made the ACLs InheritAcls chose; a failure is logged and
// leaves the object with its mode. 0 or the errno.
int ApplyInheritedAcls(Session& session, vnode_id made, const InheritedAcls& acls);

}  // namespace komudaemon
