// Examining an index (see IndexManagement.h).
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "attrindex/IndexManagement.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;

// Whole seconds since 1970 as the record carries them (stat does the same).
int32_t WholeSeconds(int64_t microseconds) { return static_cast<int32_t>(microseconds / MICROSECONDS_PER_SECOND); }

void FillIndexInfo(FSO* index, index_info* info) {
  memset(info, 0, sizeof *info);
  info->type = index->index.indexType;
  info->size = AVLDupGetTreeCount(index->index.keyTree);
  info->modification_time = WholeSeconds(ModificationDateOf(index));
  info->creation_time = WholeSeconds(index->creationDate);
  info->uid = index->uid;
  info->gid = index->gid;
}

// Steps 3 and 4 with the indices directory read-locked: the index under the
// name, loaded (the caller gives the vnode back) when the answer is 0.
int LoadIndex(DiskVolume* volume, FSO* indicesDirectory, const char* name, FSO** loaded) {
  FSO* found = FindEntryInDirectory(indicesDirectory, name);
  if (found == nullptr) {
    kernel::dprintf("KOMU_stat_index: Can't find \"%s\" in the indices directory.\n", name);
    return B_ENTRY_NOT_FOUND;
  }
  void* node = nullptr;
  status_t status = kernel::get_vnode(volume->nsid, VnodeIDOf(found), &node);
  if (status != B_OK) {
    kernel::dprintf("KOMU_stat_index: get_vnode failed for %s, code %d!\n", FSOAsString(found),
                    static_cast<int>(status));
    return status;
  }
  FSO* index = static_cast<FSO*>(node);
  int result = B_OK;
  if (index != found || !IsValidFSO(index)) {
    kernel::dprintf("KOMU_stat_index: Corrupt index for \"%s\": %s.\n", name, FSOAsString(node));
    result = B_ERROR;
  } else if (index->kind != FSO_KIND_INDEX) {
    kernel::dprintf("KOMU_stat_index: %s isn't an index object!\n", FSOAsString(index));
    result = B_NOT_A_DIRECTORY;
  }
  if (result == B_OK) {
    *loaded = index;
  } else {
    kernel::put_vnode(volume->nsid, VnodeIDOf(found));
  }
  return result;
}

// Steps 5 and 6: one state of the index, under its read lock.
int ReadIndexInfo(FSO* index, index_info* info) {
  status_t status = ReadLock(index);
  if (status != B_OK) {
    kernel::dprintf("KOMU_stat_index: Read lock failed for %s, code %d!\n", FSOAsString(index),
                    static_cast<int>(status));
    return status;
  }
  FillIndexInfo(index, info);
  ReadUnlock(index);
  return B_OK;
}

}  // namespace

int KOMU_stat_index(void* ns, const char* name, index_info* info) {
  DiskVolume* volume = nullptr;
  FSO* indicesDirectory = nullptr;
  status_t opened = OpenIndicesDirectoryFor("KOMU_stat_index", ns, name != nullptr && info != nullptr, &volume,
                                            &indicesDirectory);
  if (opened != B_OK) return opened;
  FSO* index = nullptr;
  int result = LoadIndex(volume, indicesDirectory, name, &index);
  // The directory goes before the index is locked: held while waiting for
  // the index, it would close a cycle with the rename and delete engine,
  // which holds the index while it converts the directory's lock (and a
  // writer queued for the index between them). The vnode keeps the index.
  PutIndicesDirectory(volume, indicesDirectory, nullptr, nullptr);
  if (result != B_OK) return result;
  result = ReadIndexInfo(index, info);
  kernel::put_vnode(volume->nsid, VnodeIDOf(index));
  return result;
}
