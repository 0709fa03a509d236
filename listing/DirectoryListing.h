// The listing engine: one open listing (a directory cookie) of a directory or
// index, of an object's attribute names, of the indices directory, or of the
// results of a query, read in pieces of dirent records (kernel/Dirent.h).
//
// How a listing continues. Between two calls the cookie holds nothing of the
// tree it lists: only the key and value word of the last tree entry it was
// done with (returned, or skipped for good: a non-index in the indices
// directory, a dead record, a query candidate that did not match). Every call
// starts again from the tree's root, strictly after that (key, value) pair,
// so the tree may change freely between calls, and no entry is examined twice:
//   - every entry that exists during the whole listing is returned once;
//   - an entry added beyond the last one returned appears, one added before it
//     does not; an entry removed before it is returned does not appear;
//   - a renamed entry is a removal and an addition.
// Within one call the listed object is read-locked, so the tree holds still.
// The dot entries of a directory listing are counted by position instead: a
// change of the object's extra parents while they are being read can shift them.
//
// Cookie states:
//   position >= 0   the next record is dot entry number `position` (variation 0)
//   position == -1  the next record is the first tree entry in the key range
//   position == -2  the next record is the first tree entry after
//                   (lastKey, lastValue), in the listing's direction
// Opening gives position 0 (variation 0) or -1 (the others); the tree's end is
// no state of its own: a call past it answers 0 with no records. Rewinding goes
// back to the opening state. Closing (isOpen 0) makes reads, rewinds and a
// second close answer B_FILE_ERROR; freeing destroys the cookie.
//
// Thread safety and lock order: cookie semaphore, listed object (read lock),
// entry object (read lock with a half-second limit; query listings only).
// Reading, rewinding and closing take the cookie's semaphore (count 1, no
// time limit), so calls with one cookie run one at a time; opening holds the
// object's read lock only for its permission test; freeing takes neither,
// because the kernel frees a cookie only once nothing else uses it. Nothing
// is held between calls.
//
// Invariants:
//   1. A cookie's `node` stays the object it was opened on; every call must
//      pass that object (B_BAD_VALUE otherwise).
//   2. lastKey of a text key type points at lastName, unless lastKeyOwned:
//      then it is a pool copy of a text too long for lastName, owned by the
//      cookie. lastKey of any other key type is a plain copy of a number.
//   3. Every value word of a listed tree that names an object (directory
//      entries, index entries, the indices directory, query candidates)
//      passes the FSO stamp test before anything reads or reports it; one that
//      fails is reported and skipped.
//   4. Every failure path gives back, in reverse order, what it took: the
//      semaphore, the lock, pool memory, vnode references.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avldup/AVLDupTree.h"
#include "kernel/Dirent.h"
#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;
struct QueryState;  // the query module's record; the engine never looks inside

// ---- Variations --------------------------------------------------------------------
// What a cookie lists; the number is the kernel-visible "directory variation".
enum DirVariation : int32_t {
  DIR_VARIATION_DIRECTORY = 0,   // a directory's entries, or an index's keys; dot entries first
  DIR_VARIATION_ATTRIBUTES = 1,  // the attribute names of any object
  DIR_VARIATION_INDICES = 2,     // the indices in the indices directory
  DIR_VARIATION_QUERY = 3,       // the objects of one index's key range matching a query
};

constexpr int32_t DIR_POSITION_TREE_START = -1;
constexpr int32_t DIR_POSITION_AFTER_LAST = -2;

// lastName holds the last key returned as text (names are at most 255 bytes).
constexpr size_t DIR_LAST_NAME_SIZE = 256;
// "DirCookie " and at most 21 bytes of the listed object's TrueName.
constexpr int DIR_COOKIE_SEMAPHORE_NAME_LENGTH = 31;
// What lastName says after a rewind (only diagnostics read it then).
extern const char g_RewoundLastName[];  // "Rewound..."

// ---- Key range ---------------------------------------------------------------------------
// The part of a tree a listing covers, and its direction. Keys are of the
// cookie's keyType; text keys may be out of line (avldup/AVLDupTree.h).
// A bound that is absent (noLowKey / noHighKey) leaves that end open.
struct DirKeyRange {
  uint8_t ascending;      // walk from low to high
  ThingRecord lowKey;     // lower bound, unless noLowKey
  uint8_t lowInclusive;   // entries whose key equals lowKey are in the range
  uint8_t noLowKey;       // no lower bound
  ThingRecord highKey;    // upper bound, unless noHighKey
  uint8_t highInclusive;  // entries whose key equals highKey are in the range
  uint8_t noHighKey;      // no upper bound
};

// The whole tree, ascending: what every listing but a query uses.
DirKeyRange WholeTreeKeyRange();

