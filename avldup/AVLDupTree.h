// The AVLDup tree: a height-balanced binary search tree with typed keys
// ("things") whose entries may share a key; entries with equal keys are
// ordered by their value word. Every ordered collection of the file system
// (directory entries, attributes, index keys, file blocks, rename work items)
// is one of these. It also holds the text forms of typed values.
//
// Thread safety: none for a plain tree. Each tree belongs to one object or
// one running operation, whose lock guards it (walks under a read lock,
// changes under the write lock). A sharded tree (AVLDupAllocShardedTree,
// below) also takes additions and deletions from many threads at once, and
// walks and lookups while they run; see there.
//
// Memory: the tree takes every byte through the allocation callbacks given at
// creation and never touches the heap; it prints nothing.
//
// Invariants:
//   1. Order: entries are ordered by key under `compare`, then by value
//      compared as unsigned uintptr_t.
//   2. No two entries have the same key and the same value.
//   3. Balance: at every node the subtree heights differ by at most 1, and
//      `height` is one more than the larger of them (a leaf has height 1).
//   4. `count` equals the number of nodes.
//   5. A tree owns its nodes and its copies of key texts (texts of 8 bytes or
//      more); it never owns, reads or frees the value words.
//
// Entry order of 'FLOT' and 'DBLE' trees: CompareFloat and CompareDouble let a
// NaN equal every value (what query matching wants), which is no order; a tree
// with NaN keys could lose entries when it rebalances. Trees of these types
// therefore sort every NaN after all numbers and equal to each other; between
// numbers their order is that of CompareFloat/CompareDouble (0 equals -0).
//
// ThingRecord layout (8 bytes, type code kept by the holder, never stored):
//   numbers  | the value in its own width at byte 0, machine byte order
//   texts    | byte 7 is the out-of-line marker:
//            |   0: the text lies in bytes 0..6 followed by its NUL (<= 7 bytes)
//            |   1: bytes 0..6 hold a pointer (little-endian, 56 bits) to a
//            |      NUL-terminated text held elsewhere; a null pointer is "no text"
//   Copies place a text by its length alone: up to 7 bytes inline, else in a
//   block of exactly length + 1 bytes from the allocation callback, owned by
//   whoever holds the record (released with AVLDupFreeThingArray). "No text"
//   copies as the empty text.
#pragma once

#include <cstddef>
#include <cstdint>

