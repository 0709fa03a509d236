// The opening that removing and examining an index share (see IndexManagement.h).
#include "attrindex/IndexMaintenance.h"
#include "attrindex/IndexManagement.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"

// Both outputs are written only on B_OK; after any failure they keep their old values and nothing
// is held.
status_t OpenIndicesDirectoryFor(const char* operation, void* ns, bool argumentsPresent, DiskVolume** volume,
                                 FSO** indicesDirectory) {
  if (!argumentsPresent) {
    kernel::dprintf("%s: invalid input NULL arguments.\n", operation);
    return B_ERROR;
  }
  DiskVolume* valid = static_cast<DiskVolume*>(ns);
  // Must come before the directory lookup, which dereferences the volume at once.
  if (!IsValidVolume(valid)) {
    kernel::dprintf("%s: invalid input disk volume pointer $%X.\n", operation, Low32(valid));
    return B_ERROR;
  }
  FSO* directory = GetAndLockIndicesDirectory(valid, nullptr, nullptr);
  // A refused permission, a failed get_vnode or a failed lock also ends here, so all of them reach
  // the caller as B_ENTRY_NOT_FOUND.
  if (directory == nullptr) {
    kernel::dprintf("%s: Can't find indices directory named \"%s\".\n", operation, g_IndicesDirectoryName);
    return B_ENTRY_NOT_FOUND;
  }
  *volume = valid;
  *indicesDirectory = directory;
  return B_OK;
}