// ---- The query hook ------------------------------------------------------------------------
// What a query listing (variation 3) needs of the query module. The query
// operations fill one static table of these and pass it to GenericOpenDir
// together with their QueryState; the engine stores both in the cookie and
// never looks inside the state. Both functions are required.
//
// candidateMatches(volume, state, candidate)
//   Called by GenericReadDir once for every index entry within the key range
//   for which the buffer still has room, in key order. At the call:
//     - the listed index is read-locked by this thread (and stays so);
//     - candidate passed the stamp test, is loaded (get_vnode) and is
//       read-locked by this thread; the engine unlocks and puts it afterwards;
//     - state is the QueryState given to GenericOpenDir.
//   Answers true when candidate matches the query (its record is then made,
//   named by candidate's TrueName, with its main parent as d_pino). It must
//   not lock the index or any other object for writing, must not call
//   get_vnode/put_vnode on candidate, and must not change either tree. It may
//   use state's scratch buffers: calls with one cookie never overlap.
//
// disposeState(volume, state)
//   Called exactly once, by GenericFreeDirCookie, after the cookie's key range
//   texts have been released and the index's vnode has been put: releases
//   everything state owns (its tokenized query, its parse tree) and the state
//   record itself, to the volume's pool. A live query must also have been
//   taken out of the volume's live query list by then, or be taken out here
//   (under the list's write lock; no object lock is held at the call).
//
// Ownership: when GenericOpenDir succeeds, the cookie owns the state, the key
// range's out-of-line text keys (which must therefore be copies in the
// volume's pool, as AVLDupConvertStringToThing or AVLDupCopyThingArray with
// the pool's callbacks make them) and the index's vnode reference the query
// operations took; GenericFreeDirCookie releases all three. When it fails,
// all three stay with the caller.
struct DirQueryHooks {
  bool (*candidateMatches)(DiskVolume* volume, QueryState* state, FSO* candidate);
  void (*disposeState)(DiskVolume* volume, QueryState* state);
};

// ---- The cookie ------------------------------------------------------------------------------
struct DirCookie {
  FSO* node;                       // the listed object; nullptr once freed
  sem_id semaphore;                // count 1, serialises calls with this cookie; -1 once deleted
  int32_t variation;               // DirVariation
  uint32_t keyType;                // type code of the listed tree's keys
  QueryState* queryState;          // variation 3: owned; otherwise nullptr
  const DirQueryHooks* queryHooks; // variation 3: the query module's table; otherwise nullptr
  uint8_t isOpen;                  // set at open, cleared by close
  uint8_t lastKeyOwned;            // lastKey is a pool copy (invariant 2)
  DirKeyRange keyRange;            // text keys owned when queryState is set
  int32_t position;                // see "Cookie states"
  ThingRecord lastKey;             // key of the last tree entry done with
  char lastName[DIR_LAST_NAME_SIZE];  // that key as text ("Rewound..." after a rewind)
  uintptr_t lastValue;             // its value word (an FSO or attribute record address)
};

// ---- Engine operations -----------------------------------------------------------------------
// Each answers 0 or a status and prints one line for every failure. `node` is
// the node the kernel passed: an object (view code 0); fake symbolic link
// views and records failing the stamp test answer -1, as does an invalid
// volume. The cookie-taking ones answer B_BAD_VALUE for a missing cookie or
// one opened on another object.

// Opens a listing of fso (its read permission is needed). keyRange: copied
// for a query; nullptr means the whole tree, ascending. queryState and hooks:
// variation 3 only (both required there), nullptr otherwise. For variations 2
// and 3 the caller hands the cookie one vnode reference to fso on success
// (KOMU_open_indexdir and the query operations take it with get_vnode), which
// GenericFreeDirCookie gives back. 0 and *cookie
// (owned by the caller until GenericFreeDirCookie); otherwise nothing is made:
// -1 (no cookie pointer, invalid volume or node, unknown variation, query
// without hooks), a lock or permission status, the semaphore's negative id,
// B_NOT_A_DIRECTORY (wrong kind for the variation) or B_NO_MEMORY.
status_t GenericOpenDir(DiskVolume* volume, void* node, DirCookie** cookie, int32_t variation,
                        QueryState* queryState, const DirQueryHooks* hooks, const DirKeyRange* keyRange);
// Marks the cookie closed; B_FILE_ERROR when it was closed already, or the
// semaphore's status.
status_t GenericCloseDir(DiskVolume* volume, void* node, DirCookie* cookie);
// Back to the opening state; B_FILE_ERROR for a closed cookie.
status_t GenericRewindDir(DiskVolume* volume, void* node, DirCookie* cookie);
// Holds the cookie's semaphore and fso's read lock for the whole call.
// Writes up to *count records into buffer (bufferSize bytes, at least
// DIRENT_FIXED_SIZE; *count above 0; -1 otherwise) and sets *count to the
// number written. Answers 0 (also when the listing is exhausted: *count 0);
// B_BAD_VALUE with *count 0 when the buffer cannot hold the next record;
// B_FILE_ERROR for a closed cookie; B_EDEADLK when a query candidate stayed
// locked for half a second (*count: the records made before it; the next
// call continues with that candidate); B_NO_MEMORY when the last key could
// not be kept (the cookie is left as it was before the call, *count is not
// written). Sets the listed object's access date whenever it got the lock.
status_t GenericReadDir(DiskVolume* volume, void* node, DirCookie* cookie, int32_t* count, void* buffer,
                        size_t bufferSize);
// Destroys the cookie and everything it owns: its semaphore, the vnode of the
// indices directory (variation 2), a query's key range texts, index vnode and
// state (through disposeState), an owned lastKey. A cookie still open is
// reported and freed all the same. 0 once the arguments are valid.
status_t GenericFreeDirCookie(DiskVolume* volume, void* node, DirCookie* cookie);
