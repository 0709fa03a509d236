// Internal to attrindex: one operation's changes of the standard indices,
// each run of changes of one index made under one lock of it.
//
// An operation that changes several virtual attributes (a create: the
// parent's modification date out and in again, then the new object's name,
// size and date) would otherwise load, write-lock and give back the same
// volume-wide index once per change, and with many threads every create in
// the volume passes through these three locks. A batch loads (get_vnode) each
// standard index the operation needs once, at its start, and holds one index
// write-locked at a time: consecutive changes of one index share one lock of
// it, and the lock is given back when a change of another index comes, or at
// the end. The changes run exactly as they would one by one, in the same
// order, with the same live-query passes, keys, notifications and messages;
// the order itself decides how often an index is locked (a create: the
// parent's date, the name, the size, the new object's date, so four locks
// instead of five; a size publication: two instead of four). Holding one
// index at a time lets the batches of other threads work in the other
// indices meanwhile. What a batch does differently from changes one by one:
//   - an index's modificationDate is set when its lock is given back, from
//     one clock reading per batch (invariant 2 of IndexMaintenance.h holds:
//     nobody sees the index before that);
//   - an index whose write lock cannot be had is tried once for a run of its
//     changes, and each change then reports the failure as it would alone;
//   - the live query list is read-locked once for the whole batch (rank 3,
//     then the indices' 4), and only when a live query is listed;
//   - an index found busy is tried again, with other threads let run in
//     between, before the batch queues for it (WriteLockTryingFirst,
//     volume/Locks.h): with every create in the volume passing through the
//     same three indices, queueing made the wake-ups, not the work, set the
//     pace (8 threads made 16 times fewer files than one).
// An index whose key tree is sharded (the standard ones, IndexMaintenance.h)
// is held with its read lock instead (ReadLockForUpkeep): batches of other
// threads change it meanwhile, each key change under its shard's lock, and
// the batch raises the index's modificationDate rather than setting it.
// A standard index that cannot be loaded at the start, and a live query list
// that cannot be locked, make the whole batch step aside: every change then
// goes its own way (AddOrRemoveAttributeInIndex), reporting as it always did.
//
// Thread safety: a batch lives on its thread's stack. Begin requires the
// changed objects write-locked by the caller (or unreachable by others) and
// no index or live query list lock held; End gives back everything the batch
// still holds.
#pragma once

#include <cstdint>

#include "attrindex/AttributeRecord.h"
#include "attrindex/IndexMaintenance.h"
#include "kernel/KernelTypes.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

// The slots a batch may hold (bit n: standard slot n).
constexpr uint32_t BATCH_NAME = 1u << STANDARD_INDEX_NAME;
constexpr uint32_t BATCH_SIZE = 1u << STANDARD_INDEX_SIZE;
constexpr uint32_t BATCH_LAST_MODIFIED = 1u << STANDARD_INDEX_LAST_MODIFIED;

enum BatchSlotState : uint8_t {
  BATCH_SLOT_NOT_TAKEN = 0,  // not asked for: a change of it is a bug
  BATCH_SLOT_NO_INDEX,       // the slot was empty at the start: no index applies
  BATCH_SLOT_LOADED,         // loaded; write-locked while heldSlot names it
};

struct UpkeepBatch {
  DiskVolume* volume;
  bool active;                                       // false: every change goes its own way
  bool liveQueryListHeld;                            // read-locked for the batch
  bool clockRead;                                    // now holds the batch's clock reading
  int8_t heldSlot;                                   // the slot whose index is write-locked, or -1
  int8_t failedSlot;                                 // the slot whose lock just failed, or -1
  status_t failedStatus;                             // that failure
  bigtime_t now;                                     // the dates the batch sets
  FSO* index[NUMBER_OF_STANDARD_INDICES];            // per slot, when loaded
  vnode_id vnid[NUMBER_OF_STANDARD_INDICES];         // what was loaded, to give back
  uint8_t state[NUMBER_OF_STANDARD_INDICES];         // BatchSlotState
  uint8_t dateDue[NUMBER_OF_STANDARD_INDICES];       // a change completed while held
};

// The slots a change of each virtual attribute of fso needs (0 for an index
// object, which is never indexed; no size slot for anything but a file).
uint32_t BatchSlotsOfVirtualAttributes(const FSO* fso);
uint32_t BatchSlotOfModificationDate(const FSO* fso);

// Loads and locks the standard indices of slotMask (see above); with
// liveQueries, also the live query list when a live query is listed (the
// batch's changes then tell live queries; false for quiet changes). Always
// leaves a batch that EndUpkeepBatch accepts; batch->active tells whether
// the changes go through it.
void BeginUpkeepBatch(DiskVolume* volume, uint32_t slotMask, bool liveQueries, UpkeepBatch* batch);
// Sets the due modification dates, write-unlocks and gives back the indices,
// then read-unlocks the live query list.
void EndUpkeepBatch(UpkeepBatch* batch);
// Gives back the index lock the batch holds, if any (its modificationDate set
// first when a change of it completed); the next change takes it again.
void ReleaseHeldIndex(UpkeepBatch* batch);

// AddOrRemoveAttributeInIndex (no indices directory) for a virtual attribute
// named by its standard index name, through the batch when it is active.
// tellLiveQueries false: the quiet form.
status_t AddOrRemoveVirtualValue(UpkeepBatch* batch, DiskVolume* volume, bool add, const char* attributeName,
                                 const AttributeRecord* record, FSO* fso, bool tellLiveQueries);

// SetFSODatesExactly (nothing for nullptr) with the last_modified change
// made through the batch; the batch must have taken that slot when mask
// holds DATE_MASK_MODIFICATION.
void SetFSODatesInBatch(UpkeepBatch* batch, DiskVolume* volume, FSO* fso, uint32_t mask, bigtime_t newDate);

// The batch's side of AddOrRemoveVirtualValue, once the checks every change
// makes first have passed (the object counts, the value fits).
status_t ApplyVirtualValueThroughBatch(UpkeepBatch* batch, bool add, const char* attributeName,
                                       const AttributeRecord* record, FSO* fso, bool tellLiveQueries);

// Shared with the one-change-at-a-time path (AttributeInIndex.cpp).
// Whether values named attributeName on fso take part in indices and live
// queries: an index object's values never do, nor "size" on anything but a file.
bool ValueCountsFor(const FSO* fso, const char* attributeName);
// The type check and the keys of one value in an index the caller holds
// write-locked and checked (loaded, valid, of kind index, still in the
// indices directory). Sets no date. Answers as AddOrRemoveAttributeInIndex.
status_t ApplyValueToLockedIndex(DiskVolume* volume, bool add, FSO* index, const char* attributeName,
                                 const AttributeRecord* record, FSO* fso);
// The lines a change prints when the index's write lock, or the live query
// list's read lock, could not be had.
void ReportIndexLockFailure(FSO* index, status_t status);
void ReportLiveQueryListLockFailure(status_t status, const char* attributeName, FSO* fso);
