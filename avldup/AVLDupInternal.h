// Private helpers of the AVLDup module, shared between its source files.
// Nothing outside avldup/ includes this header.
//
// Thread safety: every helper is reentrant; none keeps state of its own apart
// from the process-wide "C" locale handle, which is created once and never
// changed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "avldup/AVLDupTree.h"

// True for 'CSTR' and 'MIMS', the two types whose things are texts.
inline bool AVLDupIsTextType(uint32_t typeCode) {
  return typeCode == B_STRING_TYPE || typeCode == B_MIME_STRING_TYPE;
}

// Out-of-line texts keep their pointer in bytes 0..6, least significant byte
// first, so that byte 7 stays free for the marker. 56 bits cover every user
// address of the 64-bit hosts we run on (at most 57 significant bits with
// five-level paging, of which the top one is always zero in user space).
// Inline here because every text comparison reads it.
constexpr uint8_t THING_MARKER_INLINE = 0;
constexpr uint8_t THING_MARKER_OUT_OF_LINE = 1;
constexpr int THING_POINTER_BYTES = 7;

inline const char* AVLDupOutOfLinePointer(const ThingRecord* thing) {
  uint64_t bits;
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(&bits, thing->bytes, sizeof(bits));
    bits &= (uint64_t(1) << (8 * THING_POINTER_BYTES)) - 1;
  } else {
    bits = 0;
    for (int i = THING_POINTER_BYTES - 1; i >= 0; i--) bits = (bits << 8) | thing->bytes[i];
  }
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(bits));
}

// AVLDupThingText for a record known to be there.
inline const char* AVLDupTextOf(const ThingRecord* thing) {
  if (thing->bytes[THING_OUT_OF_LINE_MARKER_BYTE] == THING_MARKER_OUT_OF_LINE) {
    return AVLDupOutOfLinePointer(thing);
  }
  return thing->inlineText;  // the marker byte 0 ends a text of seven bytes
}

// Decimal readers with the rules of strtol and its relatives in the "C"
// locale, whatever locale the process has chosen: leading white space and a
// sign accepted, base 10, reading stops at the first character that is not a
// digit, no number reads as 0, out-of-range values saturate.
int64_t ReadSignedDecimal64(const char* text);     // strtoll
uint64_t ReadUnsignedDecimal64(const char* text);  // strtoull
// The 32-bit long of the platform the file system was written for: a value
// outside the 32-bit range saturates there rather than being cut to 32 bits.
int32_t ReadSignedDecimal32(const char* text);     // strtol with a 32-bit long
uint32_t ReadUnsignedDecimal32(const char* text);  // strtoul with a 32-bit long
double ReadDouble(const char* text);               // strtod, '.' as decimal point

// "%g" of value with '.' as decimal point, whatever the process locale.
void WriteDoubleG(double value, char* buffer, size_t bufferSize);

// 'TIME' text forms: seconds since 1 January 1970 UTC.
int32_t ConvertStringToTimeType(const char* text);
// False for a buffer of fewer than 80 bytes (buffer untouched).
bool ConvertTimeTypeToString(int32_t seconds, char* buffer, size_t bufferSize);
constexpr size_t TIME_TEXT_MINIMUM_BUFFER_SIZE = 80;

// The entry order of trees of 'FLOT' and 'DBLE' keys: as CompareFloat and
// CompareDouble, except that NaN sorts after every number and equals NaN.
int AVLDupCompareFloatInTree(const ThingRecord* a, const ThingRecord* b);
int AVLDupCompareDoubleInTree(const ThingRecord* a, const ThingRecord* b);

inline uint32_t AVLDupHeightOf(const AVLDupNode* node) { return node == nullptr ? 0 : AVLDupStoredHeight(node); }

// Entry order: by key under the tree's comparison, then by value (unsigned).
inline int AVLDupCompareEntry(const AVLDupTree* tree, const ThingRecord* key, uintptr_t value,
                              const AVLDupNode* node) {
  int order = tree->compare(key, &node->key);
  if (order != 0) return order;
  return value < node->value ? -1 : (value > node->value ? 1 : 0);
}

// The sharded side of the public functions (AVLDupShards.cpp), for a tree
// with shards; the public functions check their arguments first.
void AVLDupShardedFree(AVLDupTree* tree);  // the shards only; the tree record stays
int32_t AVLDupShardedCount(const AVLDupTree* tree);
int AVLDupShardedAdd(AVLDupTree* tree, const ThingRecord* key, uintptr_t value);
bool AVLDupShardedDelete(AVLDupTree* tree, const ThingRecord* key, uintptr_t value);
bool AVLDupShardedKeyAndValueExists(AVLDupTree* tree, const ThingRecord* key, uintptr_t value);
bool AVLDupShardedIterate(AVLDupTree* tree, bool forward, const ThingRecord* startKey, int startValueMode,
                          uintptr_t startValue, bool includeStart, const ThingRecord* endKey, int endValueMode,
                          uintptr_t endValue, bool includeEnd, AVLDupVisitFunction visit, void* userData);
uintptr_t AVLDupShardedFind(AVLDupTree* tree, const ThingRecord* key);
uintptr_t AVLDupShardedFindNextOrPrevious(AVLDupTree* tree, const ThingRecord** key, bool forward);
