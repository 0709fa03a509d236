// Index maintenance: keeping every index's key tree true as attribute values
// come and go, the three virtual attributes (name, size, last_modified) that
// every object carries in the standard indices, and the two ways of reaching
// indices (the indices directory, one index by attribute name).
//
// An index is an FSO of kind FSO_KIND_INDEX in the indices directory
// (".Indices" in the root). Its key tree maps a value of its indexType to the
// FSO carrying it (one word). A multiple-keyword index keys every word of a
// text value (separated by bytes 0x00..0x20) or every elementSize-byte element
// of a fixed-size value; any other index keys the whole value. The standard
// indices are reached through volume->standardIndexVnids, never through the
// indices directory.
//
// Lock order on the index path (never the other way round):
//   1. the changed object          (write, held by the caller)
//   2. the indices directory       (read, held by the caller when it passes one)
//   3. the live query list         (read, taken and released again here; not
//                                   at all while no live query is listed)
//   4. one index                   (write, taken and released here; tried
//                                   first, then queued for: WriteLockTryingFirst)
// One change holds the live query list and an index never together. A batch
// of standard index changes (attrindex/UpkeepBatch.h) holds the list for its
// whole length and one index at a time.
//
// The standard indices keep their keys in sharded trees (avldup/AVLDupTree.h)
// so that the creates, renames, size publications and date changes of many
// threads do not queue for three volume-wide write locks. A batch changes
// such an index under its read lock (ReadLockForUpkeep), each key change
// holding only the shard of the changed object; every other reader of the
// index (ReadLock) also shares all its shards, so the tree stands still for
// it exactly as long as it did when changes took the write lock, and a
// change that needs the index to itself (a sweep, a removal, a change made
// outside a batch) still takes the write lock. What a reader may now see
// differently, across objects only: two batches changing different objects
// in one index are no longer ordered by the index lock, so their key
// changes (and the index node monitor messages they send) may interleave,
// and the order of two objects' messages is that of their shard locks.
// Nothing depends on the old order: the changes of one object are still
// made, notified and told to live queries in its own order by the one
// thread that holds the object's write lock; a query or listing sees every
// change whose call returned before it took its read lock and none while it
// holds it; the index's modificationDate is raised, never lowered, after
// each completed change (the latest of the batches sharing it).
//
// Thread safety: any kernel thread may call these. The caller holds the changed
// object's write lock for attribute changes and for the date, name and size
// operations; nothing here locks the changed object itself.
//
// Invariants:
//   1. A key tree holds a given (key, object) pair at most once.
//   2. An index's modificationDate is set after every completed change of its
//      keys (also after a change that added or removed no key).
//   3. Failed index upkeep is reported and never undoes the change that
//      caused it: dates, names and sizes are stored regardless.
//   4. Every vnode reference and lock taken here is given back before return,
//      except the ones handed to the caller as documented.
//   5. Stale entries and dead records follow the design below.
//
// Stale entries and dead records (the one robustness design of the indices).
// An index entry holds its object by pointer, so an object must leave every
// index before its record is freed; yet upkeep may fail (invariant 3) and then
// leaves an entry naming the object under a key it no longer has.
//   1. Marking. A removal of one of an object's keys that fails for any reason
//      but "the key is not there" or "no index applies", and a removal of user
//      attributes skipped because the indices directory could not be had, set
//      fso->indexUpkeepIncomplete (MarkIndexUpkeepIncomplete). Additions that
//      fail need no mark: a missing entry names nothing.
//   2. Upkeep lookup. Upkeep finds the indices directory with
//      GetAndLockIndicesDirectoryForUpkeep, without the caller's permission
//      test: which indices hold an object's values must not depend on who
//      changes or deletes it, or a value could stay indexed unmarked.
//   3. Sweep. When a removed object is destroyed (remove_vnode), its values
//      leave the indices as usual; if it is marked, RemoveStaleIndexEntriesOfFSO
//      then deletes every entry naming it from every index.
//   4. Dead until unmount. When even the sweep cannot reach every index, the
//      record's contents are released but its memory is kept with a broken
//      stamp (ReleaseFSOContentsKeepingRecord) and goes with the pool at
//      unmount: a stale entry then leads to a record every stamp test refuses,
//      never to memory handed out again.
//   5. The rule for every index reader: the value of an index entry may be a
//      dead record. Test it with IsValidFSO before anything else, and skip it
//      when it fails: do not read its fields, load it or lock it. Readers that
//      only compare values with a live object's address (the sweep, retiring a
//      removed index) need no test. The readers today: the index key listing
//      and the query result listing (listing/AddDirEnt.cpp), lookups in an
//      index (namespace/Walk.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "attrindex/AttributeRecord.h"
#include "avldup/AVLDupTree.h"
#include "kernel/KernelTypes.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/VolumeOperations.h"

// ---- The standard indices ----------------------------------------------------------
// g_NamesOfStandardIndices, g_TypesOfStandardIndices and g_IndicesDirectoryName
// are defined with the volume (volume/VolumeOperations.h). Slot order:
enum StandardIndexSlot { STANDARD_INDEX_NAME = 0, STANDARD_INDEX_SIZE = 1, STANDARD_INDEX_LAST_MODIFIED = 2 };

