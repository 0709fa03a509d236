// Sweeping a marked object out of every index before its record is freed
// (stale entries and dead records: attrindex/IndexMaintenance.h).
//
// A walk of a key tree must not delete from it, so each walk collects up to
// SWEEP_BATCH keys of the object's entries, the keys are deleted after the
// walk, and walks repeat until one finds less than a full batch.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// Keys collected per walk: bounded so the batch lives on the stack (about
// 2 KiB); an object has few stale entries, so one or two walks are usual.
constexpr int32_t SWEEP_BATCH = 8;

// Every text key was cut to 255 bytes and its NUL when it was added
// (AttributeInIndex.cpp), so this buffer holds any of them whole.
constexpr size_t SWEEP_TEXT_SIZE = 256;

struct SweepBatch {
  uintptr_t value;     // the object whose entries are collected
  bool isText;         // the index keys texts
  int32_t count;       // keys collected so far
  bool overlong;       // a text key did not fit its buffer (not collected)
  ThingRecord keys[SWEEP_BATCH];                // number keys as stored
  char texts[SWEEP_BATCH][SWEEP_TEXT_SIZE];     // text keys, copied
};

bool CollectEntryOfObject(ThingRecord* key, uintptr_t* value, void* userData) {
  SweepBatch* batch = static_cast<SweepBatch*>(userData);
  if (*value != batch->value) return true;
  if (batch->isText) {
    const char* text = AVLDupThingText(key);
    if (text == nullptr) text = "";
    size_t length = strlen(text);
    if (length >= SWEEP_TEXT_SIZE) {
      batch->overlong = true;
      return true;
    }
    memcpy(batch->texts[batch->count], text, length + 1);
  } else {
    batch->keys[batch->count] = *key;
  }
  batch->count++;
  return batch->count < SWEEP_BATCH;
}

// Deletes the object's entries from one index whose write lock the caller
// holds. Answers B_OK, or B_ERROR when a walk made no progress.
status_t SweepKeyTree(DiskVolume* volume, FSO* index, FSO* fso, int32_t* removed) {
  IndexExtension& extension = index->index;
  SweepBatch batch;
  batch.value = reinterpret_cast<uintptr_t>(fso);
  batch.isText = extension.elementSize == 0;
  batch.overlong = false;
  do {
    batch.count = 0;
    AVLDupIterate(extension.keyTree, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
                  CollectEntryOfObject, &batch);
    int32_t before = AVLDupGetTreeCount(extension.keyTree);
    for (int32_t i = 0; i < batch.count; i++) {
      const void* keyData = batch.isText ? static_cast<const void*>(batch.texts[i]) : batch.keys[i].bytes;
      int32_t keySize = batch.isText ? static_cast<int32_t>(strlen(batch.texts[i]) + 1) : extension.elementSize;
      AddOrRemoveOneKeyInIndex(volume, false, index, extension.indexType, extension.elementSize, fso,
                               keyData, keySize);
    }
    int32_t deleted = before - AVLDupGetTreeCount(extension.keyTree);
    *removed += deleted;
    if (deleted > 0) index->modificationDate = kernel::real_time_clock_usecs();
    if (deleted < batch.count || batch.overlong) {
      kernel::dprintf("KOMU:RemoveStaleIndexEntriesOfFSO: Bug!  Could not delete every entry of %s from %s.\n",
                      FSOAsString(fso), FSOAsString(index));
      return B_ERROR;
    }
  } while (batch.count == SWEEP_BATCH);
  return B_OK;
}

