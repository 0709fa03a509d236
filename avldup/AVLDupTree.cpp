// Creating and freeing trees, adding and deleting entries, and the AVL
// rebalancing both rely on.
//
// Rebalancing stops climbing as soon as a subtree comes back with the height
// it had before the change: every node above it then has the same subtrees
// heights as before, was balanced before, and would be left exactly as it is.
#include <cstring>

#include "avldup/AVLDupInternal.h"
#include "avldup/AVLDupTree.h"

namespace {

// A link is a 32-bit word (avldup/AVLDupTree.h): the tree's root word or a
// node's left or right word. Setting one keeps the height bits it carries.
AVLDupNode* NodeAt(const uint32_t* link) { return AVLDupNodeOfLink(*link); }

void AVLDupRecalculateNodeHeight(AVLDupNode* node) {
  uint32_t left = AVLDupHeightOf(AVLDupLeftOf(node));
  uint32_t right = AVLDupHeightOf(AVLDupRightOf(node));
  AVLDupStoreHeight(node, 1 + (left > right ? left : right));
}

// The left child of *link takes the node's place (a right rotation).
void AVLDupRaiseLeftChild(uint32_t* link) {
  AVLDupNode* node = NodeAt(link);
  if (node == nullptr || AVLDupLeftOf(node) == nullptr) return;
  AVLDupNode* child = AVLDupLeftOf(node);
  AVLDupSetLink(&node->leftLink, AVLDupRightOf(child));
  AVLDupSetLink(&child->rightLink, node);
  AVLDupSetLink(link, child);
  AVLDupRecalculateNodeHeight(node);
  AVLDupRecalculateNodeHeight(child);
}

// The right child of *link takes the node's place (a left rotation).
void AVLDupRaiseRightChild(uint32_t* link) {
  AVLDupNode* node = NodeAt(link);
  if (node == nullptr || AVLDupRightOf(node) == nullptr) return;
  AVLDupNode* child = AVLDupRightOf(node);
  AVLDupSetLink(&node->rightLink, AVLDupLeftOf(child));
  AVLDupSetLink(&child->leftLink, node);
  AVLDupSetLink(link, child);
  AVLDupRecalculateNodeHeight(node);
  AVLDupRecalculateNodeHeight(child);
}

// Restores the balance of the node in *link, whose subtrees are balanced and
// differ in height by at most 2.
void AVLDupFixupSubtrees(uint32_t* link) {
  AVLDupNode* node = NodeAt(link);
  int64_t difference =
      int64_t(AVLDupHeightOf(AVLDupLeftOf(node))) - int64_t(AVLDupHeightOf(AVLDupRightOf(node)));
  if (difference <= -2) {
    AVLDupNode* right = AVLDupRightOf(node);
    if (AVLDupHeightOf(AVLDupRightOf(right)) < AVLDupHeightOf(AVLDupLeftOf(right)))
      AVLDupRaiseLeftChild(&node->rightLink);
    AVLDupRaiseRightChild(link);
  } else if (difference >= 2) {
    AVLDupNode* left = AVLDupLeftOf(node);
    if (AVLDupHeightOf(AVLDupLeftOf(left)) < AVLDupHeightOf(AVLDupRightOf(left)))
      AVLDupRaiseRightChild(&node->leftLink);
    AVLDupRaiseLeftChild(link);
  } else {
    AVLDupRecalculateNodeHeight(node);
  }
}

int AVLDupRecursiveAddNode(AVLDupTree* tree, uint32_t* link, const ThingRecord* key, uintptr_t value) {
  AVLDupNode* node = NodeAt(link);
  if (node == nullptr) {
    AVLDupNode* fresh =
        static_cast<AVLDupNode*>(tree->allocate(tree->callbackData, sizeof(AVLDupNode)));
    if (fresh == nullptr) return -1;
    if (!AVLDupFitsLink(fresh)) {  // a link could not reach it
      tree->release(tree->callbackData, fresh);
      return -1;
    }
    if (!AVLDupCopyThingArray(&fresh->key, key, tree->typeCode, 1, tree->allocate, tree->release,
                              tree->callbackData)) {
      tree->release(tree->callbackData, fresh);
      return -1;
    }
    fresh->value = value;
    fresh->leftLink = 0;
    fresh->rightLink = 0;
    AVLDupStoreHeight(fresh, 1);
    AVLDupSetLink(link, fresh);
    return 0;
  }
  int order = AVLDupCompareEntry(tree, key, value, node);
  if (order == 0) return 1;
  uint32_t* childLink = order < 0 ? &node->leftLink : &node->rightLink;
  uint32_t heightBefore = AVLDupHeightOf(NodeAt(childLink));
  int result = AVLDupRecursiveAddNode(tree, childLink, key, value);
  if (result == 0 && AVLDupHeightOf(NodeAt(childLink)) != heightBefore) AVLDupFixupSubtrees(link);
  return result;
}

// Detaches the leftmost node of the subtree in *link and answers it.
AVLDupNode* AVLDupRecursiveRipOutSuccessor(uint32_t* link) {
  AVLDupNode* node = NodeAt(link);
  if (AVLDupLeftOf(node) == nullptr) {
    AVLDupSetLink(link, AVLDupRightOf(node));
    return node;
  }
  AVLDupNode* successor = AVLDupRecursiveRipOutSuccessor(&node->leftLink);
  AVLDupFixupSubtrees(link);
  return successor;
}

void AVLDupReleaseNode(AVLDupTree* tree, AVLDupNode* node) {
  AVLDupFreeThingArray(&node->key, tree->typeCode, 1, tree->release, tree->callbackData);
  memset(node, 0, sizeof(*node));
  tree->release(tree->callbackData, node);
}

bool AVLDupRecursiveDeleteNodeFindIt(AVLDupTree* tree, uint32_t* link, const ThingRecord* key,
                                     uintptr_t value) {
  AVLDupNode* node = NodeAt(link);
  if (node == nullptr) return false;
  int order = AVLDupCompareEntry(tree, key, value, node);
  if (order != 0) {
    uint32_t* childLink = order < 0 ? &node->leftLink : &node->rightLink;
    uint32_t heightBefore = AVLDupHeightOf(NodeAt(childLink));
    if (!AVLDupRecursiveDeleteNodeFindIt(tree, childLink, key, value)) return false;
    if (AVLDupHeightOf(NodeAt(childLink)) != heightBefore) AVLDupFixupSubtrees(link);
    return true;
  }
  AVLDupNode* replacement;
  if (AVLDupRightOf(node) == nullptr) {
    replacement = AVLDupLeftOf(node);
  } else if (AVLDupLeftOf(node) == nullptr) {
    replacement = AVLDupRightOf(node);
  } else {
    replacement = AVLDupRecursiveRipOutSuccessor(&node->rightLink);
    AVLDupSetLink(&replacement->leftLink, AVLDupLeftOf(node));
    AVLDupSetLink(&replacement->rightLink, AVLDupRightOf(node));
  }
  AVLDupSetLink(link, replacement);
  AVLDupReleaseNode(tree, node);
  if (replacement != nullptr) AVLDupFixupSubtrees(link);
  return true;
}

void AVLDupRecursiveDeallocateNodes(AVLDupTree* tree, AVLDupNode* node) {
  if (node == nullptr) return;
  AVLDupRecursiveDeallocateNodes(tree, AVLDupLeftOf(node));
  AVLDupRecursiveDeallocateNodes(tree, AVLDupRightOf(node));
  AVLDupReleaseNode(tree, node);
}

}  // namespace

