// Slabs that fall empty go back to their arena while their pool lives, one
// empty slab per class excepted, so that a pool hovering at a slab boundary
// does not take and return slabs over and over.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

#include "ModulePoolFixture.h"

namespace {

constexpr size_t kSlab = 256 * 1024;
constexpr size_t kBlock = 64;
constexpr size_t kBlocksPerSlab = kSlab / kBlock;

class PoolSlabReturn : public ModulePoolFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool Identity() const { return GetParam(); }
  void* Allocate(size_t size) {
    return Identity() ? module_->identity_malloc(pool_, size) : module_->malloc(pool_, size);
  }
  // Bytes of the slabs held in the arena this kind of block comes from.
  size_t ArenaInUse() const {
    kernel::ArenaUse use = kernel::PoolArenaUse();
    return Identity() || use.highBytes == 0 ? use.lowBytesInUse : use.highBytesInUse;
  }
  std::vector<void*> AllocateMany(size_t count) {
    std::vector<void*> blocks;
    for (size_t i = 0; i < count; i++) {
      void* p = Allocate(kBlock);
      EXPECT_NE(p, nullptr);
      if (!p)
        break;
      std::memset(p, static_cast<int>(i), kBlock);
      blocks.push_back(p);
    }
    return blocks;
  }
  void FreeAll(std::vector<void*>& blocks) {
    for (void* p : blocks)
      module_->free(pool_, p);
    blocks.clear();
  }
};

TEST_P(PoolSlabReturn, EmptySlabsGoBackWhileThePoolLives) {
  const size_t before = ArenaInUse();
  std::vector<void*> blocks = AllocateMany(10 * kBlocksPerSlab);
  EXPECT_GE(ArenaInUse(), before + 9 * kSlab);
  FreeAll(blocks);
  EXPECT_EQ(kernel::PoolBytesInUse(pool_), 0u);
  // What stays: the blocks the thread caches (up to two batches of 16 KiB),
  // their slab, and the one empty slab the class keeps.
  EXPECT_LE(ArenaInUse(), before + 3 * kSlab);

  // The returned memory is handed out again, zero-filled or not but usable.
  blocks = AllocateMany(2 * kBlocksPerSlab);
  EXPECT_EQ(blocks.size(), 2 * kBlocksPerSlab);
  FreeAll(blocks);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
}

TEST_P(PoolSlabReturn, AllocatingAndFreeingAtASlabBoundaryTakesNoFreshSlabs) {
  std::vector<void*> base = AllocateMany(4 * kBlocksPerSlab);
  const size_t takenBefore = kernel::PoolArenaUse().slabsTaken;
  for (int round = 0; round < 100; round++) {
    // Three slabs' worth: the thread's cache keeps the blocks freed first
    // and last, so that the middle slab falls empty every round.
    std::vector<void*> extra = AllocateMany(3 * kBlocksPerSlab);
    FreeAll(extra);
  }
  // The first round takes three slabs; later rounds reuse the one kept empty.
  EXPECT_LE(kernel::PoolArenaUse().slabsTaken - takenBefore, 4u);
  FreeAll(base);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
}

INSTANTIATE_TEST_SUITE_P(, PoolSlabReturn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Identity" : "Data";
                         });

}  // namespace
