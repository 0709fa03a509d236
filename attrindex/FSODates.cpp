// Changes of an object's dates, name and published size, with the standard
// index that follows each. The object's own field is always changed, whether
// or not its index could follow; a failed index step is only reported.
#include "attrindex/IndexMaintenance.h"
#include "attrindex/UpkeepBatch.h"
#include "attrindex/VirtualAttributes.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"

namespace {

// Date numbers run from 0 to 3 and double as bit numbers: date n is chosen by bit 1 << n of a
// mask, so a mask of 5 (binary 101) changes dates 0 and 2.
constexpr int NUMBER_OF_DATES = 4;

// Any number without a case of its own yields the creation date, so callers must keep within the
// range of NUMBER_OF_DATES.
int64_t* DateField(FSO* fso, int dateNumber) {
  switch (dateNumber) {
    case DATE_ACCESS: return &fso->accessDate;
    case DATE_MODIFICATION: return &fso->modificationDate;
    case DATE_STATUS_CHANGE: return &fso->statusChangeDate;
    default: return &fso->creationDate;
  }
}

// Moves the object in the last_modified index while storing its new date.
void ChangeIndexedModificationDate(DiskVolume* volume, FSO* fso, bigtime_t newDate, UpkeepBatch* batch) {
  const char* indexName = g_NamesOfStandardIndices[STANDARD_INDEX_LAST_MODIFIED];
  StackAttributeRecord record;
  // Copied before the field changes, because the removal must name the date under which the object
  // was entered.
  int64_t oldDate = fso->modificationDate;
  status_t status = AddOrRemoveVirtualValue(batch, volume, false, indexName, MakeDateAttribute(&record, oldDate),
                                            fso, true);
  if (status < 0) {
    kernel::dprintf("KOMU:ChangeFSODates: Failed to remove old date %lld for %s from date index, error %d.\n",
                    static_cast<long long>(oldDate), FSOAsString(fso), static_cast<int>(status));
  }
  // The field changes between the two index steps, so the object carries the old date while the
  // old key leaves and the new date when the new key enters. The stack record can be refilled
  // because the removal is finished with it.
  fso->modificationDate = newDate;
  status = AddOrRemoveVirtualValue(batch, volume, true, indexName, MakeDateAttribute(&record, newDate), fso, true);
  if (status < 0) {
    kernel::dprintf("KOMU:ChangeFSODates: Failed to add new date %lld for %s to date index, error %d.\n",
                    static_cast<long long>(newDate), FSOAsString(fso), static_cast<int>(status));
  }
}

}  // namespace

// The caller must have begun the batch, with the last_modified index among its slots when the mask
// holds the modification date. newDate is stored as given: DATE_NOW is not translated here. A null
// object is ignored silently, an invalid one is reported.
void SetFSODatesInBatch(UpkeepBatch* batch, DiskVolume* volume, FSO* fso, uint32_t mask, bigtime_t newDate) {
  if (fso == nullptr) return;
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU:ChangeFSODates: Bug!  %s isn't a valid object.\n", FSOAsString(fso));
    return;
  }
  for (int dateNumber = 0; dateNumber < NUMBER_OF_DATES; dateNumber++) {
    if ((mask & (1u << dateNumber)) == 0) continue;
    // Needs the old date still in the field, so it comes before the common store below, which then
    // writes the same value a second time.
    if (dateNumber == DATE_MODIFICATION) ChangeIndexedModificationDate(volume, fso, newDate, batch);
    *DateField(fso, dateNumber) = newDate;
  }
}

// The clock is read once, so all dates chosen by the mask get the same time.
void ChangeFSODates(DiskVolume* volume, FSO* fso, uint32_t mask, bigtime_t newDate) {
  SetFSODatesExactly(volume, fso, mask, newDate == DATE_NOW ? kernel::real_time_clock_usecs() : newDate);
}

// Takes newDate literally, even if it equals DATE_NOW; ChangeFSODates is the way to ask for the
// current time.
void SetFSODatesExactly(DiskVolume* volume, FSO* fso, uint32_t mask, bigtime_t newDate) {
  // The date leaves and enters last_modified under one lock of it.
  uint32_t slots = (mask & DATE_MASK_MODIFICATION) != 0 && IsValidFSO(fso) ? BatchSlotOfModificationDate(fso) : 0;
  UpkeepBatch batch;
  // The batch is begun even with no slots, for instance when only the access date changes, so that
  // one path serves every mask and the end below always has its beginning.
  BeginUpkeepBatch(volume, slots, true, &batch);
  SetFSODatesInBatch(&batch, volume, fso, mask, newDate);
  EndUpkeepBatch(&batch);
}

