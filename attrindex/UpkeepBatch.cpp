// Batches of standard index changes (see UpkeepBatch.h).
#include "attrindex/UpkeepBatch.h"

#include <cstring>

#include "attrindex/LiveQueryPass.h"
#include "kernel/Kernel.h"
#include "kernel/LockChecker.h"
#include "volume/Locks.h"

namespace {

// Gives back what Begin loaded before it locked anything, and leaves the
// changes to go their own way.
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

// The loaded slots in address order (the ordered phase's order); answers their number.
int SlotsInAddressOrder(const UpkeepBatch* batch, int* slots) {
  int count = 0;
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if (batch->index[slot] == nullptr) continue;
    int at = count++;
    while (at > 0 && batch->index[slots[at - 1]] > batch->index[slot]) {
      slots[at] = slots[at - 1];
      at--;
    }
    slots[at] = slot;
  }
  return count;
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
  if (slotMask == 0 || !IsValidVolume(volume)) return;
  // The list's rank is below the indices': it comes first. Whether a live
  // query is listed is read once, here; see LiveQueriesListed for why a
  // query listed from now on may miss this batch and no later change.
  if (liveQueries && LiveQueriesListed(volume)) {
    if (ReadLockLiveQueryList(volume) != B_OK) return;
    batch->liveQueryListHeld = true;
  }
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if ((slotMask & (1u << slot)) != 0 && !LoadSlot(batch, slot)) {
      StepAside(batch);
      return;
    }
  }
  int slots[NUMBER_OF_STANDARD_INDICES];
  const int count = SlotsInAddressOrder(batch, slots);
  if (count > 1) kernel::BeginOrderedLockPhase();
  for (int i = 0; i < count; i++) {
    const int slot = slots[i];
    status_t status = WriteLockTryingFirst(batch->index[slot]);
    batch->state[slot] = status == B_OK ? BATCH_SLOT_HELD : BATCH_SLOT_LOCK_FAILED;
    batch->lockStatus[slot] = status;
  }
  if (count > 1) kernel::EndOrderedLockPhase();  // the locks stay held
  batch->active = true;
}

void EndUpkeepBatch(UpkeepBatch* batch) {
  if (!batch->active) return;
  bool anyDue = false;
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) anyDue = anyDue || batch->dateDue[slot] != 0;
  const bigtime_t now = anyDue ? kernel::real_time_clock_usecs() : 0;
  int slots[NUMBER_OF_STANDARD_INDICES];
  const int count = SlotsInAddressOrder(batch, slots);
  for (int i = count - 1; i >= 0; i--) {
    const int slot = slots[i];
    if (batch->state[slot] != BATCH_SLOT_HELD) continue;
    if (batch->dateDue[slot]) batch->index[slot]->modificationDate = now;
    WriteUnlock(batch->index[slot]);
  }
  for (int i = count - 1; i >= 0; i--) kernel::put_vnode(batch->volume->nsid, batch->vnid[slots[i]]);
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
  FSO* index = batch->index[slot];
  switch (batch->state[slot]) {
    case BATCH_SLOT_LOCK_FAILED:
      ReportIndexLockFailure(index, batch->lockStatus[slot]);
      return batch->lockStatus[slot];
    case BATCH_SLOT_HELD: {
      // Removed since the batch began (RetireDeletedIndex emptied it): no index applies.
      if (index->mainParent == nullptr) return B_OK;
      status_t result = ApplyValueToLockedIndex(volume, add, index, attributeName, record, fso);
      if (result >= 0) batch->dateDue[slot] = 1;
      return result;
    }
    default:
      return B_OK;  // no index in the slot
  }
}
