// Adding an attribute value to, or removing it from, the index of its name:
// the live-query pass, finding and locking the index, the type check, and
// splitting the value into keywords.
#include <cstdio>
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "attrindex/Keywords.h"
#include "kernel/Kernel.h"
#include "attrindex/LiveQueryPass.h"
#include "attrindex/UpkeepBatch.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

const char* const MAY_BE_MISSING_ENTRIES = "  May now be missing entries in the index.";

// What one value is being applied to.
struct KeywordJob {
  DiskVolume* volume;
  bool add;
  FSO* index;
  FSO* fso;
  const char* attributeName;
  uint32_t attributeType;
  uint32_t indexType;
  int32_t elementSize;
  int32_t valueSize;
};

// The index FSO serving attributeName, or nullptr when there is none. The
// standard indices come from their slots, others from the indices directory.
FSO* FindIndexForName(DiskVolume* volume, FSO* indicesDirectory, const char* attributeName) {
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if (strcmp(attributeName, g_NamesOfStandardIndices[slot]) == 0) {
      return reinterpret_cast<FSO*>(static_cast<uintptr_t>(StandardIndexVnid(volume, slot)));
    }
  }
  if (indicesDirectory == nullptr) return nullptr;
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, attributeName);
  return reinterpret_cast<FSO*>(AVLDupFind(indicesDirectory->directory.entries, &key));
}

// Applies one keyword found at offset of the value. A negative answer stops an
// addition; a removal goes on regardless.
status_t ApplyKeyword(const KeywordJob& job, const uint8_t* value, int32_t offset, int32_t length) {
  if (job.elementSize > 0 && length < job.elementSize) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: Keyword size of %d is too small for attribute \"%s\" (%s=%d bytes) at offset %d of %d, skipping index processing for that keyword for %s.\n",
                    static_cast<int>(length), job.attributeName, TypeCodeAsString(job.attributeType),
                    static_cast<int>(job.elementSize), static_cast<int>(offset),
                    static_cast<int>(job.valueSize), FSOAsString(job.fso));
    return B_OK;
  }
  uint8_t buffer[KEYWORD_BUFFER_SIZE];
  int32_t keySize = CopyKeyword(value + offset, length, job.elementSize == 0, buffer);
  status_t status = AddOrRemoveOneKeyInIndex(job.volume, job.add, job.index, job.indexType,
                                             job.elementSize, job.fso, buffer, keySize);
  // A removal goes on past a failed key, so the caller never hears of it.
  if (status < 0 && !job.add) MarkIndexUpkeepIncomplete(job.fso);
  if (status < 0) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: Error %d when %s keyword with size of %d, attribute \"%s\" (%s=%d bytes) at offset %d of %d, for %s.%s\n",
                    static_cast<int>(status), job.add ? "adding" : "removing", static_cast<int>(keySize),
                    job.attributeName, TypeCodeAsString(job.attributeType),
                    static_cast<int>(job.elementSize), static_cast<int>(offset),
                    static_cast<int>(job.valueSize), FSOAsString(job.fso), MAY_BE_MISSING_ENTRIES);
  }
  return status;
}

// Splits the value into keywords and applies each. Answers 0, or the first
// failure of an addition.
status_t ApplyAllKeywords(const KeywordJob& job, const uint8_t* value) {
  int32_t position = 0;
  int32_t start;
  int32_t length;
  while (NextKeyword(value, job.valueSize, job.index->index.multipleKeywords, job.elementSize, &position,
                     &start, &length)) {
    status_t status = ApplyKeyword(job, value, start, length);
    if (status < 0 && job.add) return status;
  }
  return B_OK;
}

