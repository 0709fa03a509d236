// Sharded trees: every function sees the entries of a plain tree holding the
// same entries, in the same order, whatever shard each entry lives in.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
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

// Making a sharded tree requires a wait function and is refused with a null one. Each test here
// runs on a single thread, so there is no other thread to give way to and the function can be
// empty.
void NoYield() {}

using Entry = std::pair<std::string, uintptr_t>;  // the key as text, so both key types compare alike
using Entries = std::vector<Entry>;

// Passed to a walk as its user data; seen keeps the entries in the order the walk met them, so
// comparing two collectors compares order as well as content.
struct Collector {
  uint32_t typeCode;
  Entries seen;
  size_t stopAfter;  // 0: never stop
};

std::string KeyText(const ThingRecord* key, uint32_t typeCode) {
  if (typeCode == B_STRING_TYPE) {
    // A null text becomes an empty string, because a std::string must not be built from a null
    // pointer.
    const char* text = AVLDupThingText(key);
    return text != nullptr ? text : "";
  }
  return std::to_string(key->int64Value);
}

bool Collect(ThingRecord* key, uintptr_t* value, void* userData) {
  Collector* collector = static_cast<Collector*>(userData);
  collector->seen.emplace_back(KeyText(key, collector->typeCode), *value);
  // The entry is stored before the limit is tested, so stopAfter 1 records one entry and then
  // answers false to end the walk.
  return collector->stopAfter == 0 || collector->seen.size() < collector->stopAfter;
}

// A sharded and a plain tree of one type, given the same changes.
class ShardedAndPlain {
 public:
  explicit ShardedAndPlain(uint32_t typeCode) : typeCode_(typeCode) {
    // Both trees draw on the same allocator, so the destructor's single check for blocks in use
    // covers the two of them.
    sharded_ = AVLDupAllocShardedTree(typeCode, TestAllocator::Allocate, TestAllocator::Release, &allocator_, NoYield, 14);
    plain_ = AVLDupAllocTree(typeCode, TestAllocator::Allocate, TestAllocator::Release, &allocator_);
  }
  ~ShardedAndPlain() {
    AVLDupFreeTree(sharded_);
    AVLDupFreeTree(plain_);
    EXPECT_EQ(allocator_.BlocksInUse(), 0u);
  }
  // The constructor cannot report a failure, so a test asserts this before it uses the trees. A
  // tree that was made but is not sharded fails too, since comparing it would prove nothing.
  bool Made() const { return sharded_ != nullptr && plain_ != nullptr && AVLDupIsSharded(sharded_); }

  ThingRecord Key(int64_t number) {
    ThingRecord key;
    memset(&key, 0, sizeof key);
    if (typeCode_ == B_STRING_TYPE) {
      char text[32];
      // Zero padding keeps texts of non-negative numbers in numeric order when compared byte by
      // byte: 20 becomes 000020 and sorts before 000150, whereas a bare 150 would sort before 20.
      snprintf(text, sizeof text, "key %06lld and more", static_cast<long long>(number));  // out of line
      // The key only points at its text. A deque does not move its elements when it grows at the
      // end, so keys made earlier stay valid as long as this object lives.
      texts_.emplace_back(text);
      AVLDupSetOutOfLineText(&key, texts_.back().c_str());
    } else {
      key.int64Value = number;
    }
    return key;
  }
  void Add(int64_t number, uintptr_t value) {
    ThingRecord key = Key(number);
    // The two answers are compared with each other, not with success, so adding a pair twice is a
    // fair step as long as both trees answer alike. A failed assertion leaves this helper, not the
    // calling test.
    ASSERT_EQ(AVLDupAdd(sharded_, &key, value), AVLDupAdd(plain_, &key, value));
  }
  void Delete(int64_t number, uintptr_t value) {
    ThingRecord key = Key(number);
    ASSERT_EQ(AVLDupDelete(sharded_, &key, value), AVLDupDelete(plain_, &key, value));
  }
  // Walks both trees alike; answers whether they agreed (entries and answer).
  void ExpectSameWalk(bool forward, const int64_t* start, int startMode, uintptr_t startValue, bool includeStart,
                      const int64_t* end, int endMode, uintptr_t endValue, bool includeEnd, size_t stopAfter) {
    // A key is built even for an absent bound; the null pointer passed below is what leaves that
    // side open.
    ThingRecord startKey = Key(start != nullptr ? *start : 0), endKey = Key(end != nullptr ? *end : 0);
    Collector fromSharded = {typeCode_, {}, stopAfter}, fromPlain = {typeCode_, {}, stopAfter};
    bool shardedDone = AVLDupIterate(sharded_, forward, start ? &startKey : nullptr, startMode, startValue, includeStart,
                                     end ? &endKey : nullptr, endMode, endValue, includeEnd, Collect, &fromSharded);
    bool plainDone = AVLDupIterate(plain_, forward, start ? &startKey : nullptr, startMode, startValue, includeStart,
                                   end ? &endKey : nullptr, endMode, endValue, includeEnd, Collect, &fromPlain);
    EXPECT_EQ(fromSharded.seen, fromPlain.seen);
    EXPECT_EQ(shardedDone, plainDone);
  }
  AVLDupTree* sharded() { return sharded_; }
  AVLDupTree* plain() { return plain_; }
  TestAllocator& allocator() { return allocator_; }

