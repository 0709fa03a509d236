// Creating an index (see IndexManagement.h).
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "attrindex/IndexManagement.h"
#include "kernel/Kernel.h"
#include "volume/EntryNames.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// Read and execute for owner, group and others (octal 555).
constexpr uint32_t INDEX_PERMISSIONS = 0x16D;

// The new index becomes the standard one of its name, if it has one.
void FillStandardSlots(DiskVolume* volume, FSO* index) {
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if (strcmp(index->trueName, g_NamesOfStandardIndices[slot]) == 0)
      SetStandardIndexVnid(volume, slot, VnodeIDOf(index));
  }
}

// Steps 6 to 13 with the indices directory read-locked; *writeLocked tells
// the caller which lock to give back.
int MakeIndexInDirectory(DiskVolume* volume, FSO* indicesDirectory, const char* name, uint32_t type,
                         bool multipleKeywords, bool* writeLocked) {
  FSO* existing = FindEntryInDirectory(indicesDirectory, name);
  if (existing != nullptr) {
    kernel::dprintf("KOMU_create_index: %s is already in the index directory.\n", FSOAsString(existing));
    return B_FILE_EXISTS;
  }
  status_t status = ConvertReadLockToWriteLock(indicesDirectory);
  if (status < 0) {
    kernel::dprintf("KOMU_create_index: Unable to get a write lock on %s.\n", FSOAsString(indicesDirectory));
    return status;
  }
  *writeLocked = true;
  status_t failure = B_NO_MEMORY;
  FSO* index = AllocateIndexFSO(volume, name, type, multipleKeywords, &failure);
  if (index == nullptr) {
    kernel::dprintf("KOMU_create_index: Unable to create the index \"%s\", %s.\n", name,
                    failure == B_DEVICE_FULL ? "the volume holds as many objects as it may" : "out of memory");
    return failure;
  }
  index->mode |= INDEX_PERMISSIONS;
  status = AddFreshFSOToDirectory(volume, index, indicesDirectory);
  if (status < 0) {
    DeallocateAnyFSO(volume, index);
    kernel::dprintf("KOMU_create_index: Failed to add index \"%s\" to indices %s, code %d.\n", name,
                    FSOAsString(indicesDirectory), static_cast<int>(status));
    return status;
  }
  ChangeFSODates(volume, indicesDirectory, DATE_MASK_MODIFICATION, DATE_NOW);
  FillStandardSlots(volume, index);
  status = kernel::notify_listener(B_ENTRY_CREATED, volume->nsid, VnodeIDOf(indicesDirectory), 0,
                                   VnodeIDOf(index), name);
  if (status != B_OK) {
    kernel::dprintf("KOMU_create_index: B_ENTRY_CREATED notification for creating %s in %s, error code %d.\n",
                    FSOAsString(index), FSOAsString(indicesDirectory), static_cast<int>(status));
  }
  return B_OK;
}

}  // namespace

int KOMU_create_index(void* ns, const char* name, int type, int flags) {
  if (name == nullptr) {
    kernel::dprintf("KOMU_create_index: NULL arguments.\n");
    return B_ERROR;
  }
  // The entry rules of every new name: the indices directory is listed and
  // looked up like any other, where a name of periods means something else.
  status_t status = CheckNewEntryName("KOMU_create_index", name);
  if (status != B_OK) return status;
  const uint32_t typeCode = static_cast<uint32_t>(type);
  if (AVLDupGetThingTypeSize(typeCode) < 0) {
    kernel::dprintf("KOMU_create_index: Can't make index \"%s\" because type %s isn't a recognized one - no way to "
                    "sort it so it can't be used for an index.\n",
                    name, TypeCodeAsString(typeCode));
    return INDEX_TYPE_MISMATCH;
  }
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_create_index: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  if (!IsValidFSO(volume->rootDirectory)) {
    kernel::dprintf("KOMU_create_index: Invalid root directory FSO $%X.\n", Low32(volume->rootDirectory));
    return B_ERROR;
  }
  if (VolumeIsReadOnly(volume)) {
    kernel::dprintf("KOMU_create_index: Can't make index \"%s\" on a read-only volume.\n", name);
    return B_READ_ONLY_DEVICE;
  }
  // The directory's read lock is converted below: behind the gate, so that
  // no other converter (another creation, the delete engine) holds a
  // reader's unit of it and waits for ours.
  status = EnterConversionGate(volume);
  if (status != B_OK) return status;
  FSO* indicesDirectory = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
  if (indicesDirectory == nullptr) {
    kernel::dprintf("KOMU_create_index: Couldn't find indices directory \"%s\" when trying to create index \"%s\".\n",
                    g_IndicesDirectoryName, name);
    LeaveConversionGate(volume);
    return B_ENTRY_NOT_FOUND;
  }
  bool writeLocked = false;
  int result = MakeIndexInDirectory(volume, indicesDirectory, name, typeCode,
                                    (flags & CREATE_INDEX_MULTIPLE_KEYWORDS) != 0, &writeLocked);
  if (writeLocked) {
    WriteUnlock(indicesDirectory);
    kernel::put_vnode(volume->nsid, VnodeIDOf(indicesDirectory));
  } else {
    PutIndicesDirectory(volume, indicesDirectory, nullptr, nullptr);
  }
  LeaveConversionGate(volume);
  return result;
}