// An attribute's type cannot be read as the index's type (ERANGE).
constexpr status_t INDEX_TYPE_MISMATCH = static_cast<status_t>(0x80007011u);

// ---- Date masks (bit n selects date number n, volume/FSO.h FSODateNumber) -------
constexpr uint32_t DATE_MASK_ACCESS = 1u << DATE_ACCESS;
constexpr uint32_t DATE_MASK_MODIFICATION = 1u << DATE_MODIFICATION;
constexpr uint32_t DATE_MASK_STATUS_CHANGE = 1u << DATE_STATUS_CHANGE;
constexpr uint32_t DATE_MASK_CREATION = 1u << DATE_CREATION;
constexpr bigtime_t DATE_NOW = -1;  // ChangeFSODates: use real_time_clock_usecs()

// ---- Key text ----------------------------------------------------------------------
// Buffer size for a key text, its NUL included.
constexpr size_t INDEX_KEY_TEXT_SIZE = 256;
// The name under which an index shows one entry: the key's text form ("?" when
// it cannot be converted), then " #%08X" of the object's address when the text
// is at most 245 bytes. buffer holds INDEX_KEY_TEXT_SIZE bytes. Answers buffer.
char* FormatIndexKeyText(const ThingRecord* key, uint32_t indexType, const void* object,
                         char* buffer);

// ---- Reaching indices --------------------------------------------------------------
// The indices directory (volume->indicesDirectory, the one mount made; the
// root is not locked to find it), loaded with get_vnode and read-locked unless it is
// lockedA or lockedB (objects the caller already holds locked; either may be
// nullptr). Needs read or execute permission for the caller. nullptr on
// failure (reported, except when the root has no indices directory); then
// nothing is held. Release with PutIndicesDirectory and the same two objects.
FSO* GetAndLockIndicesDirectory(DiskVolume* volume, FSO* lockedA, FSO* lockedB);
// The same without the permission test, for keeping indices true (point 2 of
// the design above). Attribute changes and RemoveAllAttributesFromIndex use
// this one. nullptr (silently) when lockedA or lockedB is an index: nothing is
// indexed for one.
FSO* GetAndLockIndicesDirectoryForUpkeep(DiskVolume* volume, FSO* lockedA, FSO* lockedB);
// Read-unlocks the directory unless it is lockedA or lockedB, then releases its
// vnode. Nothing for a nullptr directory.
void PutIndicesDirectory(DiskVolume* volume, FSO* indicesDirectory, FSO* lockedA, FSO* lockedB);
// The index of an attribute name, loaded with get_vnode (the caller gives it
// back with kernel::put_vnode). indicesDirectory: one the caller holds, or
// nullptr to get (and give back) one here. 0 and *index set; otherwise
// *index = nullptr and B_NOT_A_DIRECTORY (no indices directory),
// B_ENTRY_NOT_FOUND (no such index) or get_vnode's status.
status_t GetIndexFSO(DiskVolume* volume, FSO* indicesDirectory, const char* attributeName,
                     FSO** index);

// ---- Attribute values -------------------------------------------------------------------
// Runs the live-query pass for the change, then adds (add true) or removes the
// keys of record's value in the index of attributeName, if one exists, and
// tells the index's node monitors about each key. indicesDirectory: held by
// the caller (read-locked), or nullptr, in which case only the standard
// indices are found. fso's write lock is held by the caller. Indexes nothing
// for an index object, nor "size" on anything but a file.
// 0 on success and whenever no index applies; INDEX_TYPE_MISMATCH when the
// value's type cannot be read as the index's; a lock, get_vnode or key status
// otherwise (when adding, keys added before a failure stay). A failed removal
// (other than a type mismatch) marks fso with MarkIndexUpkeepIncomplete. A
// caller that skips removing a user attribute's value because it could not get
// the indices directory must mark fso itself.
status_t AddOrRemoveAttributeInIndex(DiskVolume* volume, bool add, FSO* indicesDirectory,
                                     const char* attributeName, const AttributeRecord* record,
                                     FSO* fso);
// The same without the live-query pass, for a value entered in its index
// ahead of the change it belongs to, or taken out again before that change
// happened: live queries must hear of a change in the order it happens (the
// old value going before the new one comes), or a program following them
// loses track of the object. TellLiveQueriesAboutValue runs the pass alone,
// under the live query list's read lock, once the change is made; the
// caller holds fso's write lock. Its answer: 0, or the lock's status.
status_t AddOrRemoveAttributeInIndexQuietly(DiskVolume* volume, bool add, FSO* indicesDirectory,
                                            const char* attributeName, const AttributeRecord* record, FSO* fso);
status_t TellLiveQueriesAboutValue(DiskVolume* volume, bool add, const char* attributeName,
                                   const AttributeRecord* record, FSO* fso);
