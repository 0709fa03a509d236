// The request handlers, apart from any transport: each takes the Session,
// the request's Caller and its decoded arguments, runs as that caller, and
// returns the typed answer (Replies.h) that the glue in Operations.cpp sends.
// Nothing here knows a FUSE request; tests call these directly.
//
// Node arguments are VNodeIDs (Session::VnidOf has turned FUSE's node 1 into
// the root's). A handle argument is what an earlier FileOpenReply,
// CreateReply or DirectoryOpenReply handed the kernel (nullptr for a kernel
// handle without a daemon handle behind it).
//
// Thread safety: handlers run on many request threads at once; they use only
// the Session's thread-safe members, and a directory handle's own mutex.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/Replies.h"
#include "daemon/Session.h"

namespace komudaemon {

// ---- Entries for the kernel (StatRequests.cpp) ------------------------------------
// The Linux attributes of a node the daemon holds a reference to; with
// creationDate, also the object's creation date (microseconds).
int StatNode(Session& session, vnode_id vnid, struct stat* st, int64_t* creationDate = nullptr);
// A change of vnid's contents by caller (a write, fallocate): someone
// without privilege drops the set-id bits as Linux drops them, which the
// kernel asks of a FUSE file system only in part; the kernel is told of the
// new mode. 0 or the errno.
int DropSetIdBitsForChangeBy(Session& session, const Caller& caller, vnode_id vnid);
// The generation the kernel keeps with vnid's node number (and puts in a
// file handle): node numbers are addresses, which a later object may reuse,
// and an object's creation date tells the two apart.
uint64_t GenerationOf(vnode_id vnid, int64_t creationDate);
// *entry for vnid, for the kernel to count as one lookup; takes no reference.
int FillEntry(Session& session, vnode_id vnid, Entry* entry);
// *entry for a node the caller holds one reference to, which the NodeTable
// takes over on success (RememberEntry, with the name it was found by in dir
// when one is given); on failure the reference is given back.
int MakeEntry(Session& session, vnode_id vnid, Entry* entry, vnode_id dir = 0, const char* name = nullptr);
// Hands the NodeTable a node the kernel now knows as name in dir. A fake
// symbolic link view keeps the name with it: no notification names a view
// when its object goes, and the Invalidator must then make the kernel drop
// every name the view has, or the view keeps the deleted object.
void RememberEntry(Session& session, vnode_id vnid, vnode_id dir, const char* name);
// Sets dates of vnid to now that POSIX moves and the volume's own call did
// not (mask: KOMU_WSTAT_MTIME_NOW and KOMU_WSTAT_CTIME_NOW), after a change
// the caller was allowed: as the file system's own bookkeeping, with no
// permission of the caller's. The kernel refreshes what its own request
// changed; a failure is only logged.
void StampDates(Session& session, vnode_id vnid, uint32_t mask);

namespace handler {

// ---- Names (EntryRequests.cpp) ------------------------------------------------------
Reply Lookup(Session& session, const Caller& caller, vnode_id dir, const char* name);
// What the kernel forgets of its lookups of one node.
struct Forgotten {
  vnode_id vnid;
  uint64_t lookups;
};
Reply Forget(Session& session, std::span<const Forgotten> forgotten);  // NoReply
Reply Mkdir(Session& session, const Caller& caller, vnode_id dir, const char* name, mode_t mode);
// A regular file, FIFO, socket or device; rdev is the device number as FUSE
// carries it (the kernel's 32-bit encoding), kept as it is for stat.
Reply Mknod(Session& session, const Caller& caller, vnode_id dir, const char* name, mode_t mode, dev_t rdev = 0);
Reply Symlink(Session& session, const Caller& caller, const char* link, vnode_id dir, const char* name);
Reply Link(Session& session, const Caller& caller, vnode_id target, vnode_id dir, const char* name);
Reply Unlink(Session& session, const Caller& caller, vnode_id dir, const char* name);
Reply Rmdir(Session& session, const Caller& caller, vnode_id dir, const char* name);
Reply Rename(Session& session, const Caller& caller, vnode_id dir, const char* name, vnode_id newDir,
             const char* newName, unsigned int flags);
Reply ReadLink(Session& session, const Caller& caller, vnode_id vnid);
Reply Access(Session& session, const Caller& caller, vnode_id vnid, int mask);

// ---- Files (FileRequests.cpp) ---------------------------------------------------------
// flags are open(2)'s.
Reply Create(Session& session, const Caller& caller, vnode_id dir, const char* name, mode_t mode, int flags);
Reply Open(Session& session, const Caller& caller, vnode_id vnid, int flags);
Reply Read(Session& session, const Caller& caller, vnode_id vnid, FileHandle* handle, size_t size, off_t offset);
Reply Write(Session& session, const Caller& caller, vnode_id vnid, FileHandle* handle, const char* data, size_t size,
            off_t offset, int flags);
Reply Fsync(Session& session, vnode_id vnid);
// Closes and frees handle.
Reply Release(Session& session, const Caller& caller, FileHandle* handle);

// ---- Directories (DirectoryRequests.cpp) -------------------------------------------
Reply OpenDir(Session& session, const Caller& caller, vnode_id vnid);
// The entries of dir from offset on (readdirplus when plus), as many as fit
// in size bytes; offset 0 starts the listing anew.
Reply ReadDir(Session& session, const Caller& caller, vnode_id dir, DirectoryHandle* handle, size_t size,
              off_t offset, bool plus);
// Closes and frees handle.
Reply ReleaseDir(Session& session, const Caller& caller, DirectoryHandle* handle);
Reply FsyncDir(Session& session, vnode_id vnid);

// ---- Attributes (StatRequests.cpp) ---------------------------------------------------
Reply GetAttr(Session& session, const Caller& caller, vnode_id vnid);
// toSet: FUSE_SET_ATTR_* of the fields of attr to set.
Reply SetAttr(Session& session, const Caller& caller, vnode_id vnid, struct stat attr, int toSet);
Reply StatFs(Session& session, const Caller& caller);

// ---- Extended attributes (XattrRequests.cpp) ------------------------------------------
// Names are the xattr names (user.NAME, trusted.NAME, ...; posix/XattrNamespaces.h
// maps them onto the volume); a size of 0 asks for the length.
Reply SetXattr(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName, const char* value,
               size_t size, int flags);
Reply GetXattr(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName, size_t size);
Reply RemoveXattr(Session& session, const Caller& caller, vnode_id vnid, const char* xattrName);
Reply ListXattr(Session& session, const Caller& caller, vnode_id vnid, size_t size);

// ---- A file's space (SpaceRequests.cpp) -------------------------------------------------
// handle: the daemon's open file, nullptr when the kernel opened the file itself.
Reply Fallocate(Session& session, const Caller& caller, vnode_id vnid, FileHandle* handle, int mode, off_t offset,
                off_t length);
Reply Lseek(Session& session, const Caller& caller, vnode_id vnid, FileHandle* handle, off_t offset, int whence);
Reply CopyFileRange(Session& session, const Caller& caller, vnode_id inVnid, FileHandle* inHandle, off_t offIn,
                    vnode_id outVnid, FileHandle* outHandle, off_t offOut, size_t length, int flags);

// ---- Control commands (IoctlRequests.cpp) -----------------------------------------------
// The commands answered: the control socket's name, and chattr's flags of
// vnid (in: the bytes the command brings); outSize is the room the kernel
// gives the answer (from the command's size).
Reply Ioctl(Session& session, const Caller& caller, vnode_id vnid, unsigned command, const void* in, size_t inSize,
            size_t outSize);

}  // namespace handler

}  // namespace komudaemon
