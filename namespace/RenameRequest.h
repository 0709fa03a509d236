// The rename and delete engine: one engine behind KOMU_rename, KOMU_unlink
// and KOMU_rmdir that keeps every object reachable from the root through its
// chain of main parents, also when QELT links give objects extra parents.
// Internal to namespace/.
//
// One attempt (RenameOrDelete) runs these phases; only the last one changes
// anything other operations can see:
//   1. checking     names, permissions, the objects found under the names
//   2. gathering    a work item (reference + read lock) for every object whose
//                   way to the root may depend on the change
//                   (RDFindDescendantChildren); each item's new main parent
//                   is chosen, or the attempt is refused (RDFindMainParents)
//   3. preparing    placeholders, new extraParents arrays, more work items,
//                   needsWriteLock marks (RDPrepareMovedItemsAndReferences)
//   4. locking      the destination directory, its new entry, then every
//                   marked item in work-tree order; then the new names are
//                   entered in the name index (RDEnterNewNamesInNameIndex)
//   5. applying     one item at a time in work-tree order
//                   (RDWorkChangeMainParent), then cleanup (RDWorkCleanup)
// A lock timeout makes the attempt answer B_EDEADLK; RenameOrDeleteWithRetry
// then starts again from a fresh copy of the request after a random pause, up
// to RENAME_ATTEMPTS attempts in all.
//
// Work tree: an AVLDup 'LONG' tree keyed by the object's address taken as a
// signed 32-bit number, value the work item; at most one item per object.
// Every walk over it goes in ascending key order, which decides the order of
// the orphan search, of write locking and of applying.
//
// Pending list: a doubly linked list through next/previous (append at the
// tail, take from the head), used three times per attempt, each time from
// empty: the queue of the descendant search, the orphan list of the
// main-parent search and the queue of the preparation.
//
// Attempts of one volume take turns (the volume's conversion gate,
// renameSemaphoreID, taken before any object lock and given back last): two
// attempts that read-lock the same object and then both convert would
// otherwise each wait for the other's read unit until their write locks time
// out. Conversions, and second read locks of a directory the attempt holds,
// go ahead of queued writers (volume/Locks.h): a create queued between the
// attempt's read lock and its conversion waits for the attempt, not the
// other way round.
//
// Lock order: every item read-locks its object without a time limit when it
// is made (source directory, renamed object, destination directory, deleted
// object, descendants breadth first, then the items of the preparation); the
// write locks are conversions, taken only once the decision stands, in the
// ranks' order (volume/Locks.h) and within a rank in work-tree order. The
// index path holds the indices directory (read) while it waits for an
// index's write lock, so an attempt converting the indices directory must
// not hold an index meanwhile: the items of indices give up their read locks
// before the first conversion and take write locks after the indices
// directory's. Nothing the decision read of an index (its main parent,
// extra parents and TrueName) changes meanwhile: only attempts and link
// creation change those, and both run behind the conversion gate. Kernel
// references are given back only after every lock of the attempt has been
// released, so the release callbacks (KOMU_remove_vnode of a deleted object,
// which locks indices) never run under the engine's locks.
//
// Replaced TrueNames and extraParents arrays are read without locks by
// diagnostics and true paths (unlocked-reader sections, kernel/Kernel.h):
// applying only unpublishes them, and the cleanup frees them after
// kernel::WaitForUnlockedReaders, once no reader can still hold them.
//
// Invariants:
//   1. From its creation until cleanup a work item holds a kernel reference to
//      its object and exactly one of its read lock or its write lock (an
//      index's item: neither, between giving up its read lock and taking its
//      write lock in the locking phase).
//   2. Nothing is changed before every object that changes is write-locked;
//      a refused or failed attempt before phase 5 leaves the file system,
//      the pool and the kernel's references as they were.
//   3. After a successful attempt every object is reachable from the root
//      through main parents, or is deleted (no main parent, marked removed).
#pragma once

#include "avldup/AVLDupTree.h"
#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;

// Attempts of one rename or delete, the first included.
constexpr int RENAME_ATTEMPTS = 5;

