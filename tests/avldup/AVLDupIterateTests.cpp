/*
 * Checks ordered walks, neighbour steps, lookups and in-place value changes on a tree that sorts
 * entries by key and then by value. The fixture gives each test an empty INT32 tree and checks
 * afterwards that freeing it returns all memory. Walk turns two Bound descriptions into one
 * AVLDupIterate call and gathers the visited entries through CollectEntry. Its result is compared
 * with a hand-written table and with a filtered std::set. Other tests count comparisons, stop a
 * walk early or rewrite values during it.
 */
#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestAllocator.h"
#include "TreeChecks.h"
#include "avldup/AVLDupTree.h"

namespace {

using Entry = std::pair<int32_t, uintptr_t>;
using Entries = std::vector<Entry>;

ThingRecord Int32Thing(int32_t value) {
  ThingRecord thing = IntThing(0);
  thing.int32Value = value;
  return thing;
}

bool CollectEntry(ThingRecord* key, uintptr_t* value, void* userData) {
  static_cast<Entries*>(userData)->emplace_back(key->int32Value, *value);
  return true;
}

// One end of a walk. Mode -1 places the bound before all entries of the key and +1 after them, so
// value and include have no effect there. Mode 0 places it at the pair of key and value, and
// include then decides whether an entry equal to that pair is visited. When present is false, a
// null key is passed and that end is open.
struct Bound {
  bool present;
  int32_t key;
  int mode;
  uintptr_t value;
  bool include;
};
constexpr Bound NONE = {false, 0, 0, 0, false};

// The start is the low end and the end is the high end in both directions. A backward walk takes
// the same bounds unswapped and must give the same entries in reverse.
Entries Walk(AVLDupTree* tree, bool forward, const Bound& start, const Bound& end) {
  Entries seen;
  ThingRecord startKey = Int32Thing(start.key), endKey = Int32Thing(end.key);
  EXPECT_TRUE(AVLDupIterate(tree, forward, start.present ? &startKey : nullptr, start.mode,
                            start.value, start.include, end.present ? &endKey : nullptr, end.mode,
                            end.value, end.include, CollectEntry, &seen));
  return seen;
}

class AVLDupIterateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = AVLDupAllocTree(B_INT32_TYPE, TestAllocator::Allocate, TestAllocator::Release,
                            &allocator_);
    ASSERT_NE(tree_, nullptr);
  }
  void TearDown() override {
    AVLDupFreeTree(tree_);
    EXPECT_EQ(allocator_.BlocksInUse(), 0u);
  }
  // A failed ASSERT here leaves this helper but not the test that called it, so the test goes on
  // with an entry missing.
  void Add(int32_t key, uintptr_t value) {
    ThingRecord thing = Int32Thing(key);
    ASSERT_EQ(AVLDupAdd(tree_, &thing, value), 0);
  }
  // Keys 1..5, each with the values 10, 20 and 30.
  void AddGrid() {
    // The values go in as 30, 10, 20, so the ascending order seen later must come from the tree
    // and not from the order of insertion.
    for (int32_t key = 1; key <= 5; key++)
      for (uintptr_t value : {30, 10, 20}) Add(key, value);
  }
  TestAllocator allocator_;
  AVLDupTree* tree_ = nullptr;
};

Entries KeysWithAllValues(std::initializer_list<int32_t> keys) {
  Entries result;
  for (int32_t key : keys)
    for (uintptr_t value : {10, 20, 30}) result.emplace_back(key, value);
  return result;
}