// Type codes, four characters packed most significant first.
constexpr uint32_t MakeTypeCode(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
         (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}
constexpr uint32_t B_BOOL_TYPE = MakeTypeCode('B', 'O', 'O', 'L');
constexpr uint32_t B_INT8_TYPE = MakeTypeCode('B', 'Y', 'T', 'E');
constexpr uint32_t B_CHAR_TYPE = MakeTypeCode('C', 'H', 'A', 'R');
constexpr uint32_t B_UINT8_TYPE = MakeTypeCode('U', 'B', 'Y', 'T');
constexpr uint32_t B_INT16_TYPE = MakeTypeCode('S', 'H', 'R', 'T');
constexpr uint32_t B_UINT16_TYPE = MakeTypeCode('U', 'S', 'H', 'T');
constexpr uint32_t B_INT32_TYPE = MakeTypeCode('L', 'O', 'N', 'G');
constexpr uint32_t B_SSIZE_T_TYPE = MakeTypeCode('S', 'S', 'Z', 'T');
constexpr uint32_t B_TIME_TYPE = MakeTypeCode('T', 'I', 'M', 'E');
constexpr uint32_t B_UINT32_TYPE = MakeTypeCode('U', 'L', 'N', 'G');
constexpr uint32_t B_SIZE_T_TYPE = MakeTypeCode('S', 'I', 'Z', 'T');
constexpr uint32_t B_FLOAT_TYPE = MakeTypeCode('F', 'L', 'O', 'T');
constexpr uint32_t B_INT64_TYPE = MakeTypeCode('L', 'L', 'N', 'G');
constexpr uint32_t B_OFF_T_TYPE = MakeTypeCode('O', 'F', 'F', 'T');
constexpr uint32_t B_UINT64_TYPE = MakeTypeCode('U', 'L', 'L', 'G');
constexpr uint32_t B_DOUBLE_TYPE = MakeTypeCode('D', 'B', 'L', 'E');
constexpr uint32_t B_STRING_TYPE = MakeTypeCode('C', 'S', 'T', 'R');
constexpr uint32_t B_MIME_STRING_TYPE = MakeTypeCode('M', 'I', 'M', 'S');
constexpr uint32_t B_RAW_TYPE = MakeTypeCode('R', 'A', 'W', 'T');

union ThingRecord {
  uint8_t bytes[8];
  int8_t int8Value;
  uint8_t uint8Value;
  int16_t int16Value;
  uint16_t uint16Value;
  int32_t int32Value;
  uint32_t uint32Value;
  int64_t int64Value;
  uint64_t uint64Value;
  float floatValue;
  double doubleValue;
  char inlineText[8];
};
static_assert(sizeof(ThingRecord) == 8, "a thing is eight bytes");

constexpr int THING_OUT_OF_LINE_MARKER_BYTE = 7;

// Text thing helpers. A caller may point a temporary key at a text it owns
// (directories look names up this way); the tree copies such keys when it
// stores them.
void AVLDupSetOutOfLineText(ThingRecord* thing, const char* text);
bool AVLDupIsOutOfLine(const ThingRecord* thing);
// The text of a text thing: the record's own bytes, the pointed-to text, or
// nullptr for "no text" (marker 1, null pointer).
const char* AVLDupThingText(const ThingRecord* thing);

typedef int (*AVLDupCompareFunction)(const ThingRecord* a, const ThingRecord* b);
typedef void* (*AVLDupAllocateFunction)(void* callbackData, size_t size);
typedef void (*AVLDupReleaseFunction)(void* callbackData, void* memory);
// Answers true to go on, false to stop. May overwrite *value; must not add or
// remove entries of the tree being walked.
typedef bool (*AVLDupVisitFunction)(ThingRecord* key, uintptr_t* value, void* userData);

// A node takes 24 bytes: its links are 32 bits wide. Nodes therefore lie
// below 2 GiB and 8-byte aligned (the allocation callback must place them
// there; a node it places elsewhere is given back and the addition fails),
// which leaves the low 3 bits and the top bit of each link free: they hold
// the node's height, 4 bits in each link.
struct AVLDupNode {
  ThingRecord key;     // first, so a node pointer is a key pointer; text copies owned
  uintptr_t value;     // the caller's word, never dereferenced or freed
  uint32_t leftLink;   // smaller entries, and height bits 0..3
  uint32_t rightLink;  // larger entries, and height bits 4..7
};
static_assert(sizeof(AVLDupNode) == 24, "a node is 24 bytes");

constexpr uint32_t AVLDUP_LINK_ADDRESS_MASK = 0x7FFFFFF8;
inline bool AVLDupFitsLink(const void* node) {
  uintptr_t address = reinterpret_cast<uintptr_t>(node);
  return (address & ~uintptr_t{AVLDUP_LINK_ADDRESS_MASK}) == 0;
}
inline AVLDupNode* AVLDupNodeOfLink(uint32_t link) {
  return reinterpret_cast<AVLDupNode*>(static_cast<uintptr_t>(link & AVLDUP_LINK_ADDRESS_MASK));
}
// Puts node into a link word, keeping the word's height bits.
inline void AVLDupSetLink(uint32_t* link, const AVLDupNode* node) {
  *link = (*link & ~AVLDUP_LINK_ADDRESS_MASK) | static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node));
}
inline AVLDupNode* AVLDupLeftOf(const AVLDupNode* node) { return AVLDupNodeOfLink(node->leftLink); }
inline AVLDupNode* AVLDupRightOf(const AVLDupNode* node) { return AVLDupNodeOfLink(node->rightLink); }
// A leaf has height 1, a missing subtree counts 0.
inline uint32_t AVLDupStoredHeight(const AVLDupNode* node) {
  auto nibble = [](uint32_t link) { return (link & 7) | ((link >> 31) << 3); };
  return nibble(node->leftLink) | (nibble(node->rightLink) << 4);
}
inline void AVLDupStoreHeight(AVLDupNode* node, uint32_t height) {
  auto bits = [](uint32_t nibble) { return (nibble & 7) | ((nibble >> 3) << 31); };
  node->leftLink = (node->leftLink & AVLDUP_LINK_ADDRESS_MASK) | bits(height & 15);
  node->rightLink = (node->rightLink & AVLDUP_LINK_ADDRESS_MASK) | bits((height >> 4) & 15);
}

