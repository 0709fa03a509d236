// Files and directories through fs_entry (see Host.h): what a kernel does
// around the create, open, read, write, close, mkdir, symlink and link slots.
#include "host/Host.h"

#include "host/HeldVnode.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komuhost {

// Turns file and directory requests into file system calls under the caller's identity. Create and
// Open fill an OpenFile with a vnode reference, a node and a cookie; reads, writes and the other
// handle calls use these without taking a reference, and Close gives them up. Calls that work in a
// directory hold its vnode only until they return.
status_t Volume::Create(vnode_id dir, const char* name, int openMode, int perms, OpenFile* file,
                        bool creatorMayOpen) {
  // With creatorMayOpen the slot is not consulted at all, so the null test below can only fail for
  // the plain create.
  auto create = creatorMayOpen ? &KOMU_create_for_creator : Slot(&vnode_ops::create);
  if (create == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode directory(nsid_, dir);
  if (directory.status() != B_OK) return directory.status();
  OpenFile made;
  status_t status = create(ns_, directory.node(), name, openMode, perms, &made.vnid, &made.cookie);
  // On failure *file is left untouched, and the directory's reference goes back through its
  // destructor.
  if (status != B_OK) return status;
  // The create slot left us one reference; the node is the one it published.
  made.node = reinterpret_cast<void*>(static_cast<uintptr_t>(made.vnid));
  *file = made;
  return B_OK;
}

status_t Volume::Open(vnode_id vnid, int openMode, OpenFile* file) {
  auto open = Slot(&vnode_ops::open);
  if (open == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  OpenFile opened;
  opened.vnid = vnid;
  // Taken directly rather than through HeldVnode, because on success the reference must outlive
  // this call and stay with the handle until Close.
  status_t status = kernel::get_vnode(nsid_, vnid, &opened.node);
  if (status != B_OK) return status;
  status = open(ns_, opened.node, openMode, &opened.cookie);
  if (status != B_OK) {
    // No handle will carry the reference after a failed open, so it is given back here; otherwise
    // the object would stay referenced and keep Unmount busy.
    kernel::put_vnode(nsid_, vnid);
    return status;
  }
  *file = opened;
  return B_OK;
}

// Relies on the reference in the handle to keep file.node loaded, so the handle must stay open
// until the call returns. *length goes to the slot as the caller set it.
status_t Volume::Read(const OpenFile& file, off_t position, void* buffer, size_t* length) {
  auto read = Slot(&vnode_ops::read);
  if (read == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  return read(ns_, file.node, file.cookie, position, buffer, length);
}

status_t Volume::Write(const OpenFile& file, off_t position, const void* buffer, size_t* length) {
  auto write = Slot(&vnode_ops::write);
  if (write == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  return write(ns_, file.node, file.cookie, position, buffer, length);
}

status_t Volume::Ioctl(const OpenFile& file, int command, void* buffer, size_t length) {
  auto ioctl = Slot(&vnode_ops::ioctl);
  if (ioctl == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  return ioctl(ns_, file.node, file.cookie, command, buffer, length);
}

status_t Volume::SeekHoleOrData(const OpenFile& file, bool hole, off_t* position) {
  auto caller = Caller();
  return KOMU_seek_hole_or_data(ns_, file.node, file.cookie, hole, position);
}

status_t Volume::Allocate(const OpenFile& file, int mode, off_t offset, off_t length) {
  auto caller = Caller();
  return KOMU_allocate(ns_, file.node, file.cookie, mode, offset, length);
}

// Both slots are looked up before anything is released, so a B_UNSUPPORTED answer leaves the
// handle whole.
status_t Volume::Close(OpenFile* file) {
  auto close = Slot(&vnode_ops::close);
  auto freeCookie = Slot(&vnode_ops::free_cookie);
  if (close == nullptr || freeCookie == nullptr) return B_UNSUPPORTED;
  // A handle that was closed before has been reset to a null cookie and stops here, so its
  // reference is not given back twice.
  if (file->cookie == nullptr) return B_BAD_VALUE;
  auto caller = Caller();
  status_t status = close(ns_, file->node, file->cookie);
  // Runs whatever close answered: the handle is gone either way, and only the status is kept for
  // the caller. The vnode reference goes last because both slots still use the node.
  freeCookie(ns_, file->node, file->cookie);
  kernel::put_vnode(nsid_, file->vnid);
  *file = OpenFile();
  return status;
}

status_t Volume::Mkdir(vnode_id dir, const char* name, int perms) {
  auto mkdir = Slot(&vnode_ops::mkdir);
  if (mkdir == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode directory(nsid_, dir);
  if (directory.status() != B_OK) return directory.status();
  return mkdir(ns_, directory.node(), name, perms);
}

status_t Volume::CreateSpecial(vnode_id dir, const char* name, uint32_t mode, uint32_t deviceNumber,
                              vnode_id* made) {
  auto caller = Caller();
  HeldVnode directory(nsid_, dir);
  if (directory.status() != B_OK) return directory.status();
  vnode_id vnid = 0;
  status_t status = KOMU_create_special(ns_, directory.node(), name, mode, deviceNumber, &vnid);
  if (status != B_OK) return status;
  if (made != nullptr) {
    *made = vnid;  // the caller's reference now
  } else {
    // The new node comes with a reference; when the caller did not ask for it, it must be given
    // back or the node would stay referenced.
    kernel::put_vnode(nsid_, vnid);
  }
  return B_OK;
}

status_t Volume::Symlink(vnode_id dir, const char* name, const char* path) {
  auto symlink = Slot(&vnode_ops::symlink);
  if (symlink == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode directory(nsid_, dir);
  if (directory.status() != B_OK) return directory.status();
  return symlink(ns_, directory.node(), name, path);
}

status_t Volume::Link(vnode_id dir, const char* name, const Volume& targetVolume, vnode_id target) {
  // Compares the objects themselves, as one Volume is one mount; a vnid has meaning only together
  // with its own volume's nsid.
  if (&targetVolume != this) return B_CROSS_DEVICE_LINK;  // the kernel's answer; no file system hears of it
  return Link(dir, name, target);
}

status_t Volume::Link(vnode_id dir, const char* name, vnode_id target) {
  auto link = Slot(&vnode_ops::link);
  if (link == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode directory(nsid_, dir);
  if (directory.status() != B_OK) return directory.status();
  // Both vnodes are held across the slot call, since it receives both nodes. If the target cannot
  // be had, returning still releases the directory.
  HeldVnode targetVnode(nsid_, target);
  if (targetVnode.status() != B_OK) return targetVnode.status();
  return link(ns_, directory.node(), name, targetVnode.node());
}

}  // namespace komuhost
