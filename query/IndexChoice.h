// Choosing the index a query walks and the stretch of its keys: every
// comparison with an index gets a score from 1 to 1024 for how selective it
// is, AND and OR nodes combine the scores and, where both sides use the same
// index, their key ranges; the best index and range of the whole tree win.
// When no index can serve the query the "name" index is walked end to end,
// since every object of the namespace is in it.
//
// Scores (0: no index can be used; 1024 is the best):
//   relation         | score
//   != (7)           | 16
//   == (0)           | 1024 for a numeric index or a text without pattern
//                    | characters; 62 x k + 32 for a text whose first pattern
//                    | character is at byte k
//   > < <> >= <=     | 512 when the name index is empty, else
//                    | (total - n) x 992 / total + 32, n the index's entries
//   >< (4), no index | 0
// then clamped to 1..1024. AND takes the better side (the right one on a tie;
// on one index: the intersection of the ranges, an empty one scoring 1024),
// OR of one index the union with the worse score, OR of two indices 0.
//
// Thread safety: the caller holds the indices directory (read-locked) and
// the tree's comparisons still hold their indices (query/ParseTree.h); the
// scoring reads only the sizes of the indices' key trees, each under its
// index's read lock (lock order: indices directory, then one index), and the
// query's own values, and never walks an index.
//
// Invariants:
//   1. A result without an index has the whole range, holding no key block.
//   2. A result's range holds every key that a matching object can have in
//      that index (a value that cannot be converted gives the whole range).
//   3. Every key block made while scoring is either in the result or freed.
#pragma once

#include <cstdint>

#include "kernel/KernelTypes.h"
#include "query/KeyRange.h"
#include "query/ParseTree.h"

struct DiskVolume;
struct FSO;

constexpr int32_t BEST_INDEX_SCORE = 1024;

// The index for tree and the key range to walk in it. 0: *index is loaded
// for the caller (give it back with kernel::put_vnode) and *range is filled;
// the caller owns the range's keys (FreeKeyRangeKeys with the index's
// indexType). Otherwise a status (that of GetIndexFSO for "name", or of
// get_vnode for the chosen index, reported); *index is nullptr and *range
// the whole range, holding nothing. tree may be nullptr (the whole name index).
status_t FindOptimalIndexAndRange(DiskVolume* volume, FSO* indicesDirectory, ParseTreeNode* tree,
                                  FSO** index, DirKeyRange* range);

// Scores subtree. total: entries of the name index. Outputs: *score 0..1024;
// *index the index to walk (not loaded again: the tree holds it) or nullptr
// when none can serve the subtree; *range its key range, whose keys the
// caller owns (whole, holding nothing, without an index).
void RecursiveScoreParseTree(DiskVolume* volume, int32_t total, ParseTreeNode* subtree,
                             int32_t* score, FSO** index, DirKeyRange* range);

// True when some comparison of tree names attributeName; false for nullptr.
bool DoesParseTreeUseAttribute(const ParseTreeNode* tree, const char* attributeName);
