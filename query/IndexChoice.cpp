// Scoring a parse tree, combining the key ranges of its comparisons, and the
// choice of the index a query walks.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "query/IndexChoice.h"
#include "query/MatchUTF8.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// Entries of an index's key tree, read under the index's read lock: index
// upkeep changes the tree under the index's write lock, which the indices
// directory's lock does not exclude. An index that cannot be locked (the
// lock reports why) counts as holding whenUnknown entries.
int64_t IndexEntryCount(FSO* index, int64_t whenUnknown) {
  if (ReadLock(index) != B_OK) return whenUnknown;
  int64_t entries = AVLDupGetTreeCount(index->index.keyTree);
  ReadUnlock(index);
  return entries;
}

constexpr int32_t NOT_EQUAL_SCORE = 16;         // walks a whole index, but only objects having the attribute
constexpr int32_t PATTERN_SCORE_PER_BYTE = 62;  // each literal byte before the first pattern character
constexpr int32_t PATTERN_SCORE_BASE = 32;
constexpr int32_t EMPTY_VOLUME_SCORE = 512;     // nothing to compare an index's size with
constexpr int64_t RANGE_SCORE_SPAN = 992;       // 1024 - RANGE_SCORE_BASE
constexpr int64_t RANGE_SCORE_BASE = 32;

// One subtree's result: its score, the index to walk and the range in it.
struct Scored {
  int32_t score;
  FSO* index;  // nullptr: no index serves the subtree; the range is whole then
  DirKeyRange range;
};

void ClearScored(Scored* result) {
  result->score = 0;
  result->index = nullptr;
  SetWholeKeyRange(&result->range);
}

void FreeBound(DiskVolume* volume, ThingRecord* bound, uint32_t keyType) {
  AVLDupFreeThingArray(bound, keyType, 1, volume->poolFree, volume->poolHandle);
}

void FreeScoredKeys(DiskVolume* volume, Scored* result) {
  if (result->index != nullptr) FreeKeyRangeKeys(volume, &result->range, result->index->index.indexType);
}

inline char* MutableText(ThingRecord* thing) { return const_cast<char*>(AVLDupThingText(thing)); }

// A pattern's keys all start with its literal prefix: the lower bound is the
// prefix, the upper bound the prefix with its last byte increased (bytes of
// 0xFF, which cannot grow, are dropped first).
void CutRangeAtPattern(DiskVolume* volume, DirKeyRange* range, uint32_t keyType) {
  char* low = MutableText(&range->lowKey);
  const char* first = low != nullptr ? IsUTF8Pattern(low) : nullptr;
  if (first == low && low != nullptr) {
    FreeBound(volume, &range->lowKey, keyType);
    range->noLowKey = 1;
    range->lowInclusive = 0;
  } else if (first != nullptr) {
    low[first - low] = '\0';
  }

  char* high = MutableText(&range->highKey);
  first = high != nullptr ? IsUTF8Pattern(high) : nullptr;
  if (first == nullptr) return;
  size_t length = static_cast<size_t>(first - high);
  high[length] = '\0';
  while (length > 0) {
    uint8_t* last = reinterpret_cast<uint8_t*>(high) + length - 1;
    if (*last != 0xFF) {
      (*last)++;
      return;
    }
    *last = '\0';
    length--;
  }
  FreeBound(volume, &range->highKey, keyType);
  range->noHighKey = 1;
  range->highInclusive = 0;
}