namespace {

// Both names under one lock of the name index.
status_t ChangeNameIndex(DiskVolume* volume, FSO* fso, const char* oldName, const char* newName, bool quietly) {
  // No object means no work and counts as success, whereas an invalid object is an error.
  if (fso == nullptr) return B_OK;
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU:ChangeNameIndexForFSO: Bug!  %s isn't a valid object.\n", FSOAsString(fso));
    return B_ERROR;
  }
  UpkeepBatch batch;
  // The mask keeps only the name index, since no other virtual attribute changes here. The flag
  // derived from quietly goes to the batch and to both value steps alike, so they agree.
  BeginUpkeepBatch(volume, BatchSlotsOfVirtualAttributes(fso) & BATCH_NAME, !quietly, &batch);
  status_t result = B_OK;
  const char* indexName = g_NamesOfStandardIndices[STANDARD_INDEX_NAME];
  StackAttributeRecord record;
  if (oldName != nullptr) {
    status_t status =
        AddOrRemoveVirtualValue(&batch, volume, false, indexName, MakeNameAttribute(&record, oldName), fso, !quietly);
    // A failed removal does not prevent the new name from being added.
    if (status < 0) {
      kernel::dprintf("KOMU:ChangeNameIndexForFSO: Failed to remove old name \"%s\" for %s from name index, error %d.\n",
                      oldName, FSOAsString(fso), static_cast<int>(status));
      result = status;
    }
  }
  if (newName != nullptr) {
    status_t status =
        AddOrRemoveVirtualValue(&batch, volume, true, indexName, MakeNameAttribute(&record, newName), fso, !quietly);
    if (status < 0) {
      kernel::dprintf("KOMU:ChangeNameIndexForFSO: Failed to add new name \"%s\" for %s to name index, error %d.\n",
                      newName, FSOAsString(fso), static_cast<int>(status));
      // The first error wins: if removal and addition both fail, the caller gets the removal's
      // code, and if only the addition fails, its own.
      if (result == B_OK) result = status;
    }
  }
  EndUpkeepBatch(&batch);
  return result;
}

}  // namespace

// A null oldName only adds newName, as for an object that had no name yet; a null newName only
// removes oldName.
status_t ChangeNameIndexForFSO(DiskVolume* volume, FSO* fso, const char* oldName, const char* newName) {
  return ChangeNameIndex(volume, fso, oldName, newName, false);
}

status_t ChangeNameIndexForFSOQuietly(DiskVolume* volume, FSO* fso, const char* oldName, const char* newName) {
  return ChangeNameIndex(volume, fso, oldName, newName, true);
}

// Opens no batch and leaves the object unchanged; the name is only wrapped in a stack record and
// passed on for this one value.
void TellLiveQueriesAboutName(DiskVolume* volume, FSO* fso, const char* name, bool add) {
  if (fso == nullptr || name == nullptr) return;
  StackAttributeRecord record;
  TellLiveQueriesAboutValue(volume, add, g_NamesOfStandardIndices[STANDARD_INDEX_NAME], MakeNameAttribute(&record, name),
                            fso);
}

// The published size is the key under which the size index knows the file, while dataSize is the
// current length. With 100 published and 250 bytes of data, key 100 is removed, 250 is published
// and added, and then both dates follow.
void UpdateSizeIndexWithNewFileSize(DiskVolume* volume, FSO* file) {
  if (!IsValidFSO(file) || file->kind != FSO_KIND_FILE) {
    kernel::dprintf("KOMU:UpdateSizeIndexWithNewFileSize: Bug!  %s isn't a file.\n", FSOAsString(file));
    return;
  }
  // An unchanged size also leaves the dates alone, so calling this repeatedly without growth or
  // shrinkage costs nothing.
  if (file->file.dataSize == file->file.publishedSize) return;
  // The size and the date that follows it, under one lock of each index.
  UpkeepBatch batch;
  BeginUpkeepBatch(volume, BATCH_SIZE | BATCH_LAST_MODIFIED, true, &batch);
  const char* indexName = g_NamesOfStandardIndices[STANDARD_INDEX_SIZE];
  StackAttributeRecord record;
  uint64_t oldSize = file->file.publishedSize;
  status_t status =
      AddOrRemoveVirtualValue(&batch, volume, false, indexName, MakeSizeAttribute(&record, oldSize), file, true);
  if (status < 0) {
    kernel::dprintf("KOMU:UpdateSizeIndexWithNewFileSize: Failed to remove old size %lld for %s from size index, error %d.\n",
                    static_cast<long long>(oldSize), FSOAsString(file), static_cast<int>(status));
  }
  // Done even if the old key could not be removed, so the next call will look for the size that is
  // added below.
  file->file.publishedSize = file->file.dataSize;
  uint64_t newSize = file->file.publishedSize;
  status = AddOrRemoveVirtualValue(&batch, volume, true, indexName, MakeSizeAttribute(&record, newSize), file, true);
  if (status < 0) {
    kernel::dprintf("KOMU:UpdateSizeIndexWithNewFileSize: Failed to add new size %lld for %s to size index, error %d.\n",
                    static_cast<long long>(newSize), FSOAsString(file), static_cast<int>(status));
  }
  // Uses the batch already open instead of ChangeFSODates, which would begin a second one. The
  // clock is read here because this function does not translate DATE_NOW.
  SetFSODatesInBatch(&batch, volume, file, DATE_MASK_MODIFICATION | DATE_MASK_STATUS_CHANGE,
                     kernel::real_time_clock_usecs());
  EndUpkeepBatch(&batch);
}