 private:
  uint32_t typeCode_;
  TestAllocator allocator_;
  AVLDupTree* sharded_ = nullptr;
  AVLDupTree* plain_ = nullptr;
  std::deque<std::string> texts_;  // the out-of-line texts of the keys made
};

// Values like object addresses: some close together (one shard), some far
// apart (others), several per key so that equal keys are ordered by value.
uintptr_t ValueOf(std::mt19937& random) {
  static const uintptr_t bases[] = {0x10000000, 0x10004000, 0x10100000, 0x2345c000, 0x7ff00000};
  // Offsets are multiples of 8 up to 511 * 8 = 4088, so values of one base stay within 4 KB and
  // the ranges of different bases never overlap.
  return bases[random() % 5] + (random() % 512) * 8;
}

class AVLDupShards : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AVLDupShards, RandomChangesLookTheSameAsInAPlainTree) {
  ShardedAndPlain trees(GetParam());
  ASSERT_TRUE(trees.Made());
  // The fixed seed repeats the same changes on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::vector<std::pair<int64_t, uintptr_t>> added;
  for (int step = 0; step < 3000; step++) {
    // About one step in four deletes, so the trees keep growing while entries also leave them.
    if (!added.empty() && random() % 4 == 0) {
      size_t which = random() % added.size();
      trees.Delete(added[which].first, added[which].second);
      added.erase(added.begin() + static_cast<long>(which));
    } else {
      // Keys run from -50 to 149. The cast comes before the subtraction because the draw is
      // unsigned: a draw of 10 must give -40, not a huge number.
      int64_t number = static_cast<int64_t>(random() % 200) - 50;
      uintptr_t value = ValueOf(random);
      trees.Add(number, value);
      // A pair drawn twice is listed twice, so its second deletion may find nothing; Delete only
      // asks that both trees say the same.
      added.emplace_back(number, value);
    }
  }
  EXPECT_EQ(AVLDupGetTreeCount(trees.sharded()), AVLDupGetTreeCount(trees.plain()));
  // Lookups of entries that are there and of some that are not.
  for (int i = 0; i < 300; i++) {
    // Reaches from -60 to 159, ten numbers past the added keys on either side, so searches also
    // start outside them.
    int64_t number = static_cast<int64_t>(random() % 220) - 60;
    // Even rounds take a value that was added, though mostly under another key; odd rounds draw a
    // new one.
    uintptr_t value = i % 2 == 0 && !added.empty() ? added[random() % added.size()].second : ValueOf(random);
    ThingRecord key = trees.Key(number);
    EXPECT_EQ(AVLDupKeyAndValueExists(trees.sharded(), &key, value), AVLDupKeyAndValueExists(trees.plain(), &key, value));
    EXPECT_EQ(AVLDupFind(trees.sharded(), &key), AVLDupFind(trees.plain(), &key));
    // The pointer is both question and answer, so each tree gets its own, starting at the same
    // key. The answers are compared as text because the trees need not share key records.
    const ThingRecord* nextSharded = &key;
    const ThingRecord* nextPlain = &key;
    EXPECT_EQ(AVLDupFindNext(trees.sharded(), &nextSharded), AVLDupFindNext(trees.plain(), &nextPlain));
    EXPECT_EQ(KeyText(nextSharded, GetParam()), KeyText(nextPlain, GetParam()));
    const ThingRecord* previousSharded = &key;
    const ThingRecord* previousPlain = &key;
    EXPECT_EQ(AVLDupFindPrevious(trees.sharded(), &previousSharded), AVLDupFindPrevious(trees.plain(), &previousPlain));
    EXPECT_EQ(KeyText(previousSharded, GetParam()), KeyText(previousPlain, GetParam()));
  }
  // Walks: every kind of bound, both directions, whole and stopped early.
  struct Bound {
    bool present;
    int64_t key;
    int mode;
    bool include;
  };
  // By number, 20 lies among the added keys, 400 above them and -70 below. A low bound of 400 with
  // a high one of 20 gives an empty range, on which the trees must agree as well.
  const Bound bounds[] = {{false, 0, 0, false}, {true, 20, -1, false}, {true, 20, +1, false},
                          {true, 20, 0, true},  {true, 20, 0, false},  {true, 400, 0, true}, {true, -70, +1, false}};
  uintptr_t pivot = added.empty() ? 0 : added[added.size() / 2].second;
  for (const Bound& low : bounds) {
    for (const Bound& high : bounds) {
      for (bool forward : {true, false}) {
        // Seven low bounds, seven high ones, two directions and four limits make 392 walks for
        // each key type.
        for (size_t stopAfter : {size_t{0}, size_t{1}, size_t{9}, size_t{40}}) {
          // The trace prints the high key as listed, so a failure showing -70 there was walked
          // with 150.
          SCOPED_TRACE(testing::Message() << "low " << low.key << "/" << low.mode << " high " << high.key << "/"
                                          << high.mode << (forward ? " forward" : " backward") << " stop " << stopAfter);
          int64_t highKey = high.key == -70 ? 150 : high.key;  // a high bound below the low one would be empty
          trees.ExpectSameWalk(forward, low.present ? &low.key : nullptr, low.mode, pivot, low.include,
                               high.present ? &highKey : nullptr, high.mode, pivot, high.include, stopAfter);
        }
      }
    }
  }
}

