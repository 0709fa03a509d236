// Structural checks of an AVLDup tree, reading its nodes directly.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "avldup/AVLDupTree.h"

struct CheckedTree {
  std::vector<const AVLDupNode*> inOrder;  // every node, smallest entry first
  uint32_t height = 0;
};

namespace tree_checks_detail {

inline uint32_t CheckSubtree(const AVLDupNode* node, std::vector<const AVLDupNode*>* out,
                             bool* ok) {
  if (node == nullptr) return 0;
  uint32_t left = CheckSubtree(AVLDupLeftOf(node), out, ok);
  out->push_back(node);
  uint32_t right = CheckSubtree(AVLDupRightOf(node), out, ok);
  uint32_t expected = 1 + (left > right ? left : right);
  if (AVLDupStoredHeight(node) != expected || left > right + 1 || right > left + 1) *ok = false;
  return expected;
}

}  // namespace tree_checks_detail

// Checks order (key, then value unsigned, strictly increasing: no duplicate
// entries), balance and stored heights at every node, and the count.
inline CheckedTree CheckTreeInvariants(const AVLDupTree* tree) {
  CheckedTree result;
  bool balanced = true;
  result.height = tree_checks_detail::CheckSubtree(AVLDupRootOf(tree), &result.inOrder, &balanced);
  EXPECT_TRUE(balanced) << "a node is out of balance or has a wrong height";
  EXPECT_EQ(static_cast<size_t>(tree->count), result.inOrder.size());
  for (size_t i = 1; i < result.inOrder.size(); i++) {
    const AVLDupNode* a = result.inOrder[i - 1];
    const AVLDupNode* b = result.inOrder[i];
    int order = tree->compare(&a->key, &b->key);
    bool ascending = order < 0 || (order == 0 && a->value < b->value);
    if (!ascending) {
      ADD_FAILURE() << "entries " << i - 1 << " and " << i << " are out of order";
      break;
    }
  }
  return result;
}
