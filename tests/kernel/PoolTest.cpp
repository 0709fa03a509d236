// The area malloc module: alignment, placement below 2 GiB, accounting,
// deleting a pool, fault injection, and the module's reference counting.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

#include "ModulePoolFixture.h"

namespace {

constexpr uintptr_t kTwoGiB = uintptr_t{1} << 31;

bool LogContains(const std::string& text) {
  for (const std::string& line : kernel::LogLines())
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

class Pool : public ModulePoolFixture {
 protected:
  void* Allocate(size_t size) { return module_->malloc(pool_, size); }
  void Free(void* p) { module_->free(pool_, p); }
};

// Identity blocks (position 7) lie below 2 GiB, so that their addresses fit
// 32 bits; every other block of up to 64 KiB comes from the high arena where
// the system gave one. Both kinds are usable to their last byte and freed
// by the one free call.
TEST_F(Pool, IdentityBlocksLieBelowTwoGiBAndOthersInTheHighArena) {
  const kernel::ArenaUse arenas = kernel::PoolArenaUse();
  ASSERT_GT(arenas.lowBytes, 0u);
  const size_t sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 100, 255, 256, 257, 1000,
                          4096, 40000, 65535, 65536, 65537, 1 << 20};
  std::vector<void*> blocks;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    void* p = Allocate(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    if (size <= 65536 && arenas.highBytes > 0) {
      EXPECT_TRUE(reinterpret_cast<uintptr_t>(p) >= kTwoGiB) << "a data block in the low arena";
    }
    std::memset(p, 0xA5, size);
    blocks.push_back(p);
    if (size <= 65536) {
      void* identity = module_->identity_malloc(pool_, size);
      ASSERT_NE(identity, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(identity) % 8, 0u);
      EXPECT_LT(reinterpret_cast<uintptr_t>(identity) + size, kTwoGiB);
      EXPECT_TRUE(kernel::PoolHoldsLiveBlock(pool_, identity));
      std::memset(identity, 0x5A, size);
      blocks.push_back(identity);
    } else {
      EXPECT_EQ(module_->identity_malloc(pool_, size), nullptr) << "cannot lie below 2 GiB";
    }
  }
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), blocks.size());
  for (void* p : blocks)
    Free(p);
  EXPECT_EQ(kernel::PoolBytesInUse(pool_), 0u);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
}

TEST_F(Pool, LiveBlocksNeverOverlap) {
  // Sizes that share and do not share classes, written with a per-block
  // pattern and checked after all were handed out.
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (int i = 0; i < 3000; i++) {
    size_t size = 1 + (static_cast<size_t>(i) * 37) % 700;
    auto* p = static_cast<unsigned char*>(Allocate(size));
    ASSERT_NE(p, nullptr);
    std::memset(p, i & 0xFF, size);
    blocks.emplace_back(p, size);
  }
  for (size_t i = 0; i < blocks.size(); i++) {
    for (size_t j = 0; j < blocks[i].second; j++)
      ASSERT_EQ(blocks[i].first[j], i & 0xFF) << "block " << i;
  }
  for (auto& [p, size] : blocks)
    Free(p);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
}

TEST_F(Pool, BytesInUseCountRoundedBlocks) {
  struct Case {
    size_t request;
    size_t counted;
  };
  const Case cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 24}, {25, 32}, {40, 40}, {250, 256},
                        {257, 320}, {1000, 1024}, {65536, 65536}, {70001, 70016}};
  for (const Case& c : cases) {
    for (bool identity : {false, true}) {
      if (identity && c.request > 65536)
        continue;
      SCOPED_TRACE(testing::Message() << c.request << (identity ? " identity" : ""));
      size_t before = kernel::PoolBytesInUse(pool_);
      void* p = identity ? module_->identity_malloc(pool_, c.request) : Allocate(c.request);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(kernel::PoolBytesInUse(pool_) - before, c.counted);
      EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 1u);
      Free(p);
      EXPECT_EQ(kernel::PoolBytesInUse(pool_), before);
      EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
    }
  }
}

