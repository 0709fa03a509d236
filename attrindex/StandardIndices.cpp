// The virtual attributes every object carries in the standard indices (its
// name, its size when it is a file, its modification date), and taking an
// object out of every index before it is freed.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "attrindex/UpkeepBatch.h"
#include "attrindex/VirtualAttributes.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"

AttributeRecord* MakeNameAttribute(StackAttributeRecord* record, const char* name) {
  if (name == nullptr) name = "";
  size_t length = strnlen(name, STACK_ATTRIBUTE_DATA_SIZE);
  uint32_t size = static_cast<uint32_t>(length + 1 < STACK_ATTRIBUTE_DATA_SIZE ? length + 1 : STACK_ATTRIBUTE_DATA_SIZE);
  record->header.attrSize = size;
  record->header.attrType = B_STRING_TYPE;
  memcpy(record->data, name, size - 1);
  record->data[size - 1] = '\0';
  record->data[STACK_ATTRIBUTE_DATA_SIZE - 1] = '\0';
  return &record->header;
}

AttributeRecord* MakeSizeAttribute(StackAttributeRecord* record, uint64_t size) {
  return FillStackAttributeRecord(record, B_UINT64_TYPE, &size, sizeof(size));
}

AttributeRecord* MakeDateAttribute(StackAttributeRecord* record, int64_t date) {
  return FillStackAttributeRecord(record, B_INT64_TYPE, &date, sizeof(date));
}

namespace {

// Adds (add true) or removes all three virtual attributes, through batch
// when it is active. Every step runs; answers the last negative result, or
// 0 (adding) / the last result (removing).
status_t ApplyVirtualAttributes(DiskVolume* volume, FSO* fso, bool add, uint64_t size, UpkeepBatch* batch) {
  StackAttributeRecord record;
  status_t last = B_OK;
  status_t status = B_OK;
  // A link merged away left the name index when it was merged.
  if (add || fso->nameUnindexed == 0) {
    status = AddOrRemoveVirtualValue(batch, volume, add, g_NamesOfStandardIndices[STANDARD_INDEX_NAME],
                                     MakeNameAttribute(&record, fso->trueName), fso, true);
  }
  if (status < 0 || !add) last = status;
  status = AddOrRemoveVirtualValue(batch, volume, add, g_NamesOfStandardIndices[STANDARD_INDEX_SIZE],
                                   MakeSizeAttribute(&record, size), fso, true);
  if (status < 0 || !add) last = status;
  status = AddOrRemoveVirtualValue(batch, volume, add, g_NamesOfStandardIndices[STANDARD_INDEX_LAST_MODIFIED],
                                   MakeDateAttribute(&record, fso->modificationDate), fso, true);
  if (status < 0 || !add) last = status;
  return last;
}

// The same in a batch of its own: each index loaded once, and taken the way
// batches take them (WriteLockTryingFirst).
status_t ApplyVirtualAttributesInBatch(DiskVolume* volume, FSO* fso, bool add, uint64_t size) {
  UpkeepBatch batch;
  BeginUpkeepBatch(volume, BatchSlotsOfVirtualAttributes(fso), true, &batch);
  status_t result = ApplyVirtualAttributes(volume, fso, add, size, &batch);
  EndUpkeepBatch(&batch);
  return result;
}

}  // namespace

status_t AddFreshThingToStandardIndices(DiskVolume* volume, FSO* fso) {
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU:AddFreshThingToStandardIndices: Bug!  %s isn't a valid object.\n", FSOAsString(fso));
    return B_ERROR;
  }
  return ApplyVirtualAttributesInBatch(volume, fso, true, 0);
}

void EnterNewEntryInStandardIndices(DiskVolume* volume, FSO* directory, FSO* fresh,
                                    void (*betweenSteps)(void* context), void* context) {
  const bigtime_t now = kernel::real_time_clock_usecs();  // ChangeFSODates' DATE_NOW
  uint32_t slots = 0;
  if (IsValidFSO(directory)) slots |= BatchSlotOfModificationDate(directory);
  if (IsValidFSO(fresh)) slots |= BatchSlotsOfVirtualAttributes(fresh);
  UpkeepBatch batch;
  BeginUpkeepBatch(volume, slots, true, &batch);
  SetFSODatesInBatch(&batch, volume, directory, DATE_MASK_MODIFICATION, now);
  if (betweenSteps != nullptr) {
    ReleaseHeldIndex(&batch);  // nothing else waits for the notification
    betweenSteps(context);
  }
  if (!IsValidFSO(fresh)) {
    kernel::dprintf("KOMU:AddFreshThingToStandardIndices: Bug!  %s isn't a valid object.\n", FSOAsString(fresh));
  } else {
    ApplyVirtualAttributes(volume, fresh, true, 0, &batch);
  }
  EndUpkeepBatch(&batch);
}

status_t RemoveStandardVirtualAttributesFromIndices(DiskVolume* volume, FSO* fso) {
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU:RemoveStandardVirtualAttributesFromIndices: Bug!  %s isn't a valid object.\n",
                    FSOAsString(fso));
    return B_ERROR;
  }
  return ApplyVirtualAttributesInBatch(volume, fso, false, GetUserFileSize(fso));
}

void RemoveAllAttributesFromIndex(DiskVolume* volume, FSO* fso) {
  RemoveStandardVirtualAttributesFromIndices(volume, fso);
  if (!IsValidFSO(fso) || fso->attributes == nullptr) return;
  FSO* indicesDirectory = GetAndLockIndicesDirectoryForUpkeep(volume, fso, nullptr);
  if (indicesDirectory == nullptr) {
    // Only the virtual attributes could go; user indices may still hold the others.
    MarkIndexUpkeepIncomplete(fso);
    return;
  }
  RemoveAttributesContext context = {volume, indicesDirectory, fso};
  AVLDupIterate(fso->attributes, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
                RemoveOneAttributeFromIndex, &context);
  PutIndicesDirectory(volume, indicesDirectory, fso, nullptr);
}

bool RemoveOneAttributeFromIndex(ThingRecord* key, uintptr_t* value, void* context) {
  RemoveAttributesContext* job = static_cast<RemoveAttributesContext*>(context);
  const char* name = AVLDupThingText(key);
  const AttributeRecord* record = reinterpret_cast<const AttributeRecord*>(*value);
  status_t status = AddOrRemoveAttributeInIndex(job->volume, false, job->indicesDirectory, name, record, job->fso);
  if (status < 0) {
    kernel::dprintf("KOMU:RemoveOneAttributeFromIndex: Unable to remove attribute %s of %s from index, code %d.  Not that it matters much.\n",
                    name != nullptr ? name : "(none)", FSOAsString(job->fso), static_cast<int>(status));
  }
  return true;
}
