// One mounted volume as the daemon serves it: the in-process host's Volume
// (mount, references, slots), the kernel's lookup counts, the invalidation
// thread, and the translation rules that every request handler shares.
//
// Node numbers: FUSE's node 1 is the root's VNodeID; every other node number
// is the VNodeID itself (view code included).
//
// Request handlers (daemon/*Requests.cpp) follow one shape: translate the
// arguments, run as the request's caller (CallerOf), call one helper that
// answers an errno, reply exactly once.
//
// Thread safety: the Session is built before the session loop starts and torn
// down after it ended; during the loop handlers only read its fixed fields
// and use the thread-safe members (Volume calls, NodeTable, Invalidator).
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/Invalidator.h"
#include "daemon/Options.h"
#include "host/CallBarrier.h"
#include "host/Host.h"
#include "host/NodeTable.h"
#include "host/StatusErrno.h"
#include "kernel/Harness.h"
#include "volume/HostFacing.h"

namespace komufs {

using komuhost::NodeTable;

struct FileHandle;       // FileRequests.cpp
struct DirectoryHandle;  // DirectoryRequests.cpp

// Handles the kernel holds. Releases that are still on their way when the
// session ends never arrive, so what is left here is closed at the end.
template <typename Handle>
class HandleSet {
 public:
  void Add(Handle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.insert(handle);
  }
  void Remove(Handle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.erase(handle);
  }
  std::vector<Handle*> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Handle*> all(handles_.begin(), handles_.end());
    handles_.clear();
    return all;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<Handle*> handles_;  // guarded by mutex_
};

struct Session {
  komuhost::Volume volume;
  komuhost::CallBarrier barrier;     // every request passes it; a pause holds the volume still
  Options options;
  std::string mountPoint;            // the real mount point
  std::string truePath;              // what the volume's true paths start with
  vnode_id indicesVnid = 0;          // ".Indices", where only indices live
  std::unique_ptr<NodeTable> nodes;
  std::unique_ptr<Invalidator> invalidator;
  fuse_session* fuse = nullptr;
  HandleSet<FileHandle> openFiles;
  HandleSet<DirectoryHandle> openDirectories;
  // Open file handles that read through the volume: the access date their
  // reads left pending is set by whichever handle of the file closes first.
  std::atomic<int> handlesThatRead{0};
  // Steady-clock nanoseconds of the last unlink or rename that succeeded: the
  // memory of a file whose last name went comes back with the kernel's
  // forget, which a write finding the volume full soon after waits for
  // (SpaceRequests.cpp).
  std::atomic<int64_t> lastRemovalNanos{0};
  // How long the kernel may trust a name or attributes without asking. Every
  // change the file system makes on its own is invalidated as it happens
  // (from its notifications, and after each release for the dates it sets
  // then), so these only bound how long a missed case could last: the link
  // count of a QELT link's target when the link goes, which no notification
  // names.
  double entryTimeout = 60.0;
  double attrTimeout = 60.0;
  // The control server's abstract socket name, which the socket-name ioctl
  // tells; set before the session loop starts, "" when there is none.
  std::string controlSocket;