struct AVLDupShards;  // AVLDupShards.cpp

struct AVLDupTree {
  uint32_t typeCode;
  uint32_t rootLink;  // a link word without height bits
  AVLDupCompareFunction compare;
  int32_t count;
  AVLDupAllocateFunction allocate;
  AVLDupReleaseFunction release;
  void* callbackData;
  AVLDupShards* shards;  // a sharded tree's shards (rootLink and count unused), or nullptr
};

inline AVLDupNode* AVLDupRootOf(const AVLDupTree* tree) { return AVLDupNodeOfLink(tree->rootLink); }

// ---- Comparisons: -1, 0, +1 ---------------------------------------------------
int CompareInt8(const ThingRecord* a, const ThingRecord* b);
int CompareInt16(const ThingRecord* a, const ThingRecord* b);
int CompareInt32(const ThingRecord* a, const ThingRecord* b);
int CompareInt64(const ThingRecord* a, const ThingRecord* b);
int CompareUint8(const ThingRecord* a, const ThingRecord* b);
int CompareUint16(const ThingRecord* a, const ThingRecord* b);
int CompareUint32(const ThingRecord* a, const ThingRecord* b);
int CompareUint64(const ThingRecord* a, const ThingRecord* b);
int CompareFloat(const ThingRecord* a, const ThingRecord* b);
int CompareDouble(const ThingRecord* a, const ThingRecord* b);
int CompareString(const ThingRecord* a, const ThingRecord* b);

// ---- Types -----------------------------------------------------------------------
int AVLDupGetThingTypeSize(uint32_t typeCode);  // 1, 2, 4, 8; 0 for texts; -1 unknown
AVLDupCompareFunction AVLDupGetComparisonFunctionForType(uint32_t typeCode);

// ---- Key copies ------------------------------------------------------------------
// Copy: true on success and when there is nothing to do (no array, count <= 0).
// Numbers are copied as they are. False when a text needs a block that the
// allocation callback (or its absence) does not give; the blocks this call made
// are then released, latest first, and the destination is cleared.
// Free: releases the blocks of out-of-line texts (only with a release callback)
// and clears every record.
bool AVLDupCopyThingArray(ThingRecord* destination, const ThingRecord* source, uint32_t typeCode,
                          int count, AVLDupAllocateFunction allocate, AVLDupReleaseFunction release,
                          void* callbackData);
void AVLDupFreeThingArray(ThingRecord* array, uint32_t typeCode, int count,
                          AVLDupReleaseFunction release, void* callbackData);

// ---- Trees -------------------------------------------------------------------------
// Every key argument is read during the call only. AVLDupAllocTree answers none
// for an unknown type code, a missing callback or short memory. A text key with
// no text is added as the empty text.
AVLDupTree* AVLDupAllocTree(uint32_t typeCode, AVLDupAllocateFunction allocate,
                            AVLDupReleaseFunction release, void* callbackData);