// Loads, checks and write-locks the index, applies the value and gives the
// index back. Answers as AddOrRemoveAttributeInIndex.
status_t ApplyValueToIndex(DiskVolume* volume, bool add, FSO* indicesDirectory, FSO* index,
                           const char* attributeName, const AttributeRecord* record, FSO* fso) {
  vnode_id vnid = VnodeIDOf(index);
  void* node = nullptr;
  status_t status = kernel::get_vnode(volume->nsid, vnid, &node);
  if (status != B_OK) {
    // A standard index found by its vnid, with nothing held, may have been
    // deleted and freed meanwhile (which is why it could not be loaded): its
    // record is not read then. One found in the indices directory the
    // caller holds is still there.
    char address[32];
    snprintf(address, sizeof address, "INVALID-FSO $%X", Low32(index));
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: get_vnode failed for index \"%s\" in %s (trying to load %s), code %d.\n",
                    attributeName, FSOAsString(indicesDirectory),
                    indicesDirectory != nullptr ? FSOAsString(index) : address, static_cast<int>(status));
    return status;
  }
  status_t result = B_OK;
  if (node != index) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: Bug!  get_vnode returned wrong pointer $%X for %s.\n",
                    Low32(node), FSOAsString(index));
    result = B_ERROR;
  } else if (!IsValidFSO(index)) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: Bug!  Found an index for \"%s\" in %s, but it is a corrupt %s.\n",
                    attributeName, FSOAsString(indicesDirectory), FSOAsString(index));
    result = B_ERROR;
  } else if (index->kind != FSO_KIND_INDEX) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: While looking for an index for attribute \"%s\" in %s, found %s, which is not an index!  Now pretending that no index exists.\n",
                    attributeName, FSOAsString(indicesDirectory), FSOAsString(index));
  } else if ((status = WriteLockTryingFirst(index)) != B_OK) {
    ReportIndexLockFailure(index, status);
    result = status;
  } else if (index->mainParent == nullptr) {
    // Removed since it was found (RetireDeletedIndex emptied it): no index applies.
    WriteUnlock(index);
  } else {
    result = ApplyValueToLockedIndex(volume, add, index, attributeName, record, fso);
    if (result >= 0) index->modificationDate = kernel::real_time_clock_usecs();
    WriteUnlock(index);
  }
  kernel::put_vnode(volume->nsid, vnid);
  return result;
}

// The live-query pass with the list read-locked around it; nothing at all
// while no live query is listed (LiveQueriesListed, volume/DiskVolume.h).
status_t RunPassLocked(DiskVolume* volume, bool add, const char* attributeName, const AttributeRecord* record,
                       FSO* fso) {
  if (!LiveQueriesListed(volume)) return B_OK;
  status_t status = ReadLockLiveQueryList(volume);
  if (status != B_OK) {
    ReportLiveQueryListLockFailure(status, attributeName, fso);
    return status;
  }
  RunLiveQueryPass(volume, add, attributeName, record, fso);
  ReadUnlockLiveQueryList(volume);
  return B_OK;
}

// The whole of AddOrRemoveAttributeInIndex but for marking failed removals;
// tellLiveQueries: run the live-query pass first. batch: nullptr, or a batch
// that takes the change when it is active (UpkeepBatch.h).
status_t ApplyAttributeToIndex(DiskVolume* volume, bool add, FSO* indicesDirectory, const char* attributeName,
                               const AttributeRecord* record, FSO* fso, bool tellLiveQueries, UpkeepBatch* batch) {
  if (!IsValidVolume(volume) || !IsValidFSO(fso) || attributeName == nullptr || record == nullptr) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: Bug!  Called with volume $%X, object %s, attribute name $%X, record $%X.\n",
                    Low32(volume), FSOAsString(fso), Low32(attributeName), Low32(record));
    return B_ERROR;
  }
  if (!ValueCountsFor(fso, attributeName)) return B_OK;
  // Values larger than any attribute may hold cannot be split safely with
  // signed offsets; refuse them rather than read past the record.
  if (record->attrSize > MAX_ATTRIBUTE_SIZE) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: Bug!  Attribute \"%s\" of %s claims %u bytes of data.\n",
                    attributeName, FSOAsString(fso), static_cast<unsigned>(record->attrSize));
    return B_BAD_VALUE;
  }
  if (batch != nullptr && batch->active) {
    return ApplyVirtualValueThroughBatch(batch, add, attributeName, record, fso, tellLiveQueries);
  }
  if (tellLiveQueries) {
    status_t status = RunPassLocked(volume, add, attributeName, record, fso);
    if (status != B_OK) return status;
  }

  FSO* index = FindIndexForName(volume, indicesDirectory, attributeName);
  if (index == nullptr) return B_OK;
  return ApplyValueToIndex(volume, add, indicesDirectory, index, attributeName, record, fso);
}

