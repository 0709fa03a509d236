// The POSIX layer: the Linux rules that the mount and the control socket
// apply on top of the file system's own. The file system's core keeps its
// rules (any granting class suffices, the caller's primary group only, the
// directory's group for new objects, owner-or-root for chmod and chgrp); what
// Linux programs and a volume shared by hostile users need is decided here,
// once, for the daemon and the control server alike:
//
//   rule                                        from    applied by
//   owner, group (with supplementary groups),   POSIX   the kernel on the default
//     others: the first class that matches                mount; AccessAllowed for
//     decides; root passes but for execute                the control socket and
//     of a file nobody may execute                       -o fs_permissions
//   chown only by root; chgrp by the owner      POSIX   CheckOwnerChange
//     to a group he is in
//   S_ISUID/S_ISGID cleared by chown, by a      POSIX   ModeAfterOwnerChange,
//     write or truncate without privilege,              ModeAfterWrite,
//     S_ISGID by a chmod of a non-member                ModeAfterChmod
//   new objects: the creator's gid, or the      POSIX   NewObjectGroup
//     directory's when it is setgid (grpid:
//     always the directory's); a subdirectory
//     of a setgid directory keeps S_ISGID
//   the access test of each operation, the      core    the file system, after
//     lock order, what a query matches                    the rules above
//
// Where they meet: on the default mount the kernel applies the POSIX rules
// before a request reaches the daemon, and the daemon tells the file system
// that the caller's access was checked (kernel::ScopedIdentity's
// accessChecked), so the core's own test cannot refuse what POSIX allows.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace komuposix {

// Who is asking: the effective (file system) user and group and the
// supplementary groups.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; may include gid

  bool IsSuperuser() const { return uid == 0; }
  // Whether group is the caller's group or one of the supplementary ones.
  bool InGroup(gid_t group) const;
};

// The credentials of a connected Unix socket's peer: SO_PEERCRED's uid and
// gid, SO_PEERGROUPS's groups. false with *error when the kernel does not
// tell.
bool CredentialsOfSocketPeer(int fd, Credentials* credentials, std::string* error);

// The supplementary groups of a process as /proc/PID/status lists them
// ("Groups:"). false when the process is gone or the file cannot be read.
bool GroupsOfProcess(pid_t pid, std::vector<gid_t>* groups);

}  // namespace komuposix
