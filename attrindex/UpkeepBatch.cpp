// Batches of standard index changes (see UpkeepBatch.h).
#include "attrindex/UpkeepBatch.h"

#include <cstring>

#include "attrindex/LiveQueryPass.h"
#include "kernel/Kernel.h"
#include "volume/Locks.h"

namespace {

// Gives back what Begin loaded (it locks no index), and leaves the changes
// to go their own way.
void StepAside(UpkeepBatch* batch) {
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if (batch->index[slot] != nullptr) kernel::put_vnode(batch->volume->nsid, batch->vnid[slot]);
    batch->index[slot] = nullptr;
    batch->state[slot] = BATCH_SLOT_NOT_TAKEN;
  }
  if (batch->liveQueryListHeld) ReadUnlockLiveQueryList(batch->volume);
  batch->liveQueryListHeld = false;
  batch->active = false;
}

// Loads the index of one slot without a word: a failure is left to the
// changes, which report it as they always did. False when the batch must
// step aside.
bool LoadSlot(UpkeepBatch* batch, int slot) {
  DiskVolume* volume = batch->volume;
  const vnode_id vnid = StandardIndexVnid(volume, slot);
  if (vnid == 0) {
    batch->state[slot] = BATCH_SLOT_NO_INDEX;
    return true;
  }
  void* node = nullptr;
  if (kernel::get_vnode(volume->nsid, vnid, &node) != B_OK) return false;
  FSO* index = reinterpret_cast<FSO*>(static_cast<uintptr_t>(vnid));
  batch->index[slot] = index;
  batch->vnid[slot] = vnid;
  return node == index && IsValidFSO(index) && index->kind == FSO_KIND_INDEX;
}

int SlotOfStandardName(const char* attributeName) {
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if (strcmp(attributeName, g_NamesOfStandardIndices[slot]) == 0) return slot;
  }
  return -1;
}

}  // namespace

uint32_t BatchSlotsOfVirtualAttributes(const FSO* fso) {
  if (fso->kind == FSO_KIND_INDEX) return 0;
  return BATCH_NAME | BATCH_LAST_MODIFIED | (fso->kind == FSO_KIND_FILE ? BATCH_SIZE : 0);
}

uint32_t BatchSlotOfModificationDate(const FSO* fso) {
  return fso->kind == FSO_KIND_INDEX ? 0 : BATCH_LAST_MODIFIED;
}

void BeginUpkeepBatch(DiskVolume* volume, uint32_t slotMask, bool liveQueries, UpkeepBatch* batch) {
  memset(batch, 0, sizeof *batch);
  batch->volume = volume;
  batch->heldSlot = -1;
  batch->failedSlot = -1;
  if (slotMask == 0 || !IsValidVolume(volume)) return;
  // The list's rank is below the indices': it comes first. Whether a live
  // query is listed is read once, here; see LiveQueriesListed for why a
  // query listed from now on may miss this batch and no later change.
  if (liveQueries && LiveQueriesListed(volume)) {
    if (ReadLockLiveQueryList(volume) != B_OK) return;
    batch->liveQueryListHeld = true;
  }
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if ((slotMask & (1u << slot)) == 0) continue;
    if (!LoadSlot(batch, slot)) {
      StepAside(batch);
      return;
    }
    if (batch->state[slot] != BATCH_SLOT_NO_INDEX) batch->state[slot] = BATCH_SLOT_LOADED;
  }
  batch->active = true;
}

namespace {

// Whether changes of the index's keys need only its read lock: a sharded
// key tree takes concurrent writers (UpkeepBatch.h).
bool SharedUpkeep(const FSO* index) { return AVLDupIsSharded(index->index.keyTree); }

// Sets the index's modificationDate to now unless a batch sharing the index
// set a later one already: batches that hold it shared set it side by side.
void RaiseModificationDate(FSO* index, bigtime_t now) {
  int64_t seen = __atomic_load_n(&index->modificationDate, __ATOMIC_RELAXED);
  while (seen < now &&
         !__atomic_compare_exchange_n(&index->modificationDate, &seen, now, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

}  // namespace

void ReleaseHeldIndex(UpkeepBatch* batch) {
  const int slot = batch->heldSlot;
  if (slot < 0) return;
  FSO* index = batch->index[slot];
  if (batch->dateDue[slot]) {
    if (!batch->clockRead) batch->now = kernel::real_time_clock_usecs();
    batch->clockRead = true;
    if (SharedUpkeep(index)) {
      RaiseModificationDate(index, batch->now);
    } else {
      index->modificationDate = batch->now;
    }
    batch->dateDue[slot] = 0;
  }
  if (SharedUpkeep(index)) {
    ReadUnlockAfterUpkeep(index);
  } else {
    WriteUnlock(index);
  }
  batch->heldSlot = -1;
}

namespace {

// Holds the lock of slot's index for the changes that follow: 0, or the
// lock's failure, which stands for the following changes of the same index.
status_t HoldIndex(UpkeepBatch* batch, int slot) {
  if (batch->heldSlot == slot) return B_OK;
  if (batch->failedSlot == slot) return batch->failedStatus;
  ReleaseHeldIndex(batch);
  batch->failedSlot = -1;
  FSO* index = batch->index[slot];
  status_t status = SharedUpkeep(index) ? ReadLockForUpkeep(index) : WriteLockTryingFirst(index);
  if (status != B_OK) {
    batch->failedSlot = static_cast<int8_t>(slot);
    batch->failedStatus = status;
    return status;
  }
  batch->heldSlot = static_cast<int8_t>(slot);
  return B_OK;
}

}  // namespace

void EndUpkeepBatch(UpkeepBatch* batch) {
  if (!batch->active) return;
  ReleaseHeldIndex(batch);
  for (int slot = NUMBER_OF_STANDARD_INDICES - 1; slot >= 0; slot--) {
    if (batch->index[slot] != nullptr) kernel::put_vnode(batch->volume->nsid, batch->vnid[slot]);
  }
  if (batch->liveQueryListHeld) ReadUnlockLiveQueryList(batch->volume);
  memset(batch, 0, sizeof *batch);
}

status_t ApplyVirtualValueThroughBatch(UpkeepBatch* batch, bool add, const char* attributeName,
                                       const AttributeRecord* record, FSO* fso, bool tellLiveQueries) {
  DiskVolume* volume = batch->volume;
  const int slot = SlotOfStandardName(attributeName);
  if (slot < 0 || batch->state[slot] == BATCH_SLOT_NOT_TAKEN) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: Bug!  Attribute \"%s\" of %s changed in a batch that did not take its index.\n",
                    attributeName, FSOAsString(fso));
    return B_ERROR;
  }
  if (tellLiveQueries && batch->liveQueryListHeld) RunLiveQueryPass(volume, add, attributeName, record, fso);
  if (batch->state[slot] == BATCH_SLOT_NO_INDEX) return B_OK;
  FSO* index = batch->index[slot];
  status_t status = HoldIndex(batch, slot);
  if (status != B_OK) {
    ReportIndexLockFailure(index, status);
    return status;
  }
  // Removed since the batch began (RetireDeletedIndex emptied it): no index applies.
  if (index->mainParent == nullptr) return B_OK;
  status_t result = ApplyValueToLockedIndex(volume, add, index, attributeName, record, fso);
  if (result >= 0) batch->dateDue[slot] = 1;
  return result;
}