// AddOrRemoveAttributeInIndex, its quiet form and the batched changes.
status_t AddOrRemoveValue(DiskVolume* volume, bool add, FSO* indicesDirectory, const char* attributeName,
                          const AttributeRecord* record, FSO* fso, bool tellLiveQueries, UpkeepBatch* batch) {
  status_t status =
      ApplyAttributeToIndex(volume, add, indicesDirectory, attributeName, record, fso, tellLiveQueries, batch);
  // A failed removal may have left keys behind that name fso; a type mismatch
  // cannot, because the same test refused the value when it was added.
  if (!add && status < 0 && status != INDEX_TYPE_MISMATCH) MarkIndexUpkeepIncomplete(fso);
  return status;
}

}  // namespace

bool ValueCountsFor(const FSO* fso, const char* attributeName) {
  if (fso->kind == FSO_KIND_INDEX) return false;
  return fso->kind == FSO_KIND_FILE || strcmp(attributeName, g_NamesOfStandardIndices[STANDARD_INDEX_SIZE]) != 0;
}

void ReportIndexLockFailure(FSO* index, status_t status) {
  kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: unable to get a write lock for %s, code %d.\n",
                  FSOAsString(index), static_cast<int>(status));
}

void ReportLiveQueryListLockFailure(status_t status, const char* attributeName, FSO* fso) {
  kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: Unable to lock live query list, code %d.  Was doing attribute \"%s\" for %s.\n",
                  static_cast<int>(status), attributeName, FSOAsString(fso));
}

status_t ApplyValueToLockedIndex(DiskVolume* volume, bool add, FSO* index, const char* attributeName,
                                 const AttributeRecord* record, FSO* fso) {
  KeywordJob job = {volume, add, index, fso, attributeName, record->attrType, index->index.indexType,
                    index->index.elementSize, static_cast<int32_t>(record->attrSize)};
  int attributeTypeSize = AVLDupGetThingTypeSize(record->attrType);
  if (job.attributeType != job.indexType && attributeTypeSize != job.elementSize) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: Data type of attribute \"%s\" is %s, which isn't even vaguely similar to the index type of %s (size %d vs %d).  Aborting processing for %s (even if query processing might work).\n",
                    attributeName, TypeCodeAsString(job.attributeType), TypeCodeAsString(job.indexType),
                    static_cast<int>(job.elementSize), attributeTypeSize, FSOAsString(fso));
    return INDEX_TYPE_MISMATCH;
  }
  return ApplyAllKeywords(job, AttributeData(record));
}

status_t AddOrRemoveVirtualValue(UpkeepBatch* batch, DiskVolume* volume, bool add, const char* attributeName,
                                 const AttributeRecord* record, FSO* fso, bool tellLiveQueries) {
  return AddOrRemoveValue(volume, add, nullptr, attributeName, record, fso, tellLiveQueries, batch);
}

void MarkIndexUpkeepIncomplete(FSO* fso) {
  if (IsValidFSO(fso) && fso->kind != FSO_KIND_INDEX) fso->indexUpkeepIncomplete = 1;
}

status_t AddOrRemoveAttributeInIndex(DiskVolume* volume, bool add, FSO* indicesDirectory,
                                     const char* attributeName, const AttributeRecord* record,
                                     FSO* fso) {
  return AddOrRemoveValue(volume, add, indicesDirectory, attributeName, record, fso, true, nullptr);
}

status_t AddOrRemoveAttributeInIndexQuietly(DiskVolume* volume, bool add, FSO* indicesDirectory,
                                            const char* attributeName, const AttributeRecord* record, FSO* fso) {
  return AddOrRemoveValue(volume, add, indicesDirectory, attributeName, record, fso, false, nullptr);
}

status_t TellLiveQueriesAboutValue(DiskVolume* volume, bool add, const char* attributeName,
                                   const AttributeRecord* record, FSO* fso) {
  if (!IsValidVolume(volume) || !IsValidFSO(fso) || attributeName == nullptr || record == nullptr) {
    kernel::dprintf("KOMU:TellLiveQueriesAboutValue: Bug!  Called with volume $%X, object %s, attribute name $%X, record $%X.\n",
                    Low32(volume), FSOAsString(fso), Low32(attributeName), Low32(record));
    return B_ERROR;
  }
  if (!ValueCountsFor(fso, attributeName) || record->attrSize > MAX_ATTRIBUTE_SIZE) return B_OK;
  return RunPassLocked(volume, add, attributeName, record, fso);
}