int32_t ComparisonScore(int32_t total, const ParseTreeNode* node, bool* known) {
  const auto& c = node->comparison;
  *known = true;
  switch (c.relation) {
    case QUERY_TOKEN_NOT_EQUAL:
      return NOT_EQUAL_SCORE;
    case QUERY_TOKEN_EQUAL: {
      if (c.elementSize != 0) return BEST_INDEX_SCORE;
      const char* value = c.valueText != nullptr ? c.valueText : "";
      const char* first = IsUTF8Pattern(value);
      if (first == nullptr) return BEST_INDEX_SCORE;
      int64_t score = PATTERN_SCORE_PER_BYTE * static_cast<int64_t>(first - value) + PATTERN_SCORE_BASE;
      return score > BEST_INDEX_SCORE ? BEST_INDEX_SCORE : static_cast<int32_t>(score);
    }
    case QUERY_TOKEN_GREATER:
    case QUERY_TOKEN_LESS:
    case QUERY_TOKEN_EXISTS:
    case QUERY_TOKEN_GREATER_OR_EQUAL:
    case QUERY_TOKEN_LESS_OR_EQUAL: {
      if (total <= 0) return EMPTY_VOLUME_SCORE;
      // 64-bit arithmetic: no overflow for any volume, and an index with more
      // entries than the name index (several keywords per object) comes out
      // negative, which the clamp turns into the worst score.
      int64_t entries = IndexEntryCount(c.index, total);
      int64_t score = (static_cast<int64_t>(total) - entries) * RANGE_SCORE_SPAN / total + RANGE_SCORE_BASE;
      if (score < 1) return 1;
      return score > BEST_INDEX_SCORE ? BEST_INDEX_SCORE : static_cast<int32_t>(score);
    }
    default:
      *known = false;
      return 0;
  }
}

void ScoreComparison(DiskVolume* volume, int32_t total, ParseTreeNode* node, Scored* out) {
  const auto& c = node->comparison;
  if (c.index == nullptr || c.relation == QUERY_TOKEN_NOT_EXISTS) return;
  bool known;
  int32_t score = ComparisonScore(total, node, &known);
  if (!known) {
    kernel::dprintf("KOMU:RecursiveScoreParseTree: Bug!  Unknown comparison type of %d.\n",
                    static_cast<int>(c.relation));
    return;
  }
  if (score < 1) score = 1;
  out->score = score;
  out->index = c.index;
  if (c.relation == QUERY_TOKEN_EXISTS || c.relation == QUERY_TOKEN_NOT_EQUAL) return;

  ThingRecord value;
  if (!AVLDupConvertStringToThing(c.valueText, &value, c.indexType, volume->poolAllocate, volume->poolFree,
                                  volume->poolHandle)) {
    // A range built on a made-up value would hide matching keys: the whole
    // index is walked instead, which the matcher narrows to the right answer.
    kernel::dprintf("KOMU:RecursiveScoreParseTree: Conversion of \"%s\" to type %s failed, using zero instead.  Was looking at attribute \"%s\".\n",
                    c.valueText != nullptr ? c.valueText : "", TypeCodeAsString(c.indexType), c.attributeName);
    return;
  }
  DirKeyRange* range = &out->range;
  switch (c.relation) {
    case QUERY_TOKEN_GREATER:
    case QUERY_TOKEN_GREATER_OR_EQUAL:
      range->lowKey = value;
      range->noLowKey = 0;
      range->lowInclusive = c.relation == QUERY_TOKEN_GREATER_OR_EQUAL;
      break;
    case QUERY_TOKEN_LESS:
    case QUERY_TOKEN_LESS_OR_EQUAL:
      range->ascending = 0;
      range->highKey = value;
      range->noHighKey = 0;
      range->highInclusive = c.relation == QUERY_TOKEN_LESS_OR_EQUAL;
      break;
    default:  // QUERY_TOKEN_EQUAL
      range->highKey = value;
      range->noHighKey = 0;
      range->highInclusive = 1;
      if (AVLDupCopyThingArray(&range->lowKey, &value, c.indexType, 1, volume->poolAllocate, volume->poolFree,
                               volume->poolHandle)) {
        range->noLowKey = 0;
        range->lowInclusive = 1;
      } else {
        // The smallest key ("" for texts) bounds nothing: no lower bound.
        kernel::dprintf("KOMU:RecursiveScoreParseTree: Copying thing of type %s failed, using zero instead.  Was looking at attribute \"%s\".\n",
                        TypeCodeAsString(c.indexType), c.attributeName);
      }
      if (c.elementSize == 0) CutRangeAtPattern(volume, range, c.indexType);
      break;
  }
}

