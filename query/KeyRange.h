// The key range of a query: the stretch of an index's keys a query listing
// visits and its direction. The type is the listing engine's own
// (DirKeyRange, listing/DirectoryListing.h), so that the range the index
// choice makes (query/IndexChoice.h) goes to the query's cookie as it is.
//
// Ownership: bounds of a text type may be out-of-line things whose text
// blocks come from the volume's pool; whoever holds the range owns them and
// releases them with FreeKeyRangeKeys (any bound is safe to free: an empty or
// cleared bound holds no block).
//
// Invariants of the ranges made here:
//   1. noLowKey set: lowKey is all zero (no block); likewise noHighKey.
//   2. The whole range: ascending, noLowKey and noHighKey set, the rest zero.
#pragma once

#include <cstdint>

#include "avldup/AVLDupTree.h"
#include "listing/DirectoryListing.h"
#include "volume/DiskVolume.h"

inline void SetWholeKeyRange(DirKeyRange* range) { *range = WholeTreeKeyRange(); }

// Gives back the text blocks of both bounds (keyType: the index's type) and
// clears them; the flags stay as they are.
inline void FreeKeyRangeKeys(DiskVolume* volume, DirKeyRange* range, uint32_t keyType) {
  AVLDupFreeThingArray(&range->lowKey, keyType, 1, volume->poolFree, volume->poolHandle);
  AVLDupFreeThingArray(&range->highKey, keyType, 1, volume->poolFree, volume->poolHandle);
}