Entries Concat(Entries a, const Entries& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(AVLDupIterateTest, BoundsTableInBothDirections) {
  AddGrid();
  struct Case {
    const char* name;
    Bound start;
    Bound end;
    Entries expected;
  };
  const Case cases[] = {
      {"all entries", NONE, NONE, KeysWithAllValues({1, 2, 3, 4, 5})},
      {"all of key 3", {true, 3, -1, 0, false}, {true, 3, +1, 0, false}, KeysWithAllValues({3})},
      {"all of key 3, inclusion flags change nothing",
       {true, 3, -1, 0, true}, {true, 3, +1, 0, true}, KeysWithAllValues({3})},
      {"exactly (3, 20)", {true, 3, 0, 20, true}, {true, 3, 0, 20, true}, {{3, 20}}},
      {"(3, 20) with one end excluded", {true, 3, 0, 20, true}, {true, 3, 0, 20, false}, {}},
      {"entries after (3, 20)", {true, 3, 0, 20, false}, NONE,
       Concat({{3, 30}}, KeysWithAllValues({4, 5}))},
      {"keys strictly above 3", {true, 3, +1, 0, false}, NONE, KeysWithAllValues({4, 5})},
      {"keys strictly below 3", NONE, {true, 3, -1, 0, false}, KeysWithAllValues({1, 2})},
      {"(2, 20) to (4, 20), both included", {true, 2, 0, 20, true}, {true, 4, 0, 20, true},
       Concat(Concat({{2, 20}, {2, 30}}, KeysWithAllValues({3})), {{4, 10}, {4, 20}})},
      {"(2, 20) to (4, 20), both excluded", {true, 2, 0, 20, false}, {true, 4, 0, 20, false},
       Concat(Concat({{2, 30}}, KeysWithAllValues({3})), {{4, 10}})},
      {"a value between two stored values", {true, 3, 0, 15, true}, {true, 3, 0, 25, true},
       {{3, 20}}},
      {"bound keys that are not stored", {true, 0, 0, 99, false}, {true, 6, 0, 0, false},
       KeysWithAllValues({1, 2, 3, 4, 5})},
      {"nothing above the largest key", {true, 5, +1, 0, false}, NONE, {}},
      {"lower bound above upper bound", {true, 4, -1, 0, false}, {true, 2, +1, 0, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(tree_, true, c.start, c.end), c.expected);
    Entries backward = c.expected;
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(Walk(tree_, false, c.start, c.end), backward);
  }
}

// Random trees and random bounds against a filtered model: catches pruning
// that drops or repeats entries in any tree shape.
TEST_F(AVLDupIterateTest, RandomBoundsMatchAFilteredModel) {
  std::mt19937 random(99);
  std::set<Entry> model;
  // The keys and values allow 60 * 10 = 600 different pairs, so 400 can be reached and the loop
  // ends. A repeated pair is skipped, which keeps the tree and the model equal.
  while (model.size() < 400) {
    Entry entry(int32_t(random() % 60), uintptr_t(random() % 10));
    if (model.insert(entry).second) Add(entry.first, entry.second);
  }
  // With equal keys the mode decides before the value: a +1 bound lies after every entry of its
  // key, so (3, 30) is below {3, +1} but not below {3, -1}.
  auto below = [](const Entry& e, const Bound& b) {  // entry < bound
    if (e.first != b.key) return e.first < b.key;
    if (b.mode != 0) return b.mode > 0;
    return e.second < b.value;
  };
  auto above = [](const Entry& e, const Bound& b) {  // entry > bound
    if (e.first != b.key) return e.first > b.key;
    if (b.mode != 0) return b.mode < 0;
    return e.second > b.value;
  };
  // Bound keys run from -2 to 61 while stored keys run from 0 to 59, so bounds also fall outside
  // the tree on both sides. The value 10 is never stored, and about one bound in five is absent.
  auto randomBound = [&]() {
    Bound b = {random() % 5 != 0, int32_t(random() % 64) - 2, int(random() % 3) - 1,
               uintptr_t(random() % 11), random() % 2 == 0};
    return b;
  };
  for (int round = 0; round < 300; round++) {
    Bound start = randomBound(), end = randomBound();
    Entries expected;
    for (const Entry& e : model) {
      // An entry that is neither above nor below equals the bound, which can happen only with mode
      // 0. That is why include changes nothing for the other modes.
      bool afterStart = !start.present || above(e, start) || (start.include && !below(e, start));
      bool beforeEnd = !end.present || below(e, end) || (end.include && !above(e, end));
      if (afterStart && beforeEnd) expected.push_back(e);
    }
    ASSERT_EQ(Walk(tree_, true, start, end), expected) << "round " << round;
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(Walk(tree_, false, start, end), expected) << "round " << round;
  }
}

int g_Comparisons = 0;
int CountingCompareInt32(const ThingRecord* a, const ThingRecord* b) {
  g_Comparisons++;
  return a->int32Value < b->int32Value ? -1 : (a->int32Value > b->int32Value ? 1 : 0);
}

TEST_F(AVLDupIterateTest, NarrowWalkInALargeTreeComparesOnlyAlongTwoPaths) {
  for (int32_t key = 0; key < 10000; key++) Add(key, 0);
  uint32_t height = CheckTreeInvariants(tree_).height;
  // Swapped in after the tree is built, so that insertions are not counted. It must order keys as
  // the tree's own comparison does, or the walk would look in the wrong subtrees.
  tree_->compare = CountingCompareInt32;
  g_Comparisons = 0;
  EXPECT_EQ(Walk(tree_, true, {true, 5000, -1, 0, false}, {true, 5003, +1, 0, false}).size(), 4u);
  // Two bounds along two root-to-leaf paths, and the nodes visited.
  EXPECT_LE(g_Comparisons, int(4 * height + 8));
}

struct StopAfter {
  int calls = 0;
  int limit;
};
// Returns false on the call that reaches the limit. With a limit of 3, the counts 1 and 2 continue
// and 3 stops, so exactly three calls are made. The limit has no default and must be set first.
bool StopOnLimit(ThingRecord*, uintptr_t*, void* userData) {
  StopAfter* stop = static_cast<StopAfter*>(userData);
  return ++stop->calls < stop->limit;
}

TEST_F(AVLDupIterateTest, CallbackStopsTheWalkAtOnce) {
  StopAfter stop;
  stop.limit = 3;
  EXPECT_TRUE(AVLDupIterate(tree_, true, nullptr, 0, 0, false, nullptr, 0, 0, false, StopOnLimit,
                            &stop));
  EXPECT_EQ(stop.calls, 0);  // empty tree: true, no call
  AddGrid();
  for (bool forward : {true, false}) {
    stop.calls = 0;
    EXPECT_FALSE(AVLDupIterate(tree_, forward, nullptr, 0, 0, false, nullptr, 0, 0, false,
                               StopOnLimit, &stop));
    EXPECT_EQ(stop.calls, 3);
    stop.calls = 0;
    // Repeats the early stop with a lower bound. From key 2 upward there are 4 * 3 = 12 entries,
    // enough to reach the limit of 3 in either direction.
    ThingRecord two = Int32Thing(2);
    EXPECT_FALSE(AVLDupIterate(tree_, forward, &two, -1, 0, false, nullptr, 0, 0, false,
                               StopOnLimit, &stop));
    EXPECT_EQ(stop.calls, 3);
  }
  EXPECT_FALSE(AVLDupIterate(tree_, true, nullptr, 0, 0, false, nullptr, 0, 0, false, nullptr,
                             nullptr));
  EXPECT_FALSE(AVLDupIterate(nullptr, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
                             StopOnLimit, &stop));
}

bool AddOneToValue(ThingRecord*, uintptr_t* value, void*) {
  ++*value;
  return true;
}

// Values are part of the sort order, so a callback may change them only in ways that keep the
// entries of a key sorted. Adding one to each turns 10, 20, 30 into 11, 21, 31 and does.
TEST_F(AVLDupIterateTest, CallbackMayRewriteValuesInPlace) {
  AddGrid();
  ThingRecord two = Int32Thing(2);
  EXPECT_TRUE(AVLDupIterate(tree_, true, &two, -1, 0, false, &two, +1, 0, false, AddOneToValue,
                            nullptr));
  EXPECT_EQ(Walk(tree_, true, {true, 2, -1, 0, false}, {true, 2, +1, 0, false}),
            (Entries{{2, 11}, {2, 21}, {2, 31}}));
}

// A step forward lands on the lowest value of the next key, here 10, and a step back on the
// highest value of the previous key, here 30. When there is no such key the result is 0 and the
// cursor stays where it was.
TEST_F(AVLDupIterateTest, FindNextAndPreviousStepOverWholeKeys) {
  AddGrid();
  ThingRecord three = Int32Thing(3);
  const ThingRecord* cursor = &three;
  EXPECT_EQ(AVLDupFindNext(tree_, &cursor), 10u);
  ASSERT_NE(cursor, &three);
  EXPECT_EQ(cursor->int32Value, 4);
  EXPECT_EQ(AVLDupFindPrevious(tree_, &cursor), 30u);
  EXPECT_EQ(cursor->int32Value, 3);
  ThingRecord five = Int32Thing(5), one = Int32Thing(1);
  cursor = &five;
  EXPECT_EQ(AVLDupFindNext(tree_, &cursor), 0u);
  EXPECT_EQ(cursor, &five);
  cursor = &one;
  EXPECT_EQ(AVLDupFindPrevious(tree_, &cursor), 0u);
  EXPECT_EQ(cursor, &one);
  // A key between stored keys steps to its neighbours.
  ThingRecord between = Int32Thing(0);
  cursor = &between;
  EXPECT_EQ(AVLDupFindNext(tree_, &cursor), 10u);
  EXPECT_EQ(cursor->int32Value, 1);
}

// A plain lookup returns the lowest value of the key, and 0 when the key is missing, so a stored 0
// looks the same as no match. A change needs both key and old value to match; otherwise the tree
// stays as it was. The new value 21 still sorts between 10 and 30.
TEST_F(AVLDupIterateTest, FindExistsAndChangeValueInPlace) {
  AddGrid();
  ThingRecord three = Int32Thing(3), nine = Int32Thing(9);
  EXPECT_EQ(AVLDupFind(tree_, &three), 10u);
  EXPECT_EQ(AVLDupFind(tree_, &nine), 0u);
  EXPECT_TRUE(AVLDupKeyAndValueExists(tree_, &three, 20));
  EXPECT_FALSE(AVLDupKeyAndValueExists(tree_, &three, 25));
  EXPECT_FALSE(AVLDupChangeValueInPlace(tree_, &three, 25, 99));
  EXPECT_FALSE(AVLDupChangeValueInPlace(tree_, &nine, 10, 99));
  EXPECT_EQ(Walk(tree_, true, NONE, NONE), KeysWithAllValues({1, 2, 3, 4, 5}));
  EXPECT_TRUE(AVLDupChangeValueInPlace(tree_, &three, 20, 21));
  EXPECT_TRUE(AVLDupKeyAndValueExists(tree_, &three, 21));
  EXPECT_FALSE(AVLDupKeyAndValueExists(tree_, &three, 20));
  EXPECT_EQ(AVLDupGetTreeCount(tree_), 15);
}

}  // namespace