// Moves bound from into bound to (to's old keys must have been freed).
inline void MoveBound(ThingRecord* to, ThingRecord* from) {
  *to = *from;
  memset(from, 0, sizeof(*from));
}

// The intersection (intersect) or the union of l and r, into r; l's keys
// are used up or freed.
void CombineRanges(DiskVolume* volume, uint32_t keyType, AVLDupCompareFunction compare, bool intersect,
                   DirKeyRange* l, DirKeyRange* r) {
  // Lower bounds: the intersection keeps the greater, the union the smaller.
  if (intersect) {
    if (!l->noLowKey) {
      int c = r->noLowKey ? 1 : compare(&l->lowKey, &r->lowKey);
      if (c > 0) {
        FreeBound(volume, &r->lowKey, keyType);
        MoveBound(&r->lowKey, &l->lowKey);
        r->lowInclusive = l->lowInclusive;
        r->noLowKey = 0;
      } else if (c == 0) {
        r->lowInclusive = r->lowInclusive && l->lowInclusive;
      }
    }
    if (!l->noHighKey) {
      int c = r->noHighKey ? -1 : compare(&l->highKey, &r->highKey);
      if (c < 0) {
        FreeBound(volume, &r->highKey, keyType);
        MoveBound(&r->highKey, &l->highKey);
        r->highInclusive = l->highInclusive;
        r->noHighKey = 0;
      } else if (c == 0) {
        r->highInclusive = r->highInclusive && l->highInclusive;
      }
    }
  } else {
    if (l->noLowKey || r->noLowKey) {
      FreeBound(volume, &r->lowKey, keyType);
      r->noLowKey = 1;
      r->lowInclusive = 0;
    } else {
      int c = compare(&l->lowKey, &r->lowKey);
      if (c < 0) {
        FreeBound(volume, &r->lowKey, keyType);
        MoveBound(&r->lowKey, &l->lowKey);
        r->lowInclusive = l->lowInclusive;
      } else if (c == 0) {
        r->lowInclusive = r->lowInclusive || l->lowInclusive;
      }
    }
    if (l->noHighKey || r->noHighKey) {
      FreeBound(volume, &r->highKey, keyType);
      r->noHighKey = 1;
      r->highInclusive = 0;
    } else {
      int c = compare(&l->highKey, &r->highKey);
      if (c > 0) {
        FreeBound(volume, &r->highKey, keyType);
        MoveBound(&r->highKey, &l->highKey);
        r->highInclusive = l->highInclusive;
      } else if (c == 0) {
        r->highInclusive = r->highInclusive || l->highInclusive;
      }
    }
  }
  FreeKeyRangeKeys(volume, l, keyType);
}

void Score(DiskVolume* volume, int32_t total, ParseTreeNode* node, Scored* out);

void ScoreLogic(DiskVolume* volume, int32_t total, ParseTreeNode* node, Scored* out) {
  bool isAnd = node->nodeKind == PARSE_NODE_AND;
  Scored left;
  ClearScored(&left);
  Score(volume, total, node->logic.left, &left);
  Score(volume, total, node->logic.right, out);

  if (left.index != nullptr && left.index == out->index) {
    uint32_t keyType = out->index->index.indexType;
    AVLDupCompareFunction compare = AVLDupGetComparisonFunctionForType(keyType);
    if (compare == nullptr) {
      kernel::dprintf("KOMU:RecursiveScoreParseTree: No comparison function found!  Using whole range instead of combining ranges.  For %s.\n",
                      FSOAsString(out->index));
      FreeKeyRangeKeys(volume, &left.range, keyType);
      FreeKeyRangeKeys(volume, &out->range, keyType);
      uint8_t ascending = out->range.ascending;
      SetWholeKeyRange(&out->range);
      out->range.ascending = ascending;
      return;
    }
    CombineRanges(volume, keyType, compare, isAnd, &left.range, &out->range);
    if (isAnd) {
      if (left.score > out->score) out->score = left.score;
      const DirKeyRange& r = out->range;
      if (!r.noLowKey && !r.noHighKey && compare(&r.highKey, &r.lowKey) < 0) out->score = BEST_INDEX_SCORE;
    } else if (left.score < out->score) {
      out->score = left.score;
    }
    return;
  }
  if (isAnd && left.score > out->score) {
    FreeScoredKeys(volume, out);
    *out = left;
    return;
  }
  FreeScoredKeys(volume, &left);
  if (!isAnd) {
    FreeScoredKeys(volume, out);
    ClearScored(out);
  }
}