struct RDWorkItem {
  FSO* object;             // the affected FSO
  RDWorkItem* next;        // pending list
  RDWorkItem* previous;    // pending list
  uint8_t vnodeHeld;       // a get_vnode reference is held
  uint8_t readLocked;      // the object's read lock is held
  uint8_t writeLocked;     // the object's write lock is held
  uint8_t needsWriteLock;  // must be write-locked before any change is applied
  uint8_t orphan;          // no valid main parent found yet
  uint8_t newNameIndexed;  // the object's new name is already in the name index
  uint8_t placeholderIndexed;  // the placeholder is already in the standard indices
  uint8_t extraParentsPrepared;  // newExtraParents (possibly none) replaces extraParents when applied
  FSO* newMainParent;      // a directory, a QELT link to merge with, or none (keeps its parent)
  FSO* placeholder;        // QELT link to stand in the old entry, until installed
  FSO** newExtraParents;   // null-terminated replacement of extraParents, until installed
  char* blankedName;       // merger only: the mergee's next TrueName (ours, all '-'), until installed
  FSO** retiredExtraParents;  // the array newExtraParents replaced, freed at cleanup
  char* retiredName;       // merger only: our former TrueName, freed at cleanup
  FSO** retiredMergeeExtraParents;  // merger only: the mergee's former extraParents, freed at cleanup
};

struct RenameRequest {
  // Filled by the vnode operation.
  DiskVolume* volume;
  FSO* sourceDirectory;       // none for unlink and rmdir
  FSO* destinationDirectory;  // directory of the new name, or of the name to delete
  const char* sourceName;     // none for unlink and rmdir
  const char* destinationName;
  uint8_t removeDirectory;    // 1: rmdir behaviour
  uint8_t noReplace;          // 1: a rename onto an existing name answers B_FILE_EXISTS
  uint8_t exchange;           // 1: the objects under the two names trade places (RDExchange.cpp)
  uint8_t leaveWhiteout;      // 1: a rename that leaves a whiteout (a character device 0/0) at the old name
  // Cleared by the vnode operation, owned by one attempt.
  FSO* renamedObject;          // found under sourceName
  char* oldTrueName;           // the renamed object's former TrueName, released at cleanup
  char* newTrueName;           // pool copy of destinationName until it becomes the TrueName
  FSO* deletedObject;          // found under destinationName, loses that name
  AVLDupTree* workTree;        // object address (signed 32) -> RDWorkItem
  RDWorkItem* pendingHead;
  RDWorkItem* pendingTail;
  uint8_t destinationEntryMade;  // the entry for the new name is in the destination, not consumed yet
  uint8_t retiredMemory;         // applying replaced texts or arrays that unlocked readers may still hold
  // The directories whose read lock the attempt itself holds (source,
  // destination), until a work item made for one of them takes the lock over
  // (a second read lock of one object by one thread could wait for ever
  // behind a writer queued in between).
  FSO* attemptReadLocks[2];
  uint8_t lockingRank;         // the LockRank whose items RDWorkWriteLockThingsNeedingChanges locks now
  // An exchange's second object, found under destinationName, which takes
  // sourceName in the source directory; its new and former TrueNames as
  // newTrueName and oldTrueName are the renamed object's.
  FSO* exchangedObject;
  char* exchangeNewTrueName;
  char* exchangeOldTrueName;
};

// The directories an attempt itself holds (reference and read lock), apart
// from their work items. Given back last: locks first, references after
// every lock of the attempt is gone.
struct AttemptHold {
  FSO* directory;
  bool referenced;
  FSO** readLock;  // its slot in the request's attemptReadLocks; the lock is held while the slot names it
};

// ---- Shared by the attempts (RenameOrDelete.cpp) --------------------------------------
// get_vnode and ReadLock of directory for the attempt, noted in hold and slot.
status_t HoldDirectory(DiskVolume* volume, FSO* directory, AttemptHold* hold, FSO** slot, const char* role);
// Gives the attempt's read lock back, unless a work item took it over.
void UnlockHold(AttemptHold* hold);
// B_NOT_ALLOWED (after a message) for an object the volume needs where it is.
status_t RefuseFixedObject(const DiskVolume* volume, const FSO* object, bool deleting);

// ---- Exchanging two names (RDExchange.cpp) ------------------------------------------------
// One attempt of an exchange, in place of the rename's steps 5 to 21: the
// objects under sourceName and destinationName trade their names and
// directories; nothing else moves, so no descendant needs a work item.
// B_ENTRY_NOT_FOUND when either name is missing; B_BAD_VALUE when a
// directory would move into its own subtree; the caller closes.
status_t RDRunExchangeAttempt(RenameRequest* request, AttemptHold* source, AttemptHold* destination);

