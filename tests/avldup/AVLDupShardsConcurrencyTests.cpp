// Sharded trees changed by many threads at once (run under TSan): writers
// add and delete values of their own while walkers walk the whole tree and
// always find it in entry order; in the end it holds exactly what the
// writers left.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LowMemory.h"
#include "avldup/AVLDupTree.h"

namespace {

// LowMemory for many threads.
struct SharedAllocator {
  std::mutex mutex;
  static void* Allocate(void* self, size_t size) {
    std::lock_guard<std::mutex> lock(static_cast<SharedAllocator*>(self)->mutex);
    return LowMemory::Instance().Allocate(size);
  }
  static void Release(void* self, void* memory) {
    std::lock_guard<std::mutex> lock(static_cast<SharedAllocator*>(self)->mutex);
    LowMemory::Instance().Release(memory);
  }
};

void Yield() { std::this_thread::yield(); }

struct OrderCheck {
  bool first = true;
  int64_t lastKey = 0;
  uintptr_t lastValue = 0;
  int outOfOrder = 0;
  int count = 0;
};

bool CheckOrder(ThingRecord* key, uintptr_t* value, void* userData) {
  OrderCheck* check = static_cast<OrderCheck*>(userData);
  if (!check->first && (key->int64Value < check->lastKey ||
                        (key->int64Value == check->lastKey && *value <= check->lastValue)))
    check->outOfOrder++;
  check->first = false;
  check->lastKey = key->int64Value;
  check->lastValue = *value;
  check->count++;
  return true;
}

TEST(AVLDupShardsConcurrency, WritersOfTheirOwnValuesAndWalkersSeeOneOrderedTree) {
  constexpr int kWriters = 6;
  constexpr int kWalkers = 2;
  constexpr int kRounds = 2000;
  constexpr int kKept = 50;  // values each writer leaves in the tree
  SharedAllocator allocator;
  AVLDupTree* tree = AVLDupAllocShardedTree(B_INT64_TYPE, SharedAllocator::Allocate, SharedAllocator::Release,
                                            &allocator, Yield, 14);
  ASSERT_NE(tree, nullptr);
  std::atomic<int> writing{kWriters};
  std::atomic<int> faults{0};
  std::atomic<int> outOfOrder{0};
  std::atomic<int> walks{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      // Values of one writer lie close together, as one thread's objects do.
      const uintptr_t base = 0x10000000 + static_cast<uintptr_t>(w) * 0x40000;
      for (int round = 0; round < kRounds; round++) {
        ThingRecord key;
        key.int64Value = round % 97;  // keys shared by all writers
        uintptr_t value = base + static_cast<uintptr_t>(round) * 8;
        if (AVLDupAdd(tree, &key, value) != 0) faults++;
        if (!AVLDupKeyAndValueExists(tree, &key, value)) faults++;
        if (round >= kKept && !AVLDupDelete(tree, &key, value)) faults++;
      }
      writing--;
    });
  }
  for (int k = 0; k < kWalkers; k++) {
    threads.emplace_back([&, k] {
      while (writing.load() > 0 || walks.load() < kWalkers) {
        OrderCheck check;
        const bool forward = k == 0;
        if (forward) {
          AVLDupIterate(tree, true, nullptr, 0, 0, false, nullptr, 0, 0, false, CheckOrder, &check);
          outOfOrder += check.outOfOrder;
        }
        int32_t count = AVLDupGetTreeCount(tree);
        if (count < 0 || count > kWriters * kRounds) faults++;
        walks++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(AVLDupGetTreeCount(tree), kWriters * kKept);
  OrderCheck check;
  EXPECT_TRUE(AVLDupIterate(tree, true, nullptr, 0, 0, false, nullptr, 0, 0, false, CheckOrder, &check));
  EXPECT_EQ(check.count, kWriters * kKept);
  EXPECT_EQ(check.outOfOrder, 0);
  AVLDupFreeTree(tree);
}

}  // namespace