  vnode_id VnidOf(fuse_ino_t ino) const { return ino == FUSE_ROOT_ID ? volume.rootVnid() : static_cast<vnode_id>(ino); }
  fuse_ino_t InoOf(vnode_id vnid) const { return vnid == volume.rootVnid() ? FUSE_ROOT_ID : static_cast<fuse_ino_t>(vnid); }
  // The file system's node pointer for a node the daemon holds a reference to.
  static void* NodeOf(vnode_id vnid) { return reinterpret_cast<void*>(static_cast<uintptr_t>(vnid)); }
};

inline Session& SessionOf(fuse_req_t req) { return *static_cast<Session*>(fuse_req_userdata(req)); }

// Runs the rest of a handler as the request's caller. When the kernel
// checks permissions (the default), it has applied the POSIX rules before the
// request came, and the file system is told so; with fs_permissions the file
// system's own rules decide.
class CallerOf {
 public:
  explicit CallerOf(fuse_req_t req) : CallerOf(req, fuse_req_ctx(req)->gid) {}
  // The caller with another group for what it makes (grpid).
  CallerOf(fuse_req_t req, gid_t group)
      : identity_(fuse_req_ctx(req)->uid, group,
                  SessionOf(req).options.kernelChecksPermissions ? kernel::AccessCheck::kHost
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
  CreatorOf(fuse_req_t req, vnode_id dir) : caller_(req, GroupFor(req, dir)) {}
 private:
  static gid_t GroupFor(fuse_req_t req, vnode_id dir);  // EntryRequests.cpp
  CallerOf caller_;
};

// Nothing but indices is made in ".Indices", and the standard indices stay:
// 0, or the errno that refuses a name made or removed in dir.
int RefuseInIndicesDirectory(const Session& session, vnode_id dir);
int RefuseStandardIndexRemoval(const Session& session, vnode_id dir, const char* name);

inline int Errno(status_t status, const char* operation) { return komuhost::ErrnoForStatus(status, operation); }

// Replies with error when it is not 0; answers whether it replied.
inline bool ReplyIfError(fuse_req_t req, int error) {
  if (error == 0) return false;
  fuse_reply_err(req, error);
  return true;
}

// ---- Shared by the handlers (StatRequests.cpp) ---------------------------------
// The Linux attributes of a node the daemon holds a reference to.
int StatNode(Session& session, vnode_id vnid, struct stat* st);
// *entry for a node the caller holds one reference to, which the NodeTable
// takes over on success (RememberEntry, with the name it was found by in dir
// when one is given); on failure the reference is given back.
int MakeEntry(Session& session, vnode_id vnid, fuse_entry_param* entry, vnode_id dir = 0,
              const char* name = nullptr);
// Hands the NodeTable a node the kernel now knows as name in dir. A fake
// symbolic link view keeps the name with it: no notification names a view
// when its object goes, and the Invalidator must then make the kernel drop
// every name the view has, or the view keeps the deleted object.
inline void RememberEntry(Session& session, vnode_id vnid, vnode_id dir, const char* name) {
  if (name != nullptr && (vnid & VIEW_CODE_MASK) == VIEW_FAKE_SYMBOLIC_LINK)
    session.nodes->Remember(vnid, dir, name);
  else
    session.nodes->Remember(vnid);
}

// ---- After the session loop (FileRequests.cpp, DirectoryRequests.cpp) -----------
// Closes the handles whose release never came; answers how many there were.
size_t CloseAbandonedFiles(Session& session);
size_t CloseAbandonedDirectories(Session& session);

// ---- The handler table (Operations.cpp) -----------------------------------------
const fuse_lowlevel_ops& RequestHandlers();

// The groups of handlers, each in its own source.
void AddEntryHandlers(fuse_lowlevel_ops* ops);      // EntryRequests.cpp
void AddFileHandlers(fuse_lowlevel_ops* ops);       // FileRequests.cpp
void AddDirectoryHandlers(fuse_lowlevel_ops* ops);  // DirectoryRequests.cpp
void AddStatHandlers(fuse_lowlevel_ops* ops);       // StatRequests.cpp
void AddXattrHandlers(fuse_lowlevel_ops* ops);      // XattrRequests.cpp
void AddIoctlHandlers(fuse_lowlevel_ops* ops);      // IoctlRequests.cpp
void AddSpaceHandlers(fuse_lowlevel_ops* ops);      // SpaceRequests.cpp

// Notes an unlink or rename that succeeded (see lastRemovalNanos).
void NoteRemoval(Session& session);
// Session.volume.Write that, when the volume is full soon after a removal,
// waits a little for the removed file's memory and writes the rest.
status_t WriteWaitingForRemovals(Session& session, const komuhost::Volume::OpenFile& file, off_t offset,
                                 const void* data, size_t* length);

// The host's open file behind a FUSE file handle, or nullptr when the kernel
// opened the file itself (FileRequests.cpp).
const komuhost::Volume::OpenFile* OpenFileOfHandle(const fuse_file_info* fi);

}  // namespace komufs
