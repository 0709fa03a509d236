// Reading the text of a link (the kernel's readlink). Symbolic links store
// their text; QELT links and fake symbolic link views make it up at each
// request from the current absolute true path of their object.
#include <cstring>

#include "kernel/Kernel.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// Copies the link text of the node into the caller's buffer (cut to its
// size, no NUL added) and answers the full length in *length.
status_t ReadLinkText(DiskVolume* volume, void* node, char* buffer, size_t bufferSize, size_t* length) {
  bool isView = false;
  FSO* fso = ValidFSOOfNode(node, &isView);
  if (fso == nullptr) {
    kernel::dprintf("KOMU_readlink: invalid input FSO pointer $%X.\n", Low32(node));
    return B_ERROR;
  }
  char area[TRUE_PATH_AREA_SIZE];
  const char* text = nullptr;
  bool locked = false;
  status_t status = B_OK;
  if (isView) {
    status = GetTruePath(volume, fso, area, sizeof(area));
    if (status != B_OK) {
      kernel::dprintf("KOMU_readlink: Unable to get true path to %s.\n", FSOAsString(fso));
      return status;
    }
    text = area;
  } else {
    status = ReadLock(fso);
    if (status != B_OK) {
      kernel::dprintf("KOMU_readlink unable to get read lock for %s.\n", FSOAsString(fso));
      return status;
    }
    locked = true;
    if (fso->kind == FSO_KIND_SYMBOLIC_LINK) {
      text = fso->symlink.linkPath;
    } else if (fso->kind == FSO_KIND_QELT_LINK) {
      status = GetTruePath(volume, fso->qelt.target, area, sizeof(area));
      if (status != B_OK) {
        kernel::dprintf("KOMU_readlink: Unable to get true path via %s to %s.\n", FSOAsString(fso),
                        FSOAsString(fso->qelt.target));
      } else {
        text = area;
      }
    } else {
      kernel::dprintf("KOMU_readlink: Meaningless to ask for the symbolic link from %s.\n", FSOAsString(fso));
      status = B_ERROR;
    }
  }
  if (status == B_OK) {
    *length = strlen(text);
    size_t copied = bufferSize < *length ? bufferSize : *length;
    if (copied != 0) memcpy(buffer, text, copied);
  }
  if (locked) ReadUnlock(fso);
  return status;
}

}  // namespace

int KOMU_readlink(void* ns, void* node, char* buffer, size_t* bufferSize) {
  if (bufferSize == nullptr) {
    kernel::dprintf("KOMU_readlink: NULL bufsize pointer, kernel bug!\n");
    return B_ERROR;
  }
  status_t status = B_OK;
  size_t length = 0;
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (*bufferSize != 0 && buffer == nullptr) {
    kernel::dprintf("KOMU_readlink: NULL user buffer, and size is not zero.\n");
    status = B_BAD_ADDRESS;
  } else if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_readlink: invalid input disk volume pointer $%X.\n", Low32(volume));
    status = B_ERROR;
  } else {
    status = ReadLinkText(volume, node, buffer, *bufferSize, &length);
  }
  *bufferSize = (status == B_OK) ? length : static_cast<size_t>(-1);
  return status;
}
