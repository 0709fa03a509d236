// Removing an index (see IndexManagement.h). It sits with the namespace
// because the index directory's entry goes through the delete engine.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "attrindex/IndexManagement.h"
#include "kernel/Kernel.h"
#include "namespace/RenameRequest.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// Step 3 with the indices directory read-locked: 0 when an index is there
// under the name, or the answer to give.
int CheckIndexToRemove(FSO* indicesDirectory, const char* name) {
  FSO* found = FindEntryInDirectory(indicesDirectory, name);
  if (found == nullptr) {
    kernel::dprintf("KOMU_remove_index: Can't find \"%s\" in the indices directory.\n", name);
    return B_ENTRY_NOT_FOUND;
  }
  if (!IsValidFSO(found) || found->kind != FSO_KIND_INDEX) {
    kernel::dprintf("KOMU_remove_index: %s isn't an index object!\n", FSOAsString(found));
    return B_NOT_A_DIRECTORY;
  }
  return B_OK;
}

}  // namespace

int KOMU_remove_index(void* ns, const char* name) {
  DiskVolume* volume = nullptr;
  FSO* indicesDirectory = nullptr;
  status_t opened = OpenIndicesDirectoryFor("KOMU_remove_index", ns, name != nullptr, &volume, &indicesDirectory);
  if (opened != B_OK) return opened;
  // The standard slot is emptied by the engine once the index has left the
  // directory, so that a failed removal leaves the index fully working.
  int result = CheckIndexToRemove(indicesDirectory, name);
  // The engine takes its own locks; the directory's vnode stays held for it.
  ReadUnlock(indicesDirectory);
  if (result == B_OK) {
    RenameRequest request;
    memset(&request, 0, sizeof request);
    request.volume = volume;
    request.destinationDirectory = indicesDirectory;
    request.destinationName = name;
    request.removeDirectory = 1;
    result = RenameOrDeleteWithRetry(&request);
  }
  kernel::put_vnode(volume->nsid, VnodeIDOf(indicesDirectory));
  return result;
}