AVLDupTree* AVLDupAllocTree(uint32_t typeCode, AVLDupAllocateFunction allocate,
                            AVLDupReleaseFunction release, void* callbackData) {
  if (allocate == nullptr || release == nullptr) return nullptr;
  AVLDupCompareFunction compare = AVLDupGetComparisonFunctionForType(typeCode);
  if (compare == nullptr) return nullptr;
  if (compare == CompareFloat) compare = AVLDupCompareFloatInTree;
  if (compare == CompareDouble) compare = AVLDupCompareDoubleInTree;
  AVLDupTree* tree = static_cast<AVLDupTree*>(allocate(callbackData, sizeof(AVLDupTree)));
  if (tree == nullptr) return nullptr;
  tree->typeCode = typeCode;
  tree->compare = compare;
  tree->rootLink = 0;
  tree->count = 0;
  tree->allocate = allocate;
  tree->release = release;
  tree->callbackData = callbackData;
  tree->shards = nullptr;
  return tree;
}

void AVLDupFreeTree(AVLDupTree* tree) {
  if (tree == nullptr) return;
  if (tree->shards != nullptr) AVLDupShardedFree(tree);
  AVLDupRecursiveDeallocateNodes(tree, AVLDupRootOf(tree));
  AVLDupReleaseFunction release = tree->release;
  void* callbackData = tree->callbackData;
  memset(tree, 0, sizeof(*tree));
  release(callbackData, tree);
}

int32_t AVLDupGetTreeCount(const AVLDupTree* tree) {
  if (tree == nullptr) return 0;
  return tree->shards != nullptr ? AVLDupShardedCount(tree) : tree->count;
}

int AVLDupAdd(AVLDupTree* tree, const ThingRecord* key, uintptr_t value) {
  if (tree == nullptr || key == nullptr) return -2;
  // A text key with no text is stored as the empty text (that is what its
  // copy becomes), so it must be placed where the empty text goes; placing it
  // by "no text", which sorts before every text, would put it before empty
  // texts with smaller values.
  ThingRecord emptyText;
  if (AVLDupIsTextType(tree->typeCode) && AVLDupThingText(key) == nullptr) {
    memset(&emptyText, 0, sizeof(emptyText));
    key = &emptyText;
  }
  if (tree->shards != nullptr) return AVLDupShardedAdd(tree, key, value);
  int result = AVLDupRecursiveAddNode(tree, &tree->rootLink, key, value);
  if (result == 0) tree->count++;
  return result;
}

bool AVLDupDelete(AVLDupTree* tree, const ThingRecord* key, uintptr_t value) {
  if (tree == nullptr || key == nullptr) return false;
  if (tree->shards != nullptr) return AVLDupShardedDelete(tree, key, value);
  if (!AVLDupRecursiveDeleteNodeFindIt(tree, &tree->rootLink, key, value)) return false;
  tree->count--;
  return true;
}
