// Attributes through fs_entry (see Host.h): what a kernel does around the
// write_attr, read_attr, remove_attr, rename_attr and stat_attr slots.
#include "host/Host.h"

#include "host/HeldVnode.h"
#include "volume/HostFacing.h"

namespace komuhost {

// Carries attribute calls on a vnid to the file system. A call that goes through a slot looks it
// up first and answers B_UNSUPPORTED when it is empty. The caller identity is then set, the vnode
// is held and its node is passed on. The guard is declared before the HeldVnode, so on return the
// reference is given back while the identity and the call bracket still stand.
status_t Volume::WriteAttr(vnode_id vnid, const char* name, uint32_t type, const void* buffer, size_t* length,
                           off_t position) {
  auto writeAttr = Slot(&vnode_ops::write_attr);
  if (writeAttr == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode object(nsid_, vnid);
  if (object.status() != B_OK) return object.status();
  // The slot takes the type as an int; the cast keeps the 32 bits, so 0xFFFFFFFF arrives as -1.
  return writeAttr(ns_, object.node(), name, static_cast<int>(type), buffer, length, position);
}

status_t Volume::ReadAttr(vnode_id vnid, const char* name, uint32_t type, void* buffer, size_t* length,
                          off_t position) {
  auto readAttr = Slot(&vnode_ops::read_attr);
  if (readAttr == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode object(nsid_, vnid);
  if (object.status() != B_OK) return object.status();
  return readAttr(ns_, object.node(), name, static_cast<int>(type), buffer, length, position);
}

status_t Volume::RemoveAttr(vnode_id vnid, const char* name) {
  auto removeAttr = Slot(&vnode_ops::remove_attr);
  if (removeAttr == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode object(nsid_, vnid);
  if (object.status() != B_OK) return object.status();
  return removeAttr(ns_, object.node(), name);
}

// Calls an exported function rather than a slot, so there is no B_UNSUPPORTED answer from here;
// the identity and the held vnode are needed all the same.
status_t Volume::ReplaceAttr(vnode_id vnid, const char* name, uint32_t type, const void* value, size_t size,
                             uint32_t flags) {
  auto caller = Caller();
  HeldVnode object(nsid_, vnid);
  if (object.status() != B_OK) return object.status();
  return KOMU_write_attr_whole(ns_, object.node(), name, type, value, size, flags);
}

status_t Volume::RenameAttr(vnode_id vnid, const char* oldName, const char* newName) {
  auto renameAttr = Slot(&vnode_ops::rename_attr);
  if (renameAttr == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode object(nsid_, vnid);
  if (object.status() != B_OK) return object.status();
  return renameAttr(ns_, object.node(), oldName, newName);
}

status_t Volume::StatAttr(vnode_id vnid, const char* name, AttributeInfo* info) {
  auto statAttr = Slot(&vnode_ops::stat_attr);
  if (statAttr == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode object(nsid_, vnid);
  if (object.status() != B_OK) return object.status();
  // The slot fills this local record, and *info is assigned only after B_OK, so a failed call
  // leaves the caller's values as they were.
  attr_info record = {};
  status_t status = statAttr(ns_, object.node(), name, info != nullptr ? &record : nullptr);
  if (status == B_OK) *info = AttributeInfo{record.type, record.size};
  return status;
}

}  // namespace komuhost