// Loads and write-locks one index, sweeps it and gives it back.
status_t SweepIndex(DiskVolume* volume, FSO* index, FSO* fso, int32_t* removed) {
  vnode_id vnid = VnodeIDOf(index);
  void* node = nullptr;
  status_t status = kernel::get_vnode(volume->nsid, vnid, &node);
  if (status != B_OK) {
    kernel::dprintf("KOMU:RemoveStaleIndexEntriesOfFSO: get_vnode failed for %s, code %d.\n",
                    FSOAsString(index), static_cast<int>(status));
    return status;
  }
  if (node != index || !IsValidFSO(index) || index->kind != FSO_KIND_INDEX) {
    kernel::dprintf("KOMU:RemoveStaleIndexEntriesOfFSO: Bug!  $%X loaded as $%X is not a valid index.\n",
                    Low32(index), Low32(node));
    status = B_ERROR;
  } else if ((status = WriteLock(index)) != B_OK) {
    kernel::dprintf("KOMU:RemoveStaleIndexEntriesOfFSO: unable to get a write lock for %s, code %d.\n",
                    FSOAsString(index), static_cast<int>(status));
  } else {
    status = SweepKeyTree(volume, index, fso, removed);
    WriteUnlock(index);
  }
  kernel::put_vnode(volume->nsid, vnid);
  return status;
}

bool IsStandardIndex(DiskVolume* volume, const FSO* fso) {
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if (VnodeIDOf(fso) == StandardIndexVnid(volume, slot)) return true;
  }
  return false;
}

struct SweepJob {
  DiskVolume* volume;
  FSO* fso;
  int32_t removed;
  status_t firstFailure;
};

void NoteResult(SweepJob* job, status_t status) {
  if (status != B_OK && job->firstFailure == B_OK) job->firstFailure = status;
}

// AVLDupIterate visitor over the indices directory: sweeps each index in it
// but the standard ones, which are swept through their slots.
bool SweepDirectoryEntry(ThingRecord* /*key*/, uintptr_t* value, void* userData) {
  SweepJob* job = static_cast<SweepJob*>(userData);
  FSO* entry = reinterpret_cast<FSO*>(*value);
  if (entry != job->fso && IsValidFSO(entry) && entry->kind == FSO_KIND_INDEX &&
      !IsStandardIndex(job->volume, entry)) {
    NoteResult(job, SweepIndex(job->volume, entry, job->fso, &job->removed));
  }
  return true;
}

// True when the volume has no indices directory (then only the standard indices exist).
bool RootLacksIndicesDirectory(DiskVolume* volume) {
  const FSO* directory = volume->indicesDirectory;
  return directory == nullptr || directory->mainParent != volume->rootDirectory;
}

}  // namespace

status_t RemoveStaleIndexEntriesOfFSO(DiskVolume* volume, FSO* fso, int32_t* removed) {
  if (removed != nullptr) *removed = 0;
  if (!IsValidVolume(volume) || !IsValidFSO(fso)) {
    kernel::dprintf("KOMU:RemoveStaleIndexEntriesOfFSO: Bug!  Called with volume $%X, object %s.\n",
                    Low32(volume), FSOAsString(fso));
    return B_ERROR;
  }
  SweepJob job = {volume, fso, 0, B_OK};
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    FSO* index = reinterpret_cast<FSO*>(static_cast<uintptr_t>(StandardIndexVnid(volume, slot)));
    // An empty slot: that standard index was removed and holds nothing.
    if (index != nullptr && index != fso) NoteResult(&job, SweepIndex(volume, index, fso, &job.removed));
  }
  FSO* indicesDirectory = GetAndLockIndicesDirectoryForUpkeep(volume, fso, nullptr);
  if (indicesDirectory != nullptr) {
    AVLDupIterate(indicesDirectory->directory.entries, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
                  SweepDirectoryEntry, &job);
    PutIndicesDirectory(volume, indicesDirectory, fso, nullptr);
  } else if (!RootLacksIndicesDirectory(volume)) {
    NoteResult(&job, B_NOT_A_DIRECTORY);
  }
  kernel::dprintf("KOMU:RemoveStaleIndexEntriesOfFSO: Swept %d stale index entries of %s%s.\n",
                  static_cast<int>(job.removed), FSOAsString(fso),
                  job.firstFailure == B_OK ? "" : ", but some indices could not be searched");
  if (removed != nullptr) *removed = job.removed;
  return job.firstFailure;
}