// A sharded tree: the same entries in the same order to every function
// below, kept in AVLDUP_SHARD_COUNT plain trees, each entry in the shard its
// value selects, each shard behind a spin lock of its own. Additions,
// deletions and AVLDupKeyAndValueExists lock the one shard of their value,
// so changes of different values mostly run side by side; a walk locks
// every shard for its whole length (in shard order) and merges them in entry
// order; a count locks each shard in turn. Walks, lookups and counts share
// the shards they read with each other; a change has its shard alone. The
// visitor of a walk runs with the shards shared and must not change the same
// tree. A waiter for a
// shard spins a little, then calls yieldCpu between tries. Lookups of next
// and previous keys and AVLDupFind merge as walks do;
// AVLDupChangeValueInPlace is refused (false): a new value may belong in
// another shard. The tree's other rules (the callbacks, the nodes' place,
// the order) are those of a plain tree.
// Values within 2^stretchBits bytes of each other (3 to 30) share a shard:
// a large stretch keeps the objects one thread made in a row together (its
// changes then meet few others'), a small one spreads even neighbours.
// None for a missing yieldCpu or a stretch out of range.
constexpr int AVLDUP_SHARD_COUNT = 16;
AVLDupTree* AVLDupAllocShardedTree(uint32_t typeCode, AVLDupAllocateFunction allocate,
                                   AVLDupReleaseFunction release, void* callbackData, void (*yieldCpu)(),
                                   int stretchBits);
bool AVLDupIsSharded(const AVLDupTree* tree);
// Shares every shard of a sharded tree until AVLDupReleaseShards: no entry is
// added or deleted meanwhile (changes wait), while walks, lookups and counts,
// the holder's and other threads', go on. For a reader whose work spans
// several calls (a listing that keeps pointers to entries between them).
// Nothing for a plain tree. The holder must not change the tree.
void AVLDupHoldShards(AVLDupTree* tree);
void AVLDupReleaseShards(AVLDupTree* tree);
void AVLDupFreeTree(AVLDupTree* tree);
int32_t AVLDupGetTreeCount(const AVLDupTree* tree);
// 0 added; 1 already there; -1 out of memory; -2 tree or key missing.
int AVLDupAdd(AVLDupTree* tree, const ThingRecord* key, uintptr_t value);
bool AVLDupDelete(AVLDupTree* tree, const ThingRecord* key, uintptr_t value);
// Value modes for a bound whose key equals an entry's key: -1 below all values
// of that key, +1 above all, 0 compare with boundValue.
bool AVLDupIterate(AVLDupTree* tree, bool forward, const ThingRecord* startKey, int startValueMode,
                   uintptr_t startValue, bool includeStart, const ThingRecord* endKey,
                   int endValueMode, uintptr_t endValue, bool includeEnd,
                   AVLDupVisitFunction visit, void* userData);
// The value of the first entry of key (the smallest value), 0 when there is
// none (so a stored 0 cannot be told from a missing entry).
uintptr_t AVLDupFind(AVLDupTree* tree, const ThingRecord* key);
bool AVLDupKeyAndValueExists(AVLDupTree* tree, const ThingRecord* key, uintptr_t value);
// Step to the smallest value of the next larger key (Next) or the largest value
// of the next smaller key (Previous); *key is set to the entry's key, which
// stays valid while the entry exists. 0 and *key unchanged when there is none.
uintptr_t AVLDupFindNext(AVLDupTree* tree, const ThingRecord** key);
uintptr_t AVLDupFindPrevious(AVLDupTree* tree, const ThingRecord** key);
// The entry keeps its place even when the new value would sort elsewhere among
// entries of the same key; meant for keys with a single entry.
bool AVLDupChangeValueInPlace(AVLDupTree* tree, const ThingRecord* key, uintptr_t oldValue,
                              uintptr_t newValue);

// ---- Text forms ------------------------------------------------------------------
// Numbers are read and written in the "C" locale whatever the process locale,
// base 10, saturating at the width of the conversion (32 bits for 'LONG',
// 'SSZT', 'TIME', 'ULNG', 'SIZT'; then at the type's own width). A text thing
// is a copy (see key copies); false without the memory it needs. The record is
// cleared first, and stays cleared on failure (unknown type, missing text).
// Thing to text: false, buffer untouched, for a buffer below the type's
// minimum (callers use 256 bytes); long texts are cut to fill the buffer and
// end in "...".
bool AVLDupConvertStringToThing(const char* text, ThingRecord* thing, uint32_t typeCode,
                                AVLDupAllocateFunction allocate, AVLDupReleaseFunction release,
                                void* callbackData);
bool AVLDupConvertThingToString(const ThingRecord* thing, uint32_t typeCode, char* buffer,
                                size_t bufferSize);
