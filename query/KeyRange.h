// The key range of an index walk: which stretch of an index's keys a query
// listing visits, and in which direction. The index choice makes one
// (query/IndexChoice.h); a query listing's cookie keeps it.
//
// Ownership: bounds of a text type may be out-of-line things whose text
// blocks come from the volume's pool; whoever holds the range owns them and
// releases them with FreeKeyRangeKeys (any bound is safe to free: an empty or
// cleared bound holds no block).
//
// Invariants:
//   1. noLowKey set: lowKey is all zero (no block); likewise noHighKey.
//   2. The whole range: ascending, noLowKey and noHighKey set, the rest zero.
#pragma once

#include <cstdint>
#include <cstring>

#include "avldup/AVLDupTree.h"
#include "volume/DiskVolume.h"

struct KeyRange {
  uint8_t ascending;      // walk from small to large keys (set) or large to small
  ThingRecord lowKey;     // smallest key of interest, a thing of the index's type
  uint8_t lowInclusive;   // the lower bound itself belongs to the range
  uint8_t noLowKey;       // there is no lower bound
  ThingRecord highKey;    // largest key of interest
  uint8_t highInclusive;  // the upper bound itself belongs to the range
  uint8_t noHighKey;      // there is no upper bound
};

inline void SetWholeKeyRange(KeyRange* range) {
  memset(range, 0, sizeof(*range));
  range->ascending = 1;
  range->noLowKey = 1;
  range->noHighKey = 1;
}

// Gives back the text blocks of both bounds (keyType: the index's type) and
// clears them; the flags stay as they are.
inline void FreeKeyRangeKeys(DiskVolume* volume, KeyRange* range, uint32_t keyType) {
  AVLDupFreeThingArray(&range->lowKey, keyType, 1, volume->poolFree, volume->poolHandle);
  AVLDupFreeThingArray(&range->highKey, keyType, 1, volume->poolFree, volume->poolHandle);
}