// ---- Retrying and one attempt (RenameOrDelete.cpp) ----------------------------
// Runs attempts on fresh copies of the filled request while they answer
// B_EDEADLK, with a random pause between them. The last attempt's status.
status_t RenameOrDeleteWithRetry(const RenameRequest* filledRequest);
status_t RenameOrDelete(RenameRequest* request);

// ---- Work items and the pending list (RDWorkItems.cpp) -------------------------
RDWorkItem* GetFSOWorkItem(RenameRequest* request, FSO* object);
// get_vnode + ReadLock (no time limit) + a new item entered in the work tree
// (not in the pending list). On failure nothing is held and *item = nullptr.
status_t MakeFSOWorkItemBlindly(RenameRequest* request, FSO* object, RDWorkItem** item);
// The object's existing item and 0, or MakeFSOWorkItemBlindly.
status_t MakeFSOWorkItemSafely(RenameRequest* request, FSO* object, RDWorkItem** item);
status_t WriteLockWorkItem(RDWorkItem* item);
status_t WriteLockWorkItemByFSO(FSO* object, RenameRequest* request);
void AddToTailOfPendingList(RenameRequest* request, RDWorkItem* item);
RDWorkItem* RemoveFromHeadOfPendingList(RenameRequest* request);
void RemoveFromMiddleOfPendingList(RenameRequest* request, RDWorkItem* item);
void EmptyPendingList(RenameRequest* request);
// Visits every item of the work tree in key order (forward AVLDupIterate).
bool WalkWorkTree(RenameRequest* request, AVLDupVisitFunction visit);
// The key an object is filed under in the work tree.
void MakeWorkTreeKey(const FSO* object, ThingRecord* key);
// The item a work-tree visit was handed, or nullptr (after a message naming
// `where`) when the item is missing or does not belong to its key.
RDWorkItem* WorkItemOfVisit(const ThingRecord* key, const uintptr_t* value, const char* where);
// Write-locks every item marked needsWriteLock, one lock rank after the
// other (objects, the indices directory, indices), each rank in work-tree
// order. Items of indices give up their read locks first and are
// write-locked last (see "Lock order" above). false after the first failure.
bool RDWriteLockThingsNeedingChanges(RenameRequest* request);
// Visit callbacks (key, value, request). The write-lock visit locks the
// marked items of request->lockingRank.
bool RDWorkWriteLockThingsNeedingChanges(ThingRecord* key, uintptr_t* value, void* request);
bool RDWorkCleanupForOneFSO(ThingRecord* key, uintptr_t* value, void* request);
void RDWorkCleanup(RenameRequest* request);

// ---- Choosing main parents (RDFindMainParents.cpp) ------------------------------
status_t RDFindDescendantChildren(RenameRequest* request);
bool RDWorkAddChildItems(ThingRecord* key, uintptr_t* value, void* request);
status_t RDFindMainParents(RenameRequest* request);
bool RDWorkAddOrphanToPendingList(ThingRecord* key, uintptr_t* value, void* request);
bool RDIsValidMainParent(RenameRequest* request, RDWorkItem* item, FSO* candidate);

// ---- Preparing the changes (RDPrepareChanges.cpp) ----------------------------------
status_t RDPrepareMovedItemsAndReferences(RenameRequest* request);
bool RDWorkAddThingsChangingParentsToPendingList(ThingRecord* key, uintptr_t* value, void* request);

// ---- Names in the name index (RDNameIndex.cpp) --------------------------------------
// With every changing object write-locked and before anything changes: enters
// the new name of the renamed object and of every merger, and the placeholders'
// names and dates, in the standard indices, so that applying only has to take
// old names out (which needs no memory). B_NO_MEMORY (or the index's status)
// after taking out again whatever this call entered.
status_t RDEnterNewNamesInNameIndex(RenameRequest* request);
// The name an item's object will have in the name index after the change,
// or nullptr when its name stays as it is. merger: the mergee, or nullptr.
const char* RDNewIndexedName(const RenameRequest* request, const RDWorkItem* item, const FSO* mergee);

// ---- Applying (RDApplyChanges.cpp) -----------------------------------------------------
bool RDWorkChangeMainParent(ThingRecord* key, uintptr_t* value, void* request);
