// The pools' memory as the system maps it: blocks of 2 MiB and more are
// mappings of their own on a 2 MiB boundary that ask for transparent huge
// pages, and the arenas become usable a whole huge page at a time, so that a
// fork copies one page-table entry per 2 MiB. Read from /proc/self/smaps;
// skipped on a kernel without transparent huge pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

#include "ModulePoolFixture.h"

namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;
constexpr size_t kHeader = 32;  // a large block's header, in front of it

struct Mapping {
  bool found = false;
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string permissions;
  std::string flags;  // VmFlags; "hg": huge pages asked for
};

// The mapping of this process that holds `p`.
Mapping MappingOf(const void* p) {
  uintptr_t address = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping current;
  bool inside = false;
  while (std::getline(smaps, line)) {
    if (line.rfind("VmFlags:", 0) == 0) {
      if (inside) {
        current.flags = line.substr(8);
        return current;
      }
      continue;
    }
    unsigned long start = 0, end = 0;
    char permissions[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, permissions) == 3 && line.find(':') > line.find(' ')) {
      inside = address >= start && address < end;
      current = Mapping{true, start, end, permissions, ""};
    }
  }
  return Mapping{};
}

bool AsksForHugePages(const Mapping& m) {
  std::istringstream words(m.flags);
  std::string word;
  while (words >> word)
    if (word == "hg")
      return true;
  return false;
}

class PoolHugePages : public ModulePoolFixture {
 protected:
  void SetUp() override {
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", R_OK) != 0)
      GTEST_SKIP() << "this kernel has no transparent huge pages";
    ModulePoolFixture::SetUp();
  }
};

// Below 2 MiB a large block comes from the C heap; from 2 MiB up it is a
// mapping of exactly its header and bytes rounded to pages, on a huge page
// boundary, with huge pages asked for, and usable to its last byte.
TEST_F(PoolHugePages, BlocksFromTwoMiBUpAreAlignedMappingsOfTheirOwn) {
  struct Case {
    size_t size;
    bool mapped;
  };
  const Case cases[] = {
      {65537, false}, {kHuge - 16, false}, {kHuge, true}, {kHuge + 1, true}, {5 * kHuge + 4093, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto* p = static_cast<unsigned char*>(module_->malloc(pool_, c.size));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, c.size);
    EXPECT_EQ(p[c.size - 1], 0x5A);
    Mapping m = MappingOf(p);
    ASSERT_TRUE(m.found);
    uintptr_t header = reinterpret_cast<uintptr_t>(p) - kHeader;
    if (c.mapped) {
      size_t rounded = (c.size + 15) & ~size_t{15};
      EXPECT_EQ(header % kHuge, 0u);
      EXPECT_EQ(m.start, header);
      EXPECT_EQ(m.end, header + ((kHeader + rounded + 4095) & ~uintptr_t{4095}));
      EXPECT_TRUE(AsksForHugePages(m)) << m.flags;
    } else {
      EXPECT_NE(m.start, header) << "a heap block has a mapping of its own";
    }
    EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 1u);
    module_->free(pool_, p);
    EXPECT_EQ(kernel::PoolAllocationsInUse(pool_), 0u);
    if (c.mapped) {
      EXPECT_FALSE(MappingOf(p).found) << "a freed block's mapping is still there";
    }
  }
}

// realloc moves contents into and out of a mapped block, and deleting the
// pool unmaps the blocks it still holds.
TEST_F(PoolHugePages, ReallocAndPoolDeletionHandleMappedBlocks) {
  auto* p = static_cast<unsigned char*>(module_->malloc(pool_, 1000));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 1000; i++)
    p[i] = static_cast<unsigned char>(i * 7);
  p = static_cast<unsigned char*>(module_->realloc(pool_, p, 3 * kHuge));
  ASSERT_NE(p, nullptr);
  std::memset(p + 1000, 0xEE, 3 * kHuge - 1000);
  p = static_cast<unsigned char*>(module_->realloc(pool_, p, 500));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 500; i++)
    ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7)) << i;
  module_->free(pool_, p);

  void* kept = module_->malloc(pool_, 4 * kHuge);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(MappingOf(kept).found);
  ASSERT_EQ(module_->delete_pool(pool_), B_OK);
  pool_ = nullptr;
  EXPECT_FALSE(MappingOf(kept).found) << "the deleted pool's block is still mapped";
}

// A block of either arena lies in a readable and writable mapping that asks
// for huge pages and covers the whole huge page around it.
TEST_F(PoolHugePages, ArenasBecomeUsableAWholeHugePageAtATime) {
  struct Case {
    const char* what;
    bool identity;
  };
  for (const Case& c : {Case{"data block", false}, Case{"identity block", true}}) {
    SCOPED_TRACE(c.what);
    void* p = c.identity ? module_->identity_malloc(pool_, 64) : module_->malloc(pool_, 64);
    ASSERT_NE(p, nullptr);
    Mapping m = MappingOf(p);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.permissions.substr(0, 2), "rw");
    EXPECT_TRUE(AsksForHugePages(m)) << m.flags;
    uintptr_t address = reinterpret_cast<uintptr_t>(p);
    EXPECT_LE(m.start, address & ~(kHuge - 1));
    EXPECT_GE(m.end, (address & ~(kHuge - 1)) + kHuge);
    module_->free(pool_, p);
  }
}

}  // namespace