void Score(DiskVolume* volume, int32_t total, ParseTreeNode* node, Scored* out) {
  ClearScored(out);
  if (node == nullptr) return;
  switch (node->nodeKind) {
    case PARSE_NODE_COMPARISON:
      ScoreComparison(volume, total, node, out);
      break;
    case PARSE_NODE_AND:
    case PARSE_NODE_OR:
      ScoreLogic(volume, total, node, out);
      break;
    default:
      kernel::dprintf("KOMU:RecursiveScoreParseTree: Bug!  Unknown logic operation type of %d.\n",
                      static_cast<int>(node->nodeKind));
      break;
  }
}

}  // namespace

void RecursiveScoreParseTree(DiskVolume* volume, int32_t total, ParseTreeNode* subtree, int32_t* score,
                             FSO** index, DirKeyRange* range) {
  Scored result;
  Score(volume, total, subtree, &result);
  *score = result.score;
  *index = result.index;
  *range = result.range;
}

status_t FindOptimalIndexAndRange(DiskVolume* volume, FSO* indicesDirectory, ParseTreeNode* tree, FSO** index,
                                  DirKeyRange* range) {
  *index = nullptr;
  SetWholeKeyRange(range);
  FSO* nameIndex = nullptr;
  status_t status = GetIndexFSO(volume, indicesDirectory, g_NamesOfStandardIndices[STANDARD_INDEX_NAME], &nameIndex);
  if (status != B_OK) return status;

  Scored best;
  Score(volume, static_cast<int32_t>(IndexEntryCount(nameIndex, 0)), tree, &best);
  if (best.index == nullptr) {
    *index = nameIndex;  // its load passes to the caller
    return B_OK;
  }
  void* node = nullptr;
  status = kernel::get_vnode(volume->nsid, VnodeIDOf(best.index), &node);
  kernel::put_vnode(volume->nsid, VnodeIDOf(nameIndex));
  if (status != B_OK) {
    kernel::dprintf("KOMU:FindOptimalIndexAndRange: Can't get_vnode the desired index (%s), code %d.\n",
                    FSOAsString(best.index), static_cast<int>(status));
    FreeScoredKeys(volume, &best);
    return status;
  }
  *index = best.index;
  *range = best.range;
  return B_OK;
}

bool DoesParseTreeUseAttribute(const ParseTreeNode* tree, const char* attributeName) {
  if (tree == nullptr || attributeName == nullptr) return false;
  switch (tree->nodeKind) {
    case PARSE_NODE_AND:
    case PARSE_NODE_OR:
      return DoesParseTreeUseAttribute(tree->logic.left, attributeName) ||
             DoesParseTreeUseAttribute(tree->logic.right, attributeName);
    case PARSE_NODE_COMPARISON:
      return tree->comparison.attributeName != nullptr && strcmp(tree->comparison.attributeName, attributeName) == 0;
    default:
      kernel::dprintf("KOMU:DoesParseTreeUseAttribute: Bug!  Shouldn't get here, corrupt parse tree?\n");
      return false;
  }
}