TEST_F(Pool, PoolsAreAccountedSeparately) {
  void* other = module_->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
  ASSERT_NE(other, nullptr);
  void* p = module_->malloc(other, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kernel::PoolBytesInUse(pool_), 0u);
  EXPECT_EQ(kernel::PoolBytesInUse(other), 104u);

  // A block freed to the wrong pool is reported and left alone.
  kernel::ClearLog();
  Free(p);
  EXPECT_TRUE(LogContains("Bug!"));
  EXPECT_EQ(kernel::PoolBytesInUse(other), 104u);
  module_->free(other, p);
  EXPECT_EQ(kernel::PoolBytesInUse(other), 0u);
  EXPECT_EQ(module_->delete_pool(other), B_OK);
}

// Frees of addresses that are no block of the pool: each is reported, changes
// no count, and never reaches a free list (it would be handed out again).
TEST_F(Pool, FreesOfNonBlocksAreReportedAndIgnored) {
  auto* block = static_cast<char*>(Allocate(48));
  auto* large = static_cast<char*>(Allocate(100000));
  ASSERT_NE(block, nullptr);
  ASSERT_NE(large, nullptr);
  std::memset(large, 0, 100000);
  void* gone = module_->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
  ASSERT_NE(gone, nullptr);
  void* ofDeletedPool = module_->malloc(gone, 48);  // its slab belongs to nobody afterwards
  ASSERT_NE(ofDeletedPool, nullptr);
  ASSERT_EQ(module_->delete_pool(gone), B_OK);
  struct Case {
    const char* what;
    void* address;
  };
  const Case cases[] = {
      {"inside a small block", block + 16},
      {"one byte into a small block", block + 1},
      {"a block of a deleted pool", ofDeletedPool},
      {"inside a large block", large + 64},
  };
  size_t bytes = kernel::PoolBytesInUse(pool_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    Free(c.address);
    EXPECT_TRUE(LogContains("is not a block of pool"));
    EXPECT_EQ(kernel::PoolBytesInUse(pool_), bytes);
    EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 2u);
  }
  for (int i = 0; i < 100; i++) {
    void* p = Allocate(48);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, block + 16);
    EXPECT_NE(p, block + 1);
    EXPECT_NE(p, ofDeletedPool);
  }
  // A handle that is no pool, aligned like one or not, is reported before
  // the block is looked at.
  alignas(64) char notAPool[128] = {};
  for (void* handle : {static_cast<void*>(notAPool), static_cast<void*>(notAPool + 8)}) {
    kernel::ClearLog();
    module_->free(handle, block);
    EXPECT_TRUE(LogContains("is not a pool"));
    EXPECT_EQ(module_->malloc(handle, 16), nullptr);
  }
  Free(block);
  Free(large);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 100u);
}

// One thread moving among more pools than it keeps caches for: every pool
// gets its own blocks back and its counts stay exact.
TEST_F(Pool, AThreadSwitchingAmongManyPoolsKeepsThemApart) {
  constexpr int kPools = 6;
  void* pools[kPools];
  std::vector<void*> blocks[kPools];
  for (void*& pool : pools) {
    pool = module_->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
    ASSERT_NE(pool, nullptr);
  }
  kernel::ClearLog();
  for (int round = 0; round < 300; round++) {
    int which = (round * 7) % kPools;
    blocks[which].push_back(module_->malloc(pools[which], 16 + round % 200));
    ASSERT_NE(blocks[which].back(), nullptr);
    int other = (round * 5 + 1) % kPools;
    if (round % 3 == 0 && !blocks[other].empty()) {
      module_->free(pools[other], blocks[other].back());
      blocks[other].pop_back();
    }
  }
  for (int i = 0; i < kPools; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kernel::PoolAllocationsInUse(pools[i]), blocks[i].size());
    for (void* p : blocks[i])
      module_->free(pools[i], p);
    EXPECT_EQ(kernel::PoolAllocationsInUse(pools[i]), 0u);
    EXPECT_EQ(kernel::PoolBytesInUse(pools[i]), 0u);
    EXPECT_EQ(module_->delete_pool(pools[i]), B_OK);
  }
  EXPECT_FALSE(LogContains("Bug!"));
}