// Adds or removes one key (keySize bytes at keyData; a text key is
// NUL-terminated within keySize) for fso in index, whose write lock the caller
// holds, and notifies on a real change. 0 also for harmless repeats (removing
// a missing key; adding a held key to a multiple-keyword index); -1 for a bad
// size or a held key in a single-keyword index; B_NO_MEMORY.
status_t AddOrRemoveOneKeyInIndex(DiskVolume* volume, bool add, FSO* index, uint32_t indexType,
                                  int32_t elementSize, FSO* fso, const void* keyData,
                                  int32_t keySize);

// ---- Stale entries (the design above) -----------------------------------------------
// Sets fso->indexUpkeepIncomplete (nothing for an invalid record or an index,
// which is never indexed). The caller holds fso's write lock or nobody else
// can reach fso.
void MarkIndexUpkeepIncomplete(FSO* fso);
// Deletes every entry whose value is fso from every index: the standard ones
// and each index in the indices directory, one write-locked index at a time
// under the directory's read lock (the lock order above; fso itself is not
// locked, nobody else can reach it). Each deletion is notified as an ordinary
// removal (B_ENTRY_REMOVED) and sets the index's modificationDate. Prints one
// line with the number of entries deleted. B_OK when every index was swept;
// otherwise the status of the first index (or of the indices directory) that
// could not be had; the others are swept regardless. *removed (may be nullptr)
// gets the number of entries deleted.
status_t RemoveStaleIndexEntriesOfFSO(DiskVolume* volume, FSO* fso, int32_t* removed);

// ---- Virtual attributes ------------------------------------------------------------------
// Enters a new object in the name, size (files) and last_modified indices.
// Every step runs; answers 0 or the last negative step result.
status_t AddFreshThingToStandardIndices(DiskVolume* volume, FSO* fso);
// A new entry's upkeep with each run of changes of one standard index under
// one lock (attrindex/UpkeepBatch.h): the parent directory's modification
// date set to now (ChangeFSODates, DATE_MASK_MODIFICATION), then
// betweenSteps(context) when given (an entry notification that comes between
// the two), then AddFreshThingToStandardIndices for fresh. The messages,
// notifications, live query updates and index entries, and their order, are
// those of the calls made one by one. The caller holds the directory
// write-locked (or fresh out of everyone else's reach) and holds no index or
// live query list lock. betweenSteps runs with no index locked (the live
// query list may be): it may notify, but must take no lock.
void EnterNewEntryInStandardIndices(DiskVolume* volume, FSO* directory, FSO* fresh,
                                    void (*betweenSteps)(void* context), void* context);
// Takes the object's name, size and modification date out of the standard
// indices. Answers the last step's result (callers may ignore it).
status_t RemoveStandardVirtualAttributesFromIndices(DiskVolume* volume, FSO* fso);
// Takes the object out of every index before it is freed: the virtual
// attributes, then each stored attribute (when the indices directory can be
// had; when it cannot, fso is marked with MarkIndexUpkeepIncomplete). The
// caller holds fso locked or nobody else can reach it.
void RemoveAllAttributesFromIndex(DiskVolume* volume, FSO* fso);

// Context of RemoveOneAttributeFromIndex.
struct RemoveAttributesContext {
  DiskVolume* volume;
  FSO* indicesDirectory;  // held by the caller
  FSO* fso;               // the object whose attributes leave the indices
};
// AVLDupIterate visitor over an attribute tree (key: the attribute name; value:
// the AttributeRecord pointer; userData: a RemoveAttributesContext). Removes
// that value from its index; failures are reported. Always answers true.
bool RemoveOneAttributeFromIndex(ThingRecord* key, uintptr_t* value, void* context);

// ---- Dates, names, sizes --------------------------------------------------------------------
// Sets each date selected by mask to newDate (DATE_NOW: the current time); a
// new modification date also moves the object in the last_modified index.
// Nothing for a nullptr object.
void ChangeFSODates(DiskVolume* volume, FSO* fso, uint32_t mask, bigtime_t newDate);
// ChangeFSODates without the DATE_NOW meaning: newDate is stored as it is,
// also -1 (one microsecond before 1970), for callers that take dates at full
// precision from outside.
void SetFSODatesExactly(DiskVolume* volume, FSO* fso, uint32_t mask, bigtime_t newDate);
// Moves the object in the name index: removes oldName and adds newName (either
// may be nullptr). Does not change the object's trueName. Nothing for nullptr.
// Both steps always run; answers 0 or the first failure (reported).
status_t ChangeNameIndexForFSO(DiskVolume* volume, FSO* fso, const char* oldName, const char* newName);
// The same without telling live queries (AddOrRemoveAttributeInIndexQuietly),
// and telling them alone that name comes (add) or goes.
status_t ChangeNameIndexForFSOQuietly(DiskVolume* volume, FSO* fso, const char* oldName, const char* newName);
void TellLiveQueriesAboutName(DiskVolume* volume, FSO* fso, const char* name, bool add);
// Publishes a file's dataSize: when it differs from publishedSize, moves the
// file in the size index, stores it as publishedSize and sets the modification
// and status change dates to now.
void UpdateSizeIndexWithNewFileSize(DiskVolume* volume, FSO* file);
