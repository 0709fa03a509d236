// Volume information: KOMU_rfsstat and KOMU_wfsstat.
#include "volume/VolumeInformation.h"

#include <cstring>

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"
#include "volume/VolumeLimits.h"

const char g_FileSystemHandlerName[] = "KOMUv0";

namespace {

// The bytes that no field claims read as 0xFF: the -1 node counts of a
// volume without an object limit and the tails behind the texts come from
// this filling.
constexpr int FS_INFO_FILL_BYTE = 0xFF;

// The tests both operations make first. 0, or -1 after the operation's message.
status_t CheckVolumeInformationArguments(const char* operation, DiskVolume* volume, const fs_info* info) {
  if (!IsValidVolume(volume)) {
    kernel::dprintf("%s: invalid input disk volume pointer $%X, don't know what to get status of.\n", operation,
                    Low32(volume));
    return B_ERROR;
  }
  if (info == nullptr) {
    kernel::dprintf("%s: NULL fsinfo pointer from caller.\n", operation);
    return B_ERROR;
  }
  if (!IsValidFSO(volume->rootDirectory)) {
    kernel::dprintf("%s: Invalid root directory FSO $%X.\n", operation, Low32(volume->rootDirectory));
    return B_ERROR;
  }
  return B_OK;
}

// Copies text and its NUL into a field of `size` bytes, cut to fit.
void CopyText(char* field, size_t size, const char* text) {
  size_t length = strnlen(text, size - 1);
  memcpy(field, text, length);
  field[length] = '\0';
}

void FillVolumeInformation(const DiskVolume* volume, fs_info* info) {
  memset(info, FS_INFO_FILL_BYTE, sizeof(*info));
  info->dev = volume->nsid;
  info->root = volume->rootVnid;
  info->flags = FS_INFO_FLAGS | (VolumeIsReadOnly(volume) ? B_FS_IS_READONLY : 0);
  info->block_size = 1;
  info->io_size = FS_INFO_IO_SIZE;
  info->total_blocks = MaxTotalFileSizeOf(volume);
  // Negative when a lowered limit left more data than it allows.
  info->free_blocks = MaxTotalFileSizeOf(volume) - TotalFileSizeOf(volume);
  // Without an object limit both node counts stay -1 from the filling.
  const int64_t objectLimit = MaxObjectCountOf(volume);
  if (objectLimit != 0) {
    const int64_t objectsLeft = objectLimit - ObjectCountOf(volume);
    info->total_nodes = objectLimit;
    info->free_nodes = objectsLeft > 0 ? objectsLeft : 0;
  }
  info->device_name[0] = '\0';
  // A MountDir's last component may be longer than the field; it is cut.
  CopyText(info->volume_name, sizeof(info->volume_name), volume->rootDirectory->trueName);
  CopyText(info->fsh_name, sizeof(info->fsh_name), g_FileSystemHandlerName);
}

// The new name's rules; 0 or the answer, reported.
status_t CheckNewVolumeName(const char* name) {
  size_t length = strnlen(name, MAX_VOLUME_NAME_LENGTH + 1);
  if (length == 0 || length > MAX_VOLUME_NAME_LENGTH) {
    kernel::dprintf("KOMU_wfsstat: New volume name string has a bad length.\n");
    return B_NAME_TOO_LONG;
  }
  // The name is a component of every true path (and so of every fake link's
  // text): a '/' or a lookup name like ".." would make them lead elsewhere.
  if (memchr(name, '/', length) != nullptr || strspn(name, ".") == length) {
    kernel::dprintf("KOMU_wfsstat: New volume name \"%s\" can't be a path component.\n", name);
    return B_BAD_VALUE;
  }
  return B_OK;
}

status_t RenameVolumeLocked(DiskVolume* volume, const char* name) {
  status_t status = CheckNewVolumeName(name);
  if (status != B_OK) return status;
  size_t size = strlen(name) + 1;
  char* copy = static_cast<char*>(volume->poolAllocate(volume->poolHandle, size));
  if (copy == nullptr) {
    kernel::dprintf("KOMU_wfsstat: Unable to allocate memory for new volume name.\n");
    return B_NO_MEMORY;
  }
  memcpy(copy, name, size);
  // The root is never in the name index, so nothing else changes.
  FSO* root = volume->rootDirectory;
  char* old = root->trueName;
  PublishTrueName(root, copy);
  RetireFSOMemory(volume, old);  // the host and diagnostics read it without the root's lock
  return B_OK;
}

status_t ChangeVolumeInformationLocked(DiskVolume* volume, const fs_info* info, uint32_t mask) {
  const uid_t caller = kernel::geteuid();
  FSO* root = volume->rootDirectory;
  if ((mask & (WFSSTAT_NAME | WFSSTAT_READONLY)) != 0 && caller != 0 && caller != root->uid) {
    kernel::dprintf("KOMU_wfsstat: Need to be root or the owner of %s to change volume information.\n",
                    FSOAsString(root));
    return B_NOT_ALLOWED;
  }
  if (mask & WFSSTAT_NAME) {
    // The field need not hold a NUL: a name that fills it is too long.
    char name[sizeof(info->volume_name) + 1];
    memcpy(name, info->volume_name, sizeof(info->volume_name));
    name[sizeof(info->volume_name)] = '\0';
    status_t status = RenameVolumeLocked(volume, name);
    if (status != B_OK) return status;
  }
  if (mask & WFSSTAT_READONLY) {
    SetVolumeReadOnly(volume, (info->flags & B_FS_IS_READONLY) != 0);
    kernel::dprintf("KOMU_wfsstat: Set read only flag for volume \"%s\" to %d.\n", root->trueName,
                    static_cast<int>(VolumeIsReadOnly(volume)));
  }
  return B_OK;
}

}  // namespace

int KOMU_rfsstat(void* ns, fs_info* info) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  status_t status = CheckVolumeInformationArguments("KOMU_rfsstat", volume, info);
  if (status != B_OK) return status;
  FSO* root = volume->rootDirectory;
  status = ReadLock(root);
  if (status != B_OK) {
    kernel::dprintf("KOMU_rfsstat: Unable to get read lock for %s.\n", FSOAsString(root));
    return status;
  }
  FillVolumeInformation(volume, info);
  ReadUnlock(root);
  return B_OK;
}

int KOMU_wfsstat(void* ns, fs_info* info, uint32_t mask) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  status_t status = CheckVolumeInformationArguments("KOMU_wfsstat", volume, info);
  if (status != B_OK) return status;
  FSO* root = volume->rootDirectory;
  status = WriteLock(root);
  if (status != B_OK) {
    kernel::dprintf("KOMU_wfsstat: Unable to get write lock for %s.\n", FSOAsString(root));
    return status;
  }
  status = ChangeVolumeInformationLocked(volume, info, mask);
  WriteUnlock(root);
  return status;
}
