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

void AVLDupRecalculateNodeHeight(AVLDupNode* node) {
  uint32_t left = AVLDupHeightOf(node->left);
  uint32_t right = AVLDupHeightOf(node->right);
  node->height = 1 + (left > right ? left : right);
}

// The left child of *link takes the node's place (a right rotation).
void AVLDupRaiseLeftChild(AVLDupNode** link) {
  AVLDupNode* node = *link;
  if (node == nullptr || node->left == nullptr) return;
  AVLDupNode* child = node->left;
  node->left = child->right;
  child->right = node;
  *link = child;
  AVLDupRecalculateNodeHeight(node);
  AVLDupRecalculateNodeHeight(child);
}

// The right child of *link takes the node's place (a left rotation).
void AVLDupRaiseRightChild(AVLDupNode** link) {
  AVLDupNode* node = *link;
  if (node == nullptr || node->right == nullptr) return;
  AVLDupNode* child = node->right;
  node->right = child->left;
  child->left = node;
  *link = child;
  AVLDupRecalculateNodeHeight(node);
  AVLDupRecalculateNodeHeight(child);
}

// Restores the balance of the node in *link, whose subtrees are balanced and
// differ in height by at most 2.
void AVLDupFixupSubtrees(AVLDupNode** link) {
  AVLDupNode* node = *link;
  int64_t difference = int64_t(AVLDupHeightOf(node->left)) - int64_t(AVLDupHeightOf(node->right));
  if (difference <= -2) {
    AVLDupNode* right = node->right;
    if (AVLDupHeightOf(right->right) < AVLDupHeightOf(right->left)) AVLDupRaiseLeftChild(&node->right);
    AVLDupRaiseRightChild(link);
  } else if (difference >= 2) {
    AVLDupNode* left = node->left;
    if (AVLDupHeightOf(left->left) < AVLDupHeightOf(left->right)) AVLDupRaiseRightChild(&node->left);
    AVLDupRaiseLeftChild(link);
  } else {
    AVLDupRecalculateNodeHeight(node);
  }
}

int AVLDupRecursiveAddNode(AVLDupTree* tree, AVLDupNode** link, const ThingRecord* key,
                           uintptr_t value) {
  AVLDupNode* node = *link;
  if (node == nullptr) {
    AVLDupNode* fresh =
        static_cast<AVLDupNode*>(tree->allocate(tree->callbackData, sizeof(AVLDupNode)));
    if (fresh == nullptr) return -1;
    if (!AVLDupCopyThingArray(&fresh->key, key, tree->typeCode, 1, tree->allocate, tree->release,
                              tree->callbackData)) {
      tree->release(tree->callbackData, fresh);
      return -1;
    }
    fresh->value = value;
    fresh->left = nullptr;
    fresh->right = nullptr;
    fresh->height = 1;
    *link = fresh;
    return 0;
  }
  int order = AVLDupCompareEntry(tree, key, value, node);
  if (order == 0) return 1;
  AVLDupNode** childLink = order < 0 ? &node->left : &node->right;
  uint32_t heightBefore = AVLDupHeightOf(*childLink);
  int result = AVLDupRecursiveAddNode(tree, childLink, key, value);
  if (result == 0 && AVLDupHeightOf(*childLink) != heightBefore) AVLDupFixupSubtrees(link);
  return result;
}

// Detaches the leftmost node of the subtree in *link and answers it.
AVLDupNode* AVLDupRecursiveRipOutSuccessor(AVLDupNode** link) {
  AVLDupNode* node = *link;
  if (node->left == nullptr) {
    *link = node->right;
    return node;
  }
  AVLDupNode* successor = AVLDupRecursiveRipOutSuccessor(&node->left);
  AVLDupFixupSubtrees(link);
  return successor;
}

void AVLDupReleaseNode(AVLDupTree* tree, AVLDupNode* node) {
  AVLDupFreeThingArray(&node->key, tree->typeCode, 1, tree->release, tree->callbackData);
  memset(node, 0, sizeof(*node));
  tree->release(tree->callbackData, node);
}

bool AVLDupRecursiveDeleteNodeFindIt(AVLDupTree* tree, AVLDupNode** link, const ThingRecord* key,
                                     uintptr_t value) {
  AVLDupNode* node = *link;
  if (node == nullptr) return false;
  int order = AVLDupCompareEntry(tree, key, value, node);
  if (order != 0) {
    AVLDupNode** childLink = order < 0 ? &node->left : &node->right;
    uint32_t heightBefore = AVLDupHeightOf(*childLink);
    if (!AVLDupRecursiveDeleteNodeFindIt(tree, childLink, key, value)) return false;
    if (AVLDupHeightOf(*childLink) != heightBefore) AVLDupFixupSubtrees(link);
    return true;
  }
  AVLDupNode* replacement;
  if (node->right == nullptr) {
    replacement = node->left;
  } else if (node->left == nullptr) {
    replacement = node->right;
  } else {
    replacement = AVLDupRecursiveRipOutSuccessor(&node->right);
    replacement->left = node->left;
    replacement->right = node->right;
  }
  *link = replacement;
  AVLDupReleaseNode(tree, node);
  if (replacement != nullptr) AVLDupFixupSubtrees(link);
  return true;
}

void AVLDupRecursiveDeallocateNodes(AVLDupTree* tree, AVLDupNode* node) {
  if (node == nullptr) return;
  AVLDupRecursiveDeallocateNodes(tree, node->left);
  AVLDupRecursiveDeallocateNodes(tree, node->right);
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
  tree->root = nullptr;
  tree->count = 0;
  tree->allocate = allocate;
  tree->release = release;
  tree->callbackData = callbackData;
  return tree;
}

void AVLDupFreeTree(AVLDupTree* tree) {
  if (tree == nullptr) return;
  AVLDupRecursiveDeallocateNodes(tree, tree->root);
  AVLDupReleaseFunction release = tree->release;
  void* callbackData = tree->callbackData;
  memset(tree, 0, sizeof(*tree));
  release(callbackData, tree);
}

int32_t AVLDupGetTreeCount(const AVLDupTree* tree) { return tree == nullptr ? 0 : tree->count; }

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
  int result = AVLDupRecursiveAddNode(tree, &tree->root, key, value);
  if (result == 0) tree->count++;
  return result;
}

bool AVLDupDelete(AVLDupTree* tree, const ThingRecord* key, uintptr_t value) {
  if (tree == nullptr || key == nullptr) return false;
  if (!AVLDupRecursiveDeleteNodeFindIt(tree, &tree->root, key, value)) return false;
  tree->count--;
  return true;
}
