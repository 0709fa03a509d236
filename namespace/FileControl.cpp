// KOMU_ioctl: the control commands of the file system (make a QELT link, read
// and set the total file-size limit). It sits with the namespace because its
// main command creates a link.
#include "filedata/FileCookie.h"
#include "filedata/FileOperations.h"
#include "kernel/Kernel.h"
#include "namespace/CreateOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// The link command's target comes from outside as a bare node pointer. Before
// anything reads the memory it points at, it must be a vnode of this volume
// that the kernel knows (so the object exists), and then it is held with
// get_vnode for the whole command so that it stays loaded. A fake symbolic
// link view is such a node too: KOMU_link gives the answer for it. 0 with the
// reference held, or B_BAD_VALUE after a message.
status_t HoldLinkTarget(DiskVolume* volume, void* directoryNode, void* targetNode) {
  vnode_id vnid = static_cast<vnode_id>(reinterpret_cast<uintptr_t>(targetNode));
  bool known = targetNode != nullptr && (vnid >> 32) == 0 && kernel::VnodeWasHandedOut(volume->nsid, vnid);
  void* node = nullptr;
  if (known && kernel::get_vnode(volume->nsid, vnid, &node) == B_OK) {
    if (node == targetNode) return B_OK;
    kernel::put_vnode(volume->nsid, vnid);
  }
  kernel::dprintf("KOMU_ioctl: llink command arguments aren't valid, for %s.\n", FSOAsString(directoryNode));
  return B_BAD_VALUE;
}

status_t MakeLinkFromRecord(DiskVolume* volume, void* node, const KomuLLinkRecord* record) {
  if (record == nullptr || record->recordSize != sizeof(KomuLLinkRecord) || record->name == nullptr) {
    kernel::dprintf("KOMU_ioctl: llink command arguments aren't valid, for %s.\n", FSOAsString(node));
    return B_BAD_VALUE;
  }
  status_t status = HoldLinkTarget(volume, node, record->targetNode);
  if (status != B_OK) return status;
  status = KOMU_link(volume, node, record->name, record->targetNode);
  kernel::put_vnode(volume->nsid, static_cast<vnode_id>(reinterpret_cast<uintptr_t>(record->targetNode)));
  return status;
}

status_t GetMaxTotalFileSize(DiskVolume* volume, void* node, int64_t* value) {
  if (value == nullptr) {
    kernel::dprintf("KOMU_ioctl: KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE needs a buffer, for %s.\n", FSOAsString(node));
    return B_BAD_VALUE;
  }
  *value = MaxTotalFileSizeOf(volume);
  return B_OK;
}

status_t SetMaxTotalFileSize(DiskVolume* volume, void* node, const int64_t* value) {
  if (value == nullptr) {
    kernel::dprintf("KOMU_ioctl: KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE needs a buffer, for %s.\n", FSOAsString(node));
    return B_BAD_VALUE;
  }
  if (*value <= 0) {
    kernel::dprintf("KOMU_ioctl: KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE value %lld isn't positive.\n",
                    static_cast<long long>(*value));
    return B_BAD_VALUE;
  }
  if (*value > MAX_VOLUME_LIMIT) {
    kernel::dprintf("KOMU_ioctl: KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE value %lld is above the largest limit %lld.\n",
                    static_cast<long long>(*value), static_cast<long long>(MAX_VOLUME_LIMIT));
    return B_BAD_VALUE;
  }
  // Later reservations see the new limit; nothing already held changes.
  SetMaxTotalFileSize(volume, *value);
  return B_OK;
}

}  // namespace

int KOMU_ioctl(void* ns, void* node, void* cookieArgument, int command, void* buffer, size_t /*length*/) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_ioctl: Invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  bool isView = false;
  if (ValidFSOOfNode(node, &isView) == nullptr || isView) {
    kernel::dprintf("KOMU_ioctl: Invalid input FSO %s.\n", FSOAsString(node));
    return B_ERROR;
  }
  FileCookie* cookie = static_cast<FileCookie*>(cookieArgument);
  if (cookie == nullptr || cookie->node != node) {
    kernel::dprintf("KOMU_ioctl: %s doesn't match cookie!\n", FSOAsString(node));
    return B_BAD_VALUE;
  }
  switch (command) {
    case KOMU_IOCTL_LLINK:
      return MakeLinkFromRecord(volume, node, static_cast<const KomuLLinkRecord*>(buffer));
    case KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE:
      return GetMaxTotalFileSize(volume, node, static_cast<int64_t*>(buffer));
    case KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE:
      return SetMaxTotalFileSize(volume, node, static_cast<const int64_t*>(buffer));
    default:
      kernel::dprintf("KOMU_ioctl: Unrecognized control code %d ($%X) applied to %s.\n", command,
                      static_cast<unsigned>(command), FSOAsString(node));
      return KOMU_INVALID_IOCTL;
  }
}