TEST_F(Pool, DeletingAPoolReleasesEveryBlockAtOnce) {
  int livePools = kernel::LivePoolCount();
  void* doomed = module_->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
  ASSERT_NE(doomed, nullptr);
  EXPECT_EQ(kernel::LivePoolCount(), livePools + 1);
  for (int i = 0; i < 2000; i++)
    ASSERT_NE(module_->malloc(doomed, static_cast<size_t>(16 + i * 13)), nullptr);
  ASSERT_NE(module_->malloc(doomed, 3 << 20), nullptr);  // a large block, on the C heap
  EXPECT_GT(kernel::PoolAllocationsInUse(doomed), 2000u);
  // Nothing is freed one by one: the leak checker of the sanitizer build
  // shows that the large block went with the pool.
  EXPECT_EQ(module_->delete_pool(doomed), B_OK);
  EXPECT_EQ(kernel::LivePoolCount(), livePools);
  EXPECT_EQ(kernel::PoolBytesInUse(doomed), 0u);

  // The memory is handed out again to a new pool.
  void* fresh = module_->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
  ASSERT_NE(fresh, nullptr);
  void* p = module_->malloc(fresh, 64);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0, 64);
  EXPECT_EQ(module_->delete_pool(fresh), B_OK);

  kernel::ClearLog();
  EXPECT_EQ(module_->delete_pool(doomed), B_BAD_VALUE);  // deleted twice
  EXPECT_TRUE(LogContains("Bug!"));
}

