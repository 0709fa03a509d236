// One mounted volume as the daemon serves it: the in-process host's Volume
// (mount, references, slots), the kernel's lookup counts, the invalidation
// thread, and the translation rules that every request handler shares.
//
// Node numbers: FUSE's node 1 is the root's VNodeID; every other node number
// is the VNodeID itself (view code included).
//
// Requests travel in three layers: the FUSE glue (Operations.cpp) decodes a
// request and makes its Caller record; the handler (Handlers.h, one source
// per group in daemon/*Requests.cpp) runs as that caller (CallerOf) and
// returns a typed answer; the reply layer (Replies.h) sends it exactly once
// and undoes what an answer the kernel never got handed over.
//
// Thread safety: the Session is built before the session loop starts and torn
// down after it ended; during the loop handlers only read its fixed fields
// and use the thread-safe members (Volume calls, NodeTable, Invalidator).
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/Handles.h"
#include "daemon/Invalidator.h"
#include "daemon/LinkTargets.h"
#include "daemon/NodeNumbers.h"
#include "daemon/Options.h"
#include "daemon/RemovedFiles.h"
#include "host/CallBarrier.h"
#include "host/Host.h"
#include "host/NodeTable.h"
#include "host/StatusErrno.h"
#include "kernel/Harness.h"
#include "volume/HostFacing.h"

namespace komudaemon {


struct Session {
  komuhost::Volume volume;
  komuhost::CallBarrier barrier;     // every request passes it; a pause holds the volume still
  Options options;
  std::string mountPoint;            // the real mount point
  std::string truePath;              // what the volume's true paths start with
  vnode_id indicesVnid = 0;          // ".Indices", where only indices live
  std::unique_ptr<komuhost::NodeTable> nodes;
  std::unique_ptr<Invalidator> invalidator;
  LinkTargets linkTargets;           // the targets shown for QELT links (HardLinks.h)
  fuse_session* fuse = nullptr;
  HandleSet<FileHandle> openFiles;
  // How many daemon handles each file has, and the removed files whose
  // memory went at their removal (RemovedFiles.h).
  OpenCounts openCounts;
  HandleSet<DirectoryHandle> openDirectories;
  // Open file handles that read through the volume: the access date their
  // reads left pending is set by whichever handle of the file closes first.
  std::atomic<int> handlesThatRead{0};
  // Steady-clock nanoseconds of the last unlink or rename that succeeded: the
  // memory of a file whose last name went comes back with the kernel's
  // forget, which a write finding the volume full soon after waits for
  // (SpaceRequests.cpp).
  std::atomic<int64_t> lastRemovalNanos{0};
  // The kernel enforces POSIX ACLs and leaves their upkeep to the daemon
  // (daemon/Acls.h): set once at the connection's start.
  std::atomic<bool> posixAcls{false};
  // How long the kernel may trust a name or attributes without asking. Every
  // change the file system makes on its own is invalidated as it happens
  // (from its notifications, and after each release for the dates it sets
  // then), so these only bound how long a missed case could last: the link
  // count of a known target when something other than the kernel adds a
  // QELT link to it (nothing does today), which no notification names; a
  // link's removal is covered by linkTargets.
  double entryTimeout = 60.0;
  double attrTimeout = 60.0;
  // The control server's abstract socket name, which the socket-name ioctl
  // tells; set before the session loop starts, "" when there is none.
  std::string controlSocket;

  vnode_id VnidOf(fuse_ino_t ino) const { return VnidOfFuseNode(ino, volume.rootVnid()); }
  fuse_ino_t InoOf(vnode_id vnid) const { return FuseNodeOf(vnid, volume.rootVnid()); }
  // The file system's node pointer for a node the daemon holds a reference to.
  static void* NodeOf(vnode_id vnid) { return reinterpret_cast<void*>(static_cast<uintptr_t>(vnid)); }
};

// Who sent a request: made once per request by the FUSE glue
// (Operations.cpp) from libfuse's context; tests make their own.
struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  // The caller's umask, for what it makes when the kernel leaves the umask
  // to the daemon (with POSIX ACLs); 0 otherwise.
  mode_t umask = 0;
  // Asks for the supplementary groups, which libfuse reads from /proc: only
  // where a rule needs them. Unset: none.
  std::function<std::vector<gid_t>()> supplementaryGroups;

  std::vector<gid_t> Groups() const { return supplementaryGroups ? supplementaryGroups() : std::vector<gid_t>{}; }
};

// Runs the rest of a handler as the request's caller. When the kernel
// checks permissions (the default), it has applied the POSIX rules before the
// request came, and the file system is told so; with fs_permissions the file
// system's own rules decide.
class CallerOf {
 public:
  CallerOf(const Session& session, const Caller& caller) : CallerOf(session, caller, caller.gid) {}
  // The caller with another group for what it makes (grpid).
  CallerOf(const Session& session, const Caller& caller, gid_t group)
      : identity_(caller.uid, group,
                  session.options.kernelChecksPermissions ? kernel::AccessCheck::kHost
                                                          : kernel::AccessCheck::kFileSystem) {}

 private:
  kernel::ScopedIdentity identity_;
};

// Runs the rest of a handler that makes an object in dir as the request's
// caller, with the group the new object is to have under -o grpid (the
// directory's; the file system itself gives the creator's group, or a setgid
// directory's).
class CreatorOf {
 public:
  CreatorOf(Session& session, const Caller& caller, vnode_id dir)
      : caller_(session, caller, GroupFor(session, caller, dir)) {}

 private:
  static gid_t GroupFor(Session& session, const Caller& caller, vnode_id dir);  // EntryRequests.cpp
  CallerOf caller_;
};

// Nothing but indices is made in ".Indices", and the standard indices stay:
// 0, or the errno that refuses a name made or removed in dir.
int RefuseInIndicesDirectory(const Session& session, vnode_id dir);
int RefuseStandardIndexRemoval(const Session& session, vnode_id dir, const char* name);

inline int Errno(status_t status, const char* operation) { return komuhost::ErrnoForStatus(status, operation); }

// ---- After the session loop (FileRequests.cpp, DirectoryRequests.cpp) -----------
// Closes the handles whose release never came; answers how many there were.
size_t CloseAbandonedFiles(Session& session);
size_t CloseAbandonedDirectories(Session& session);

// ---- The handler table (Operations.cpp) -----------------------------------------
const fuse_lowlevel_ops& RequestHandlers();

// Notes an unlink or rename that succeeded (see lastRemovalNanos).
void NoteRemoval(Session& session);
// Session.volume.Write that, when the volume is full soon after a removal,
// waits a little for the removed file's memory and writes the rest.
status_t WriteWaitingForRemovals(Session& session, const komuhost::Volume::OpenFile& file, off_t offset,
                                 const void* data, size_t* length);

}  // namespace komudaemon
