// Internal to listing/: the context of one GenericReadDir call, the record
// maker that AVLDupIterate calls for every visited entry, the dot entries and
// the guards every engine operation starts with.
//
// Listing kinds (which tree a call walks and how it names an entry):
//   kind | tree                           | name                           | d_ino
//   0    | directory `entries`            | the key (child's TrueName)     | the child
//   1    | index `keyTree`                | key text, " #%08X" if <= 245   | the object + 1 (its view)
//   2    | object `attributes`            | the attribute name             | 0 (d_dev 0 too)
//   3    | indices directory `entries`    | the index's name; non-indices  | the index
//        |                                | are skipped                    |
//   4    | query index `keyTree` in range | the matching object's TrueName | the object (d_pino: its
//        |                                |                                | main parent or 0)
//
// Thread safety: a context lives on the stack of one call, which holds the
// cookie's semaphore and the listed object's read lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/KernelTypes.h"
#include "listing/DirectoryListing.h"

enum ListingKind : int32_t {
  LISTING_DIRECTORY_ENTRIES = 0,
  LISTING_INDEX_KEYS = 1,
  LISTING_ATTRIBUTE_NAMES = 2,
  LISTING_INDICES_DIRECTORY = 3,
  LISTING_QUERY_RESULTS = 4,
};

// Query candidates are gathered this far ahead of the one being examined,
// and each one's record is fetched from memory as it is gathered: they lie
// wherever the pool put them, and examining them one by one would wait for
// every one in turn.
constexpr int32_t QUERY_CANDIDATE_WINDOW = 16;

// A query candidate gathered but not examined yet: a tree entry of the
// listed index, which stays read-locked for the whole call.
struct QueryCandidate {
  ThingRecord* key;
  uintptr_t value;
};

struct ListingContext {
  DiskVolume* volume;
  FSO* listed;                     // the cookie's node, read-locked
  int32_t listingKind;             // ListingKind
  status_t result;                 // 0 until a record maker stops with a status
  DirCookie* cookie;               // for the query hooks and state (kind 4)
  uint32_t keyType;                // of the keys handed to AddDirEnt
  bool valueIsVnodeID;             // dot entries: the value is the d_ino itself, checked already
  // The last tree entry done with: made into a record, or skipped for good
  // (no index, dead record, no match). The next call continues after it, so
  // no entry is examined twice. Entries that found no room are not done.
  const ThingRecord* lastKeyDone;  // valid during the call
  uintptr_t lastValueDone;
  int32_t entriesAllowed;          // records still wanted
  int32_t entriesMade;             // records written
  uint8_t* next;                   // where the next record goes
  size_t bytesLeft;                // room from `next` to the buffer's end
  // Kind 4: candidates gathered in tree order and not examined yet, a ring
  // of candidateCount entries from candidates[firstCandidate] on.
  QueryCandidate candidates[QUERY_CANDIDATE_WINDOW];
  int32_t firstCandidate;
  int32_t candidateCount;
};

// The AVLDupIterate visitor that makes one record (userData: ListingContext).
// Answers true to go on; false when the count or the buffer is used up or the
// listing stops with a status (then in context->result).
bool AddDirEnt(ThingRecord* key, uintptr_t* value, void* context);
// The AVLDupIterate visitor of kind 4: gathers a candidate and, once
// QUERY_CANDIDATE_WINDOW wait, examines the oldest as AddDirEnt would have.
// Answers as AddDirEnt. When the listing stops, the candidates still waiting
// are forgotten: they are not done, so the next call meets them again.
bool GatherQueryCandidate(ThingRecord* key, uintptr_t* value, void* context);
// Examines the candidates still waiting, in tree order (at the tree's end).
// false when the listing stopped.
bool ExamineQueryCandidates(ListingContext* context);

// The VNodeID shown for dot entry number `position` of `listed` (0 ".",
// 1 "..", 2 and on the extra parents), or 0 when the dot entries have ended.
vnode_id DotEntryVnodeID(DiskVolume* volume, FSO* listed, int32_t position);
// The last dot entry position: "." + ".." + 252 extra-parent names of 3 to
// 254 periods (the name of position p is p + 1 periods).
constexpr int32_t LAST_DOT_ENTRY_POSITION = 253;
// 255 periods: a dot entry's name is its last position + 1 characters.
extern const char g_MaxDotName[];

// The guards of the cookie-taking operations, in their fixed order: volume,
// node (view code 0 and a valid stamp), cookie made for that node. Prints
// "KOMU:<operation>: ..." lines; 0 or the answer to give (-1, B_BAD_VALUE).
status_t CheckDirCookieArguments(const char* operation, DiskVolume* volume, void* node, DirCookie* cookie);
// The opening of reading, rewinding and closing: the guards, the cookie's
// semaphore (no time limit) and the closed test (B_FILE_ERROR). 0 with the
// semaphore held; otherwise the answer, with nothing held.
status_t BeginDirCookieCall(const char* operation, DiskVolume* volume, void* node, DirCookie* cookie);
// Lets go of a cookie's lastKey copy, if it owns one.
void ReleaseLastKey(DiskVolume* volume, DirCookie* cookie);
