/*
 * Drives the duplicate-key AVL tree through its public calls and compares the results with
 * standard containers, fixed expectations and a walk over the nodes. The fixture supplies a
 * counting allocator that each test hands to its tree, so allocation failures can be forced and
 * leaks show up at teardown. Randomized tests ask the model first, make the same change to tree
 * and model, and periodically compare the two in order. An entry is a key together with a value:
 * the same key may occur with several values, but the same pair only once. A test must free its
 * tree before it returns, since teardown expects no blocks in use.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestAllocator.h"
#include "TreeChecks.h"
#include "avldup/AVLDupTree.h"

namespace {

class AVLDupTreeTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because a fatal assertion needs a void function; on failure the
  // null tree is still returned to the test.
  AVLDupTree* NewTree(uint32_t typeCode) {
    AVLDupTree* tree = AVLDupAllocTree(typeCode, TestAllocator::Allocate, TestAllocator::Release,
                                       &allocator_);
    EXPECT_NE(tree, nullptr);
    return tree;
  }
  // Runs even when an ASSERT ended the test early, so a tree abandoned that way is reported as a
  // leak on top of the first failure.
  void TearDown() override {
    EXPECT_EQ(allocator_.BlocksInUse(), 0u) << "blocks leaked";
    EXPECT_EQ(allocator_.BadReleases(), 0);
  }
  TestAllocator allocator_;
};

// ---- Against a reference model ---------------------------------------------------

using IntModel = std::multiset<std::pair<int64_t, uintptr_t>>;
using TextModel = std::multiset<std::pair<std::string, uintptr_t>>;

// Pairs compare by key and then by unsigned value, which is the order the tree must keep, so
// comparing the two vectors checks contents and order at once. It reads int64Value, so it suits
// 64-bit integer trees only.
void ExpectTreeEqualsIntModel(const AVLDupTree* tree, const IntModel& model) {
  CheckedTree checked = CheckTreeInvariants(tree);
  std::vector<std::pair<int64_t, uintptr_t>> entries;
  for (const AVLDupNode* node : checked.inOrder) entries.emplace_back(node->key.int64Value, node->value);
  std::vector<std::pair<int64_t, uintptr_t>> expected(model.begin(), model.end());
  EXPECT_EQ(entries, expected);
}

// std::string orders bytes as unsigned, so the accented key must come after the ASCII ones in the
// tree as well.
void ExpectTreeEqualsTextModel(const AVLDupTree* tree, const TextModel& model) {
  CheckedTree checked = CheckTreeInvariants(tree);
  std::vector<std::pair<std::string, uintptr_t>> entries;
  for (const AVLDupNode* node : checked.inOrder) {
    // Texts are placed by their length: inline up to 7 bytes, else a block.
    const char* text = AVLDupThingText(&node->key);
    EXPECT_EQ(AVLDupIsOutOfLine(&node->key), strlen(text) > 7) << text;
    entries.emplace_back(text, node->value);
  }
  std::vector<std::pair<std::string, uintptr_t>> expected(model.begin(), model.end());
  EXPECT_EQ(entries, expected);
}

TEST_F(AVLDupTreeTest, RandomAddsAndDeletesOfIntegerKeysMatchAModel) {
  AVLDupTree* tree = NewTree(B_INT64_TYPE);
  IntModel model;
  // The fixed seed repeats the same sequence of operations, so a failure can be reproduced.
  std::mt19937 random(12345);
  // Few keys and few values, so duplicates of both kinds are frequent; values
  // with the high bit set check the unsigned value order.
  const uintptr_t values[] = {0, 1, 2, 7, UINTPTR_MAX, uintptr_t(1) << 63};
  for (int step = 0; step < 6000; step++) {
    // Keys run from -100 to 99, so negative ones test the signed order. With six values there are
    // at most 1200 different entries.
    int64_t key = int64_t(random() % 200) - 100;
    uintptr_t value = values[random() % 6];
    ThingRecord thing = IntThing(key);
    // Asked before the operation, because it predicts the answer: adding a present entry gives 1
    // and a new one 0, while deleting succeeds only for a present one.
    bool present = model.count({key, value}) != 0;
    // Two thirds of the steps add and one third deletes, so the tree fills up while both outcomes
    // of each call keep occurring.
    if (random() % 3 != 0) {
      ASSERT_EQ(AVLDupAdd(tree, &thing, value), present ? 1 : 0);
      // The model is a multiset and would accept a second copy, so the insertion has to be skipped
      // for a present entry.
      if (!present) model.insert({key, value});
    } else {
      ASSERT_EQ(AVLDupDelete(tree, &thing, value), present);
      if (present) model.erase({key, value});
    }
    // The full walk visits each node, so it runs only at steps 0, 500 and so on up to 5500, and
    // once more after the loop.
    if (step % 500 == 0) ExpectTreeEqualsIntModel(tree, model);
  }
  ExpectTreeEqualsIntModel(tree, model);
  // Drain in random order.
  std::vector<std::pair<int64_t, uintptr_t>> rest(model.begin(), model.end());
  // A random order removes inner nodes as well as leaves, so rebalancing is exercised all the way
  // down to the empty tree.
  std::shuffle(rest.begin(), rest.end(), random);
  for (auto& [key, value] : rest) {
    ThingRecord thing = IntThing(key);
    ASSERT_TRUE(AVLDupDelete(tree, &thing, value));
  }
  EXPECT_EQ(AVLDupGetTreeCount(tree), 0);
  // Checked besides the count, which could reach zero while a node was still linked.
  EXPECT_EQ(AVLDupRootOf(tree), nullptr);
  AVLDupFreeTree(tree);
}

TEST_F(AVLDupTreeTest, RandomAddsAndDeletesOfTextKeysMatchAModelAndLeakNothing) {
  AVLDupTree* tree = NewTree(B_STRING_TYPE);
  TextModel model;
  std::mt19937 random(777);
  // The lengths straddle the inline limit, with 7 bytes in the node and 8 in a block. The last
  // text has bytes above 0x7F, which would sort first if compared as signed.
  std::vector<std::string> keys = {"", "a", "B", "ab", "abc", "1234567", "12345678", "\xC3\xA9t\xC3\xA9"};
  for (int i = 0; i < 60; i++) {
    char text[40];
    snprintf(text, sizeof(text), "k%d", i);
    keys.push_back(text);
    snprintf(text, sizeof(text), "a rather longer key %d", i);
    keys.push_back(text);
  }
  for (int step = 0; step < 4000; step++) {
    const std::string& key = keys[random() % keys.size()];
    uintptr_t value = random() % 3;
    // The lookup key only borrows the text. It points at it even when it is short, so comparisons
    // meet an out-of-line key on one side and an inline one on the other.
    ThingRecord thing = TextThing(key.c_str());
    bool present = model.count({key, value}) != 0;
    if (random() % 3 != 0) {
      ASSERT_EQ(AVLDupAdd(tree, &thing, value), present ? 1 : 0);
      if (!present) model.insert({key, value});
    } else {
      ASSERT_EQ(AVLDupDelete(tree, &thing, value), present);
      if (present) model.erase({key, value});
    }
    if (step % 400 == 0) ExpectTreeEqualsTextModel(tree, model);
  }
  ExpectTreeEqualsTextModel(tree, model);
  // Free with entries still in it: every node and text copy goes back.
  AVLDupFreeTree(tree);
}

TEST_F(AVLDupTreeTest, AscendingInsertionStaysBalancedAndDeletesToEmpty) {
  AVLDupTree* tree = NewTree(B_INT32_TYPE);
  for (int32_t i = 1; i <= 1000; i++) {
    // Clears the whole record first, so that no byte outside the 32-bit field is left undefined.
    ThingRecord key = IntThing(0);
    key.int32Value = i;
    ASSERT_EQ(AVLDupAdd(tree, &key, 0), 0);
  }
  // Ten is the least possible height: nine levels hold at most 511 nodes, ten hold 1023. Without
  // rotations, ascending keys would form a chain 1000 deep.
  EXPECT_EQ(CheckTreeInvariants(tree).height, 10u);
  std::vector<int32_t> order;
  for (int32_t i = 1; i <= 1000; i++) order.push_back(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (size_t n = 0; n < order.size(); n++) {
    ThingRecord key = IntThing(0);
    key.int32Value = order[n];
    ASSERT_TRUE(AVLDupDelete(tree, &key, 0));
    if (n % 100 == 0) CheckTreeInvariants(tree);
  }
  EXPECT_EQ(AVLDupGetTreeCount(tree), 0);
  AVLDupFreeTree(tree);
  EXPECT_EQ(allocator_.BlocksInUse(), 0u);
}

// ---- Duplicates and results ----------------------------------------------------------

TEST_F(AVLDupTreeTest, DuplicateKeysAreOrderedByUnsignedValue) {
  AVLDupTree* tree = NewTree(B_INT64_TYPE);
  ThingRecord k = IntThing(42);
  // The largest value goes in first. Read as signed it would be -1 and sort before 5, and the find
  // below would answer it instead of 5.
  ASSERT_EQ(AVLDupAdd(tree, &k, UINTPTR_MAX), 0);
  ASSERT_EQ(AVLDupAdd(tree, &k, 5), 0);
  EXPECT_EQ(AVLDupAdd(tree, &k, 5), 1);
  EXPECT_EQ(AVLDupGetTreeCount(tree), 2);
  EXPECT_EQ(AVLDupFind(tree, &k), 5u);
  ThingRecord other = IntThing(43);
  EXPECT_FALSE(AVLDupDelete(tree, &k, 6));       // (K, W) only
  EXPECT_FALSE(AVLDupDelete(tree, &other, 5));   // no such key
  EXPECT_EQ(AVLDupGetTreeCount(tree), 2);
  EXPECT_TRUE(AVLDupDelete(tree, &k, 5));
  // With 5 gone, the other entry of the same key becomes the first one.
  EXPECT_EQ(AVLDupFind(tree, &k), UINTPTR_MAX);
  AVLDupFreeTree(tree);
}

// Find has its own descent for the common key types; every type must find the
// first entry of each key, with signed and unsigned orders kept apart.
TEST_F(AVLDupTreeTest, FindAnswersTheSmallestValueOfEachKeyForEveryType) {
  const uint32_t types[] = {B_INT32_TYPE, B_UINT32_TYPE, B_INT64_TYPE, B_UINT64_TYPE,
                            B_INT8_TYPE,  B_UINT16_TYPE, B_DOUBLE_TYPE, B_STRING_TYPE};
  // Bit patterns whose order differs between signed and unsigned readings.
  const uint64_t patterns[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                               0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0x3FF0000000000000ull};
  for (uint32_t type : types) {
    SCOPED_TRACE(std::to_string(type));
    AVLDupTree* tree = NewTree(type);
    std::vector<ThingRecord> keys;
    std::vector<std::string> texts;
    // The remainders are all different, so each pattern gets its own text. The vector is complete
    // before keys borrow pointers into it, as growing it could move the strings.
    for (uint64_t pattern : patterns) texts.push_back("key " + std::to_string(pattern % 1000));
    for (size_t i = 0; i < sizeof(patterns) / sizeof(patterns[0]); i++) {
      ThingRecord key = IntThing(0);
      if (type == B_STRING_TYPE) key = TextThing(texts[i].c_str());
      else key.uint64Value = patterns[i];
      // A NaN equals every key, so no order can hold it among others.
      if (type == B_DOUBLE_TYPE && std::isnan(key.doubleValue)) continue;
      // Several patterns are one key in narrow types; the smallest value wins.
      AVLDupAdd(tree, &key, 1000 + i);
      // Added after the larger value, so a find that answered the entry added first would be
      // caught.
      AVLDupAdd(tree, &key, 500 + i);
      keys.push_back(key);
    }
    CheckedTree checked = CheckTreeInvariants(tree);
    for (const ThingRecord& key : keys) {
      // Finds the expected answer by scanning the whole in-order list with the tree's own
      // comparison, independently of the descent that find uses.
      uintptr_t smallest = UINTPTR_MAX;
      for (const AVLDupNode* node : checked.inOrder)
        if (tree->compare(&key, &node->key) == 0 && node->value < smallest) smallest = node->value;
      EXPECT_EQ(AVLDupFind(tree, &key), smallest);
    }
    // 0x1234 matches none of the patterns even when cut to 16 bits or to 8 (0x34). Stored values
    // start at 500, so the answer 0 can only mean not found.
    ThingRecord absent = IntThing(0);
    if (type == B_STRING_TYPE) absent = TextThing("absent");
    else absent.uint64Value = 0x1234;
    EXPECT_EQ(AVLDupFind(tree, &absent), 0u);
    AVLDupFreeTree(tree);
  }
}

// NaN keys must not break the tree: every entry stays findable and deletable
// however rebalancing moves NaN keys around.
TEST_F(AVLDupTreeTest, NaNKeysKeepTheTreeInOrder) {
  AVLDupTree* tree = NewTree(B_DOUBLE_TYPE);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double keys[] = {nan, -nan, 0.0, -0.0, 1.0, -1.0, inf, -inf, 2.5, 1e-300};
  // The model: NaN after every number, 0 and -0 one key.
  auto rank = [](double d) { return d == 0 ? 0.0 : d; };  // -0 is 0
  // A strict order for the model: a number comes before a NaN, two NaNs are told apart by value
  // alone, and so are equal numbers.
  auto less = [&](const std::pair<double, uintptr_t>& a, const std::pair<double, uintptr_t>& b) {
    bool nanA = std::isnan(a.first), nanB = std::isnan(b.first);
    if (nanA != nanB) return nanB;
    if (!nanA && rank(a.first) != rank(b.first)) return rank(a.first) < rank(b.first);
    return a.second < b.second;
  };
  // The lambda captures, so it has no default constructor and must be passed to the set as an
  // object.
  std::set<std::pair<double, uintptr_t>, decltype(less)> model(less);
  std::mt19937 random(31);
  for (int step = 0; step < 3000; step++) {
    // Ten spellings make eight different keys, as both NaNs count as one and so do both zeros.
    // With 40 values that gives at most 320 entries, so repeats are common.
    std::pair<double, uintptr_t> entry(keys[random() % 10], random() % 40);
    ThingRecord key = IntThing(0);
    key.doubleValue = entry.first;
    bool present = model.count(entry) != 0;
    if (random() % 2 == 0) {
      ASSERT_EQ(AVLDupAdd(tree, &key, entry.second), present ? 1 : 0);
      if (!present) model.insert(entry);
    } else {
      ASSERT_EQ(AVLDupDelete(tree, &key, entry.second), present);
      if (present) model.erase(entry);
    }
  }
  CheckTreeInvariants(tree);
  // Compares only the sizes; the deletions at the end show that each entry of the model is really
  // in the tree.
  EXPECT_EQ(size_t(AVLDupGetTreeCount(tree)), model.size());
  // The comparison function itself still lets NaN equal anything.
  ThingRecord a = IntThing(0), b = IntThing(0);
  a.doubleValue = nan;
  b.doubleValue = 1.0;
  // Such an equality cannot order a tree: 1 would equal NaN and NaN would equal 2, yet 1 differs
  // from 2. The tree therefore has to use another comparison, as the next check shows.
  EXPECT_EQ(CompareDouble(&a, &b), 0);
  EXPECT_NE(tree->compare(&a, &b), 0);
  for (const auto& [value, word] : model) {
    ThingRecord key = IntThing(0);
    key.doubleValue = value;
    ASSERT_TRUE(AVLDupDelete(tree, &key, word));
  }
  EXPECT_EQ(AVLDupGetTreeCount(tree), 0);
  AVLDupFreeTree(tree);
}

// The two zeros differ in their sign bit but compare equal, so adding the second is a duplicate
// and deleting through it removes the first.
TEST_F(AVLDupTreeTest, ZeroAndMinusZeroAreOneFloatingKey) {
  for (uint32_t type : {B_FLOAT_TYPE, B_DOUBLE_TYPE}) {
    AVLDupTree* tree = NewTree(type);
    ThingRecord zero = IntThing(0), minusZero = IntThing(0);
    if (type == B_FLOAT_TYPE) {
      zero.floatValue = 0.0f;
      minusZero.floatValue = -0.0f;
    } else {
      zero.doubleValue = 0.0;
      minusZero.doubleValue = -0.0;
    }
    EXPECT_EQ(AVLDupAdd(tree, &zero, 9), 0);
    EXPECT_EQ(AVLDupAdd(tree, &minusZero, 9), 1);
    EXPECT_TRUE(AVLDupDelete(tree, &minusZero, 9));
    AVLDupFreeTree(tree);
  }
}

TEST_F(AVLDupTreeTest, TextsUpToSevenBytesLiveInTheNodeLongerOnesInACopy) {
  AVLDupTree* tree = NewTree(B_STRING_TYPE);
  size_t base = allocator_.BlocksInUse();  // the tree record
  // Arrays rather than literals, because the texts are overwritten below to show that the tree
  // kept its own.
  char seven[] = "1234567";
  char eight[] = "12345678";
  ThingRecord k7 = TextThing(seven), k8 = TextThing(eight);
  ASSERT_EQ(AVLDupAdd(tree, &k7, 1), 0);
  EXPECT_EQ(allocator_.BlocksInUse(), base + 1);  // the node only
  ASSERT_EQ(AVLDupAdd(tree, &k8, 1), 0);
  EXPECT_EQ(allocator_.BlocksInUse(), base + 3);  // node and text copy
  // The stored keys do not depend on the caller's texts.
  seven[0] = eight[0] = 'x';
  ThingRecord q7 = TextThing("1234567"), q8 = TextThing("12345678");
  EXPECT_TRUE(AVLDupKeyAndValueExists(tree, &q7, 1));
  EXPECT_TRUE(AVLDupKeyAndValueExists(tree, &q8, 1));
  // The shorter text is a prefix of the longer and sorts first. It was added first and is the
  // root, with the longer text as its right child; the other branch covers the opposite shape.
  const AVLDupNode* stored = AVLDupRightOf(AVLDupRootOf(tree)) != nullptr ? AVLDupRightOf(AVLDupRootOf(tree)) : AVLDupRootOf(tree);
  ASSERT_TRUE(AVLDupIsOutOfLine(&stored->key));
  // Eight bytes and the terminator. SizeOf answers 0 for a pointer into the middle of a block, so
  // this also shows that the text starts its block.
  EXPECT_EQ(allocator_.SizeOf(AVLDupThingText(&stored->key)), 9u);
  // Gives back both the node and its text copy, so the count falls by two.
  EXPECT_TRUE(AVLDupDelete(tree, &q8, 1));
  EXPECT_EQ(allocator_.BlocksInUse(), base + 1);
  AVLDupFreeTree(tree);
}

// A key with no text is stored as the empty text, so it must sit among the
// empty texts by its value.
TEST_F(AVLDupTreeTest, KeyWithNoTextIsStoredAndPlacedAsTheEmptyText) {
  AVLDupTree* tree = NewTree(B_STRING_TYPE);
  ThingRecord empty = TextThing(""), none = TextThing(nullptr);
  ASSERT_EQ(AVLDupAdd(tree, &empty, 5), 0);
  ASSERT_EQ(AVLDupAdd(tree, &none, 3), 0);
  // The null text equals the empty one, so this pair is the entry added first and counts as a
  // duplicate.
  EXPECT_EQ(AVLDupAdd(tree, &none, 5), 1);
  CheckTreeInvariants(tree);
  EXPECT_TRUE(AVLDupKeyAndValueExists(tree, &empty, 3));
  EXPECT_EQ(AVLDupFind(tree, &empty), 3u);
  AVLDupFreeTree(tree);
}

TEST_F(AVLDupTreeTest, AddOutOfMemoryChangesNothingAndLeaksNothing) {
  AVLDupTree* tree = NewTree(B_STRING_TYPE);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; i++) texts.push_back("existing entry " + std::to_string(i));
  for (auto& text : texts) {
    ThingRecord key = TextThing(text.c_str());
    ASSERT_EQ(AVLDupAdd(tree, &key, 0), 0);
  }
  ThingRecord key = TextThing("a fresh long key");
  size_t blocks = allocator_.BlocksInUse();
  // Allocation 1 is the node, allocation 2 the copy of the text.
  for (int k = 1; k <= 2; k++) {
    // Counts from the next allocation. With k = 2 the node already exists when the text copy
    // fails, so it must be released for the block count to match.
    allocator_.FailAllocation(k);
    EXPECT_EQ(AVLDupAdd(tree, &key, 7), -1) << "failing allocation " << k;
    EXPECT_EQ(allocator_.BlocksInUse(), blocks);
    EXPECT_EQ(AVLDupGetTreeCount(tree), 20);
    EXPECT_FALSE(AVLDupKeyAndValueExists(tree, &key, 7));
    CheckTreeInvariants(tree);
  }
  // An addition makes just two allocations, so the third is never reached: the add succeeds and
  // the failure count stays at 2.
  allocator_.FailAllocation(3);
  EXPECT_EQ(AVLDupAdd(tree, &key, 7), 0);
  EXPECT_EQ(allocator_.FailedAllocations(), 2);
  AVLDupFreeTree(tree);
}

// A node's links are 32 bits wide and carry its height: four bits in each of
// its two link words, so heights above 15 use both.
TEST_F(AVLDupTreeTest, HeightsAboveFifteenAreKeptInTheLinkWords) {
  AVLDupTree* tree = NewTree(B_INT32_TYPE);
  for (int32_t i = 1; i <= 100000; i++) {
    ThingRecord key = IntThing(0);
    key.int32Value = i;
    ASSERT_EQ(AVLDupAdd(tree, &key, static_cast<uintptr_t>(i)), 0);
  }
  CheckedTree checked = CheckTreeInvariants(tree);  // every stored height against the real one
  // Sixteen levels hold at most 65535 nodes and seventeen hold 131071, so 100000 entries need at
  // least 17, a height that does not fit in four bits.
  EXPECT_EQ(checked.height, 17u);
  // Samples 101 keys from 1 to 99701. Each value equals its key, so a wrong node would show in the
  // answer.
  for (int32_t i = 1; i <= 100000; i += 997) {
    ThingRecord key = IntThing(0);
    key.int32Value = i;
    EXPECT_EQ(AVLDupFind(tree, &key), static_cast<uintptr_t>(i));
  }
  AVLDupFreeTree(tree);
}

// An allocation that a 32-bit link cannot reach (above 2 GiB, or not on an
// 8-byte boundary) is given back, and the addition fails like one out of
// memory, leaving the tree as it was.
TEST_F(AVLDupTreeTest, ANodeALinkCannotReachIsGivenBackAndTheAddFails) {
  // Wraps the test allocator and can slip in one chosen address. An integer key needs no text
  // copy, so that address goes to the new node.
  struct Misplacing {
    TestAllocator* inner;
    void* misplaced = nullptr;  // handed out once, by the next allocation
    int misplacedReleases = 0;
    static void* Allocate(void* self, size_t size) {
      auto* m = static_cast<Misplacing*>(self);
      if (void* block = m->misplaced) {
        m->misplaced = nullptr;
        return block;
      }
      return TestAllocator::Allocate(m->inner, size);
    }
    static void Release(void* self, void* memory) {
      auto* m = static_cast<Misplacing*>(self);
      // These blocks did not come from the inner allocator, which would record them as bad
      // releases, so they are only counted here.
      if (!AVLDupFitsLink(memory)) {
        m->misplacedReleases++;
        return;
      }
      TestAllocator::Release(m->inner, memory);
    }
  };
  alignas(8) static char highBlock[sizeof(AVLDupNode)];  // static storage of a 64-bit program
  if (AVLDupFitsLink(highBlock)) GTEST_SKIP() << "static storage lies below 2 GiB here";
  // The 8 extra bytes keep a node placed at low + 4 inside the block. Blocks start on 8-byte
  // boundaries, so low + 4 is misaligned by four.
  char* low = static_cast<char*>(TestAllocator::Allocate(&allocator_, sizeof(AVLDupNode) + 8));
  ASSERT_NE(low, nullptr);
  void* const misplaced[] = {highBlock, low + 4};

  Misplacing allocator{&allocator_};
  AVLDupTree* tree = AVLDupAllocTree(B_INT64_TYPE, Misplacing::Allocate, Misplacing::Release, &allocator);
  ASSERT_NE(tree, nullptr);
  ThingRecord existing = IntThing(1);
  ASSERT_EQ(AVLDupAdd(tree, &existing, 1), 0);
  for (void* block : misplaced) {
    SCOPED_TRACE(block == highBlock ? "above 2 GiB" : "misaligned");
    allocator.misplaced = block;
    ThingRecord key = IntThing(2);
    int releases = allocator.misplacedReleases;
    EXPECT_EQ(AVLDupAdd(tree, &key, 2), -1);
    // The refused block must come back exactly once: no release would be a leak, two a double
    // release.
    EXPECT_EQ(allocator.misplacedReleases, releases + 1);
    EXPECT_EQ(AVLDupGetTreeCount(tree), 1);
    EXPECT_FALSE(AVLDupKeyAndValueExists(tree, &key, 2));
    CheckTreeInvariants(tree);
  }
  AVLDupFreeTree(tree);
  // Goes straight to the inner allocator that made it; otherwise teardown would report it as
  // leaked.
  TestAllocator::Release(&allocator_, low);
}

TEST_F(AVLDupTreeTest, AllocTreeRefusesUnknownTypesAndShortMemory) {
  EXPECT_EQ(AVLDupAllocTree(B_RAW_TYPE, TestAllocator::Allocate, TestAllocator::Release, &allocator_),
            nullptr);
  EXPECT_EQ(AVLDupAllocTree(0, TestAllocator::Allocate, TestAllocator::Release, &allocator_), nullptr);
  // Here the type is valid, and the null answer comes from the failed allocation of the tree
  // itself.
  allocator_.FailAllocation(1);
  EXPECT_EQ(AVLDupAllocTree(B_INT32_TYPE, TestAllocator::Allocate, TestAllocator::Release, &allocator_),
            nullptr);
  EXPECT_EQ(AVLDupAllocTree(B_INT32_TYPE, nullptr, TestAllocator::Release, &allocator_), nullptr);
  EXPECT_EQ(allocator_.BlocksInUse(), 0u);
}

TEST_F(AVLDupTreeTest, MissingTreeOrKeyIsRefused) {
  AVLDupTree* tree = NewTree(B_INT32_TYPE);
  ThingRecord key = IntThing(1);
  ASSERT_EQ(AVLDupAdd(tree, &key, 4), 0);
  const ThingRecord* cursor = &key;
  // Tests a valid cursor that holds no key, as opposed to the missing cursor passed to
  // AVLDupFindNext.
  const ThingRecord* noKey = nullptr;
  // A missing argument answers -2, distinct from the -1 of an addition that ran out of memory.
  EXPECT_EQ(AVLDupAdd(nullptr, &key, 1), -2);
  EXPECT_EQ(AVLDupAdd(tree, nullptr, 1), -2);
  EXPECT_FALSE(AVLDupDelete(nullptr, &key, 4));
  EXPECT_FALSE(AVLDupDelete(tree, nullptr, 4));
  EXPECT_FALSE(AVLDupKeyAndValueExists(nullptr, &key, 4));
  EXPECT_FALSE(AVLDupKeyAndValueExists(tree, nullptr, 4));
  EXPECT_FALSE(AVLDupChangeValueInPlace(nullptr, &key, 4, 5));
  EXPECT_FALSE(AVLDupChangeValueInPlace(tree, nullptr, 4, 5));
  EXPECT_EQ(AVLDupFind(nullptr, &key), 0u);
  EXPECT_EQ(AVLDupFind(tree, nullptr), 0u);
  EXPECT_EQ(AVLDupFindNext(nullptr, &cursor), 0u);
  EXPECT_EQ(AVLDupFindNext(tree, nullptr), 0u);
  EXPECT_EQ(AVLDupFindPrevious(tree, &noKey), 0u);
  EXPECT_EQ(AVLDupGetTreeCount(nullptr), 0);
  AVLDupFreeTree(nullptr);
  // The refused calls must have left the one entry in place.
  EXPECT_EQ(AVLDupGetTreeCount(tree), 1);
  AVLDupFreeTree(tree);
}

}  // namespace
