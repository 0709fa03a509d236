// Lookups: finding the first entry of a key, testing for one entry, stepping
// to the next larger or smaller key, and changing a value in place.
//
// AVLDupFind and AVLDupKeyAndValueExists descend directly, with one
// comparison per level; their answers are those of the equivalent range walk
// (the first entry of the key, or exactly one entry). The others use the walk.
#include <cstring>

#include "avldup/AVLDupInternal.h"
#include "avldup/AVLDupTree.h"

namespace {

struct NextOrPreviousResult {
  const ThingRecord* key;
  uintptr_t value;
  bool found;
};

bool CallbackForAVLDupFindNextOrPrevious(ThingRecord* key, uintptr_t* value, void* userData) {
  NextOrPreviousResult* result = static_cast<NextOrPreviousResult*>(userData);
  result->key = key;
  result->value = *value;
  result->found = true;
  return false;
}

bool CallbackForAVLDupChangeValueInPlace(ThingRecord*, uintptr_t* value, void* userData) {
  *value = *static_cast<const uintptr_t*>(userData);
  return false;
}

uintptr_t FindNextOrPrevious(AVLDupTree* tree, const ThingRecord** key, bool forward) {
  if (tree == nullptr || key == nullptr || *key == nullptr) return 0;
  if (tree->shards != nullptr) return AVLDupShardedFindNextOrPrevious(tree, key, forward);
  NextOrPreviousResult result = {nullptr, 0, false};
  if (forward) {
    AVLDupIterate(tree, true, *key, +1, 0, false, nullptr, 0, 0, false,
                  CallbackForAVLDupFindNextOrPrevious, &result);
  } else {
    AVLDupIterate(tree, false, nullptr, 0, 0, false, *key, -1, 0, false,
                  CallbackForAVLDupFindNextOrPrevious, &result);
  }
  if (!result.found) return 0;
  *key = result.key;
  return result.value;
}

// The leftmost entry whose key equals the sought one: an equal key sends the
// descent on to the left, where the same key with smaller values lies.
template <typename OrderOfNode>
const AVLDupNode* DescendToFirstMatch(const AVLDupNode* node, OrderOfNode orderOf) {
  const AVLDupNode* firstMatch = nullptr;
  while (node != nullptr) {
    int order = orderOf(node);
    if (order == 0) firstMatch = node;
    node = order <= 0 ? AVLDupLeftOf(node) : AVLDupRightOf(node);
  }
  return firstMatch;
}

template <typename T>
const AVLDupNode* FirstMatchOfNumber(const AVLDupNode* root, const ThingRecord* key) {
  T sought;
  memcpy(&sought, key->bytes, sizeof(T));
  return DescendToFirstMatch(root, [sought](const AVLDupNode* node) {
    T stored;
    memcpy(&stored, node->key.bytes, sizeof(T));
    return sought < stored ? -1 : (sought > stored ? 1 : 0);
  });
}

// Lookups are the hot path of every directory and index, so the common
// comparisons are inlined into the descent, with the sought key read once;
// the order is exactly that of the tree's comparison function.
const AVLDupNode* FindFirstEntryOfKey(const AVLDupTree* tree, const ThingRecord* key) {
  AVLDupCompareFunction compare = tree->compare;
  if (compare == CompareInt64) return FirstMatchOfNumber<int64_t>(AVLDupRootOf(tree), key);
  if (compare == CompareUint64) return FirstMatchOfNumber<uint64_t>(AVLDupRootOf(tree), key);
  if (compare == CompareInt32) return FirstMatchOfNumber<int32_t>(AVLDupRootOf(tree), key);
  if (compare == CompareUint32) return FirstMatchOfNumber<uint32_t>(AVLDupRootOf(tree), key);
  if (compare == CompareString) {
    const char* sought = AVLDupThingText(key);
    if (sought == nullptr) return nullptr;  // stored keys always have a text
    return DescendToFirstMatch(AVLDupRootOf(tree), [sought](const AVLDupNode* node) {
      int order = strcmp(sought, AVLDupTextOf(&node->key));
      return order < 0 ? -1 : (order > 0 ? 1 : 0);
    });
  }
  return DescendToFirstMatch(AVLDupRootOf(tree),
                             [tree, key](const AVLDupNode* node) { return tree->compare(key, &node->key); });
}

}  // namespace

uintptr_t AVLDupFind(AVLDupTree* tree, const ThingRecord* key) {
  if (tree == nullptr || key == nullptr) return 0;
  if (tree->shards != nullptr) return AVLDupShardedFind(tree, key);
  const AVLDupNode* firstMatch = FindFirstEntryOfKey(tree, key);
  return firstMatch == nullptr ? 0 : firstMatch->value;
}

bool AVLDupKeyAndValueExists(AVLDupTree* tree, const ThingRecord* key, uintptr_t value) {
  if (tree == nullptr || key == nullptr) return false;
  if (tree->shards != nullptr) return AVLDupShardedKeyAndValueExists(tree, key, value);
  const AVLDupNode* node = AVLDupRootOf(tree);
  while (node != nullptr) {
    int order = AVLDupCompareEntry(tree, key, value, node);
    if (order == 0) return true;
    node = order < 0 ? AVLDupLeftOf(node) : AVLDupRightOf(node);
  }
  return false;
}

uintptr_t AVLDupFindNext(AVLDupTree* tree, const ThingRecord** key) {
  return FindNextOrPrevious(tree, key, true);
}

uintptr_t AVLDupFindPrevious(AVLDupTree* tree, const ThingRecord** key) {
  return FindNextOrPrevious(tree, key, false);
}

bool AVLDupChangeValueInPlace(AVLDupTree* tree, const ThingRecord* key, uintptr_t oldValue,
                              uintptr_t newValue) {
  if (tree == nullptr || key == nullptr) return false;
  if (tree->shards != nullptr) return false;  // the new value may belong in another shard
  // The walk answers false exactly when the callback ran (and stopped it).
  return !AVLDupIterate(tree, true, key, 0, oldValue, true, key, 0, oldValue, true,
                        CallbackForAVLDupChangeValueInPlace, &newValue);
}
