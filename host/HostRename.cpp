// Renaming and deleting through fs_entry (see Host.h): the directories are
// held for the call, as a kernel holds the directories of resolved paths.
#include "host/HeldVnode.h"
#include "host/Host.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komuhost {

// Deletes and renames directory entries by handing the file system's own operations node pointers
// in place of vnode ids. An id that was never handed out is refused with B_BAD_VALUE before any
// directory is taken. Rename calls the rename slot or, for noReplace, goes on to RenameWithFlags;
// both take their two directories through WithBothDirectories. Once the file system is called, its
// status is returned unchanged.
status_t Volume::Unlink(vnode_id dir, const char* name) {
  auto unlink = Slot(&vnode_ops::unlink);
  if (unlink == nullptr) return B_UNSUPPORTED;
  if (!kernel::VnodeWasHandedOut(nsid_, dir)) return B_BAD_VALUE;
  auto caller = Caller();
  HeldVnode directory(nsid_, dir);
  if (directory.status() != B_OK) return directory.status();
  return unlink(ns_, directory.node(), name);
}

status_t Volume::Rmdir(vnode_id dir, const char* name) {
  auto rmdir = Slot(&vnode_ops::rmdir);
  if (rmdir == nullptr) return B_UNSUPPORTED;
  if (!kernel::VnodeWasHandedOut(nsid_, dir)) return B_BAD_VALUE;
  auto caller = Caller();
  HeldVnode directory(nsid_, dir);
  if (directory.status() != B_OK) return directory.status();
  return rmdir(ns_, directory.node(), name);
}

namespace {

// Holds both directories of a rename for the call (the caller's identity is
// already in place).
template <typename Call>
status_t WithBothDirectories(nspace_id nsid, vnode_id oldDir, vnode_id newDir, Call call) {
  // Both ids are tested before the first hold, so a bad newDir returns with nothing taken. When
  // oldDir equals newDir, the same vnode is held twice.
  if (!kernel::VnodeWasHandedOut(nsid, oldDir) || !kernel::VnodeWasHandedOut(nsid, newDir)) return B_BAD_VALUE;
  HeldVnode source(nsid, oldDir);
  if (source.status() != B_OK) return source.status();
  HeldVnode destination(nsid, newDir);
  if (destination.status() != B_OK) return destination.status();
  return call(source.node(), destination.node());
}

}  // namespace

status_t Volume::Rename(vnode_id oldDir, const char* oldName, vnode_id newDir, const char* newName, bool noReplace) {
  // This branch comes before the slot lookup: a missing rename slot answers B_UNSUPPORTED only for
  // a plain rename.
  if (noReplace) return RenameWithFlags(oldDir, oldName, newDir, newName, KOMU_RENAME_NOREPLACE);
  auto rename = Slot(&vnode_ops::rename);
  if (rename == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  return WithBothDirectories(nsid_, oldDir, newDir, [&](void* source, void* destination) {
    return rename(ns_, source, oldName, destination, newName);
  });
}

status_t Volume::RenameWithFlags(vnode_id oldDir, const char* oldName, vnode_id newDir, const char* newName,
                                 uint32_t flags) {
  if (!mounted_) return B_NO_INIT;
  auto caller = Caller();
  // Capturing by reference is enough because the lambda runs before WithBothDirectories returns.
  return WithBothDirectories(nsid_, oldDir, newDir, [&](void* source, void* destination) {
    return KOMU_rename_flags(ns_, source, oldName, destination, newName, flags);
  });
}

}  // namespace komuhost
