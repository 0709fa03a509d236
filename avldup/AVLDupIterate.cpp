// Walks over the tree: whole subtrees in order, and range walks that prune
// every subtree lying wholly outside the bounds and stop checking a bound for
// subtrees lying wholly inside it.
#include "avldup/AVLDupInternal.h"
#include "avldup/AVLDupTree.h"

namespace {

// Everything a walk needs, on the caller's stack.
struct AVLDupWalk {
  AVLDupCompareFunction compare;
  const ThingRecord* startKey;  // none: no lower bound
  int startValueMode;
  uintptr_t startValue;
  bool includeStart;
  const ThingRecord* endKey;    // none: no upper bound
  int endValueMode;
  uintptr_t endValue;
  bool includeEnd;
  AVLDupVisitFunction visit;
  void* userData;
};

// A bound compared with a node: -1 the bound lies below it, +1 above, 0 equal.
int CompareBoundWithNode(const AVLDupWalk& walk, const ThingRecord* key, int valueMode,
                         uintptr_t value, AVLDupNode* node) {
  int order = walk.compare(key, &node->key);
  if (order != 0) return order;
  if (valueMode != 0) return valueMode < 0 ? -1 : 1;
  return value < node->value ? -1 : (value > node->value ? 1 : 0);
}

bool Visit(const AVLDupWalk& walk, AVLDupNode* node) {
  return walk.visit(&node->key, &node->value, walk.userData);
}

// A large tree's nodes lie far apart in memory and every step of a walk
// waits for the next one. The subtree a walk takes after the current one is
// fetched while it walks the current one; most subtrees are small, so that
// one is wanted soon.
bool AVLDupRecursiveSimpleIterate(const AVLDupWalk& walk, AVLDupNode* node) {
  while (node != nullptr) {
    __builtin_prefetch(AVLDupRightOf(node));
    if (!AVLDupRecursiveSimpleIterate(walk, AVLDupLeftOf(node))) return false;
    if (!Visit(walk, node)) return false;
    node = AVLDupRightOf(node);  // the last step needs no stack frame
  }
  return true;
}

bool AVLDupRecursiveSimpleBackwardsIterate(const AVLDupWalk& walk, AVLDupNode* node) {
  while (node != nullptr) {
    __builtin_prefetch(AVLDupLeftOf(node));
    if (!AVLDupRecursiveSimpleBackwardsIterate(walk, AVLDupRightOf(node))) return false;
    if (!Visit(walk, node)) return false;
    node = AVLDupLeftOf(node);
  }
  return true;
}

// The parts of one range step shared by both directions.
struct RangeStep {
  int lo;  // lower bound against the node
  int hi;  // upper bound against the node
};

RangeStep CompareBoundsWithNode(const AVLDupWalk& walk, AVLDupNode* node, bool checkLow,
                                bool checkHigh) {
  RangeStep step;
  step.lo = checkLow ? CompareBoundWithNode(walk, walk.startKey, walk.startValueMode,
                                            walk.startValue, node)
                     : -1;
  step.hi = checkHigh ? CompareBoundWithNode(walk, walk.endKey, walk.endValueMode,
                                             walk.endValue, node)
                      : 1;
  return step;
}

bool NodeIsInRange(const AVLDupWalk& walk, const RangeStep& step) {
  return (step.lo < 0 || (step.lo == 0 && walk.includeStart)) &&
         (step.hi > 0 || (step.hi == 0 && walk.includeEnd));
}

bool AVLDupRecursiveRangeIterate(const AVLDupWalk& walk, AVLDupNode* node, bool checkLow,
                                 bool checkHigh) {
  if (node == nullptr) return true;
  if (!checkLow && !checkHigh) return AVLDupRecursiveSimpleIterate(walk, node);
  RangeStep step = CompareBoundsWithNode(walk, node, checkLow, checkHigh);
  if (step.lo < 0 && !AVLDupRecursiveRangeIterate(walk, AVLDupLeftOf(node), checkLow, step.hi < 0)) {
    return false;
  }
  if (NodeIsInRange(walk, step) && !Visit(walk, node)) return false;
  if (step.hi > 0) return AVLDupRecursiveRangeIterate(walk, AVLDupRightOf(node), step.lo > 0, checkHigh);
  return true;
}

bool AVLDupRecursiveRangeBackwardsIterate(const AVLDupWalk& walk, AVLDupNode* node, bool checkLow,
                                          bool checkHigh) {
  if (node == nullptr) return true;
  if (!checkLow && !checkHigh) return AVLDupRecursiveSimpleBackwardsIterate(walk, node);
  RangeStep step = CompareBoundsWithNode(walk, node, checkLow, checkHigh);
  if (step.hi > 0 &&
      !AVLDupRecursiveRangeBackwardsIterate(walk, AVLDupRightOf(node), step.lo > 0, checkHigh)) {
    return false;
  }
  if (NodeIsInRange(walk, step) && !Visit(walk, node)) return false;
  if (step.lo < 0) return AVLDupRecursiveRangeBackwardsIterate(walk, AVLDupLeftOf(node), checkLow, step.hi < 0);
  return true;
}

}  // namespace

bool AVLDupIterate(AVLDupTree* tree, bool forward, const ThingRecord* startKey, int startValueMode,
                   uintptr_t startValue, bool includeStart, const ThingRecord* endKey,
                   int endValueMode, uintptr_t endValue, bool includeEnd,
                   AVLDupVisitFunction visit, void* userData) {
  if (tree == nullptr || visit == nullptr) return false;
  if (tree->shards != nullptr) {
    return AVLDupShardedIterate(tree, forward, startKey, startValueMode, startValue, includeStart, endKey,
                                endValueMode, endValue, includeEnd, visit, userData);
  }
  AVLDupWalk walk = {tree->compare, startKey,   startValueMode, startValue, includeStart, endKey,
                     endValueMode,  endValue,   includeEnd,     visit,      userData};
  bool checkLow = startKey != nullptr;
  bool checkHigh = endKey != nullptr;
  return forward ? AVLDupRecursiveRangeIterate(walk, AVLDupRootOf(tree), checkLow, checkHigh)
                 : AVLDupRecursiveRangeBackwardsIterate(walk, AVLDupRootOf(tree), checkLow, checkHigh);
}