// The lambda names the two runs Texts and Int64; test names must be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(KeyTypes, AVLDupShards, ::testing::Values(B_INT64_TYPE, B_STRING_TYPE),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return info.param == B_STRING_TYPE ? std::string("Texts") : std::string("Int64");
                         });

TEST(AVLDupShardedTree, ChangingAValueInPlaceIsRefused) {
  ShardedAndPlain trees(B_INT64_TYPE);
  ASSERT_TRUE(trees.Made());
  trees.Add(5, 0x10000000);
  ThingRecord key = trees.Key(5);
  // The two values lie far apart, as entries of different shards do. Only the sharded tree is
  // asked, so both still hold the same entry for the closing Delete.
  EXPECT_FALSE(AVLDupChangeValueInPlace(trees.sharded(), &key, 0x10000000, 0x7ff00000));
  EXPECT_TRUE(AVLDupKeyAndValueExists(trees.sharded(), &key, 0x10000000));
  EXPECT_FALSE(AVLDupKeyAndValueExists(trees.sharded(), &key, 0x7ff00000));
  trees.Delete(5, 0x10000000);
}

TEST(AVLDupShardedTree, EachFailedAllocationOfItsMakingLeavesNothingBehind) {
  TestAllocator allocator;
  // Each round lets one more allocation succeed before the failure, until the tree gets made. If
  // making took five, rounds 1 to 5 would fail and round 6 would end the loop.
  for (int k = 1;; k++) {
    SCOPED_TRACE(k);
    allocator.FailAllocation(k);
    AVLDupTree* tree =
        AVLDupAllocShardedTree(B_STRING_TYPE, TestAllocator::Allocate, TestAllocator::Release, &allocator, NoYield, 7);
    if (tree != nullptr) {
      // The allocator is kept across rounds, so its count of failures adds up to one for each
      // earlier round.
      EXPECT_EQ(allocator.FailedAllocations(), k - 1);  // the k-th allocation was never asked for
      EXPECT_TRUE(AVLDupIsSharded(tree));
      AVLDupFreeTree(tree);
      EXPECT_EQ(allocator.BlocksInUse(), 0u);
      break;
    }
    EXPECT_EQ(allocator.BlocksInUse(), 0u);
    EXPECT_EQ(allocator.BadReleases(), 0);
    // Bounds a loop that otherwise ends only on success. Making may take up to 99 allocations; a
    // tree that needs more has to raise this limit.
    ASSERT_LT(k, 100) << "a sharded tree never got made";
  }
  // Refused: no way to wait, a stretch too small or too large.
  EXPECT_EQ(AVLDupAllocShardedTree(B_STRING_TYPE, TestAllocator::Allocate, TestAllocator::Release, &allocator, nullptr, 7),
            nullptr);
  // Stretches 7 and 14 are accepted elsewhere in these tests, so the limits lie between these two
  // values and those.
  for (int stretch : {2, 31}) {
    EXPECT_EQ(AVLDupAllocShardedTree(B_STRING_TYPE, TestAllocator::Allocate, TestAllocator::Release, &allocator, NoYield,
                                     stretch),
              nullptr);
  }
  // A refused call must also give back whatever it had allocated by then.
  EXPECT_EQ(allocator.BlocksInUse(), 0u);
  EXPECT_FALSE(AVLDupIsSharded(nullptr));
}

}  // namespace