TEST_F(Pool, CallocClearsAndRefusesOverflow) {
  auto* p = static_cast<unsigned char*>(Allocate(48));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xFF, 48);
  Free(p);  // the next 48-byte block is likely this dirty one
  auto* q = static_cast<unsigned char*>(module_->calloc(pool_, 6, 8));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 48; i++)
    ASSERT_EQ(q[i], 0);
  Free(q);
  EXPECT_EQ(module_->calloc(pool_, SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
}

TEST_F(Pool, ReallocKeepsContentsAcrossClasses) {
  auto* p = static_cast<char*>(module_->realloc(pool_, nullptr, 10));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789", 10);
  for (size_t size : {12, 300, 70000, 200, 5}) {
    SCOPED_TRACE(size);
    p = static_cast<char*>(module_->realloc(pool_, p, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789", size < 10 ? size : 10), 0);
    if (size > 10)
      std::memset(p + 10, 'x', size - 10);
  }
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 1u);
  EXPECT_EQ(module_->realloc(pool_, p, 0), nullptr);  // frees
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
}

TEST_F(Pool, RefuseAboveFailsOnlyLargerRequests) {
  kernel::PoolRefuseAbove(100);
  void* fits = Allocate(100);
  EXPECT_NE(fits, nullptr);
  EXPECT_EQ(Allocate(101), nullptr);
  EXPECT_EQ(module_->calloc(pool_, 2, 51), nullptr);
  EXPECT_EQ(module_->realloc(pool_, fits, 500), nullptr);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 1u);  // the failed realloc kept the block
  Free(fits);
  kernel::PoolResetFaults();
  void* p = Allocate(101);
  EXPECT_NE(p, nullptr);
  Free(p);
}

TEST_F(Pool, FailAllocationFailsTheKthAttemptOnce) {
  for (int k = 1; k <= 4; k++) {
    SCOPED_TRACE(k);
    kernel::PoolFailAllocation(k);
    std::vector<void*> got;
    for (int attempt = 1; attempt <= 6; attempt++) {
      void* p = Allocate(32);
      EXPECT_EQ(p == nullptr, attempt == k) << "attempt " << attempt;
      if (p)
        got.push_back(p);
    }
    for (void* p : got)
      Free(p);
  }
  // It applies to every pool, counts refused attempts, and reset disarms it.
  void* other = module_->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
  ASSERT_NE(other, nullptr);
  kernel::PoolFailAllocation(2);
  void* first = module_->malloc(other, 8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(module_->malloc(other, 8), nullptr);
  module_->free(other, first);
  // Identity allocations count like any other.
  kernel::PoolFailAllocation(2);
  void* data = Allocate(24);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(module_->identity_malloc(pool_, 24), nullptr);
  EXPECT_FALSE(kernel::PoolFaultPending());
  Free(data);
  kernel::PoolFailAllocation(1);
  kernel::PoolResetFaults();
  void* p = Allocate(8);
  EXPECT_NE(p, nullptr);
  Free(p);
  EXPECT_EQ(module_->delete_pool(other), B_OK);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
}

TEST_F(Pool, CountsFollowBlocksAcrossThreads) {
  std::vector<void*> blocks;
  std::thread([&] {
    for (int i = 0; i < 500; i++)
      blocks.push_back(Allocate(20));
  }).join();  // the thread's cache goes back to the pool as it ends
  EXPECT_EQ(kernel::PoolBytesInUse(pool_), 500u * 24);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 500u);
  for (void* p : blocks)
    Free(p);  // freed by another thread than the one that allocated
  EXPECT_EQ(kernel::PoolBytesInUse(pool_), 0u);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(Pool, FreedBlocksArePoisonedUnderAddressSanitizer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* p = static_cast<volatile char*>(Allocate(40));
  ASSERT_NE(p, nullptr);
  p[39] = 1;
  EXPECT_DEATH(p[40] = 1, "use-after-poison");  // past the requested size
  Free(const_cast<char*>(p));
  EXPECT_DEATH(p[0] = 1, "use-after-poison");
  kernel::ClearLog();
  Free(const_cast<char*>(p));  // a second free is reported, not obeyed
  EXPECT_TRUE(LogContains("freed twice"));
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
}
#endif

TEST(PoolModule, IsReferenceCountedByName) {
  int before = kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME);
  module_info* first = nullptr;
  module_info* second = nullptr;
  ASSERT_EQ(kernel::get_module(AREA_MALLOC_MODULE_NAME, &first), B_OK);
  ASSERT_EQ(kernel::get_module(AREA_MALLOC_MODULE_NAME, &second), B_OK);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first->name, AREA_MALLOC_MODULE_NAME);
  auto* table = reinterpret_cast<area_malloc_module_info*>(first);
  for (void* slot : {reinterpret_cast<void*>(table->create_pool),
                     reinterpret_cast<void*>(table->delete_pool),
                     reinterpret_cast<void*>(table->malloc),
                     reinterpret_cast<void*>(table->calloc),
                     reinterpret_cast<void*>(table->realloc),
                     reinterpret_cast<void*>(table->free)})
    EXPECT_NE(slot, nullptr);
  EXPECT_EQ(kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME), before + 2);
  EXPECT_EQ(kernel::put_module(AREA_MALLOC_MODULE_NAME), B_OK);
  EXPECT_EQ(kernel::put_module(AREA_MALLOC_MODULE_NAME), B_OK);
  EXPECT_EQ(kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME), before);
}

TEST(PoolModule, UnknownNamesFaultsAndUnheldPutsAreRefused) {
  module_info* info = nullptr;
  EXPECT_EQ(kernel::get_module("generic/no_such/v1", &info), B_NAME_NOT_FOUND);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(kernel::put_module("generic/no_such/v1"), B_NAME_NOT_FOUND);

  int before = kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME);
  kernel::FailNextGetModule(B_NO_MEMORY);
  EXPECT_EQ(kernel::get_module(AREA_MALLOC_MODULE_NAME, &info), B_NO_MEMORY);
  EXPECT_EQ(kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME), before);
  ASSERT_EQ(kernel::get_module(AREA_MALLOC_MODULE_NAME, &info), B_OK);  // once only
  EXPECT_EQ(kernel::put_module(AREA_MALLOC_MODULE_NAME), B_OK);

  if (before == 0) {
    kernel::ClearLog();
    EXPECT_EQ(kernel::put_module(AREA_MALLOC_MODULE_NAME), B_BAD_VALUE);
    EXPECT_TRUE(LogContains("Bug!"));
    EXPECT_EQ(kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME), 0);
  }
}

}  // namespace
