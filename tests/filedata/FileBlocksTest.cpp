// File memory blocks: lookup by offset, adding blocks, growth under a short
// pool, packing, releasing, and reservations against the volume's limit.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "filedata/FileBlocks.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/VolumeFixture.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

uint8_t PatternByte(uint32_t offset) { return static_cast<uint8_t>(offset * 7 + 3); }

class FileBlocks : public VolumeFixture {
 protected:
  void SetUp() override {
    VolumeFixture::SetUp();
    baselineBytes_ = kernel::PoolBytesInUse(volume->poolHandle);
    baselineTotal_ = volume->totalFileSize;
    file_ = AllocateFileFSO(volume, "data");
    ASSERT_NE(file_, nullptr);
    fileBytes_ = kernel::PoolBytesInUse(volume->poolHandle);
    kernel::ClearLog();
  }
  void TearDown() override {
    kernel::PoolResetFaults();
    if (file_ != nullptr) {
      // The blocks these tests add directly were never reserved; releasing
      // gives back exactly what the file holds.
      const int64_t held = static_cast<int64_t>(Data().heldSize);
      const int64_t totalBefore = volume->totalFileSize;
      DeallocateFileContents(volume, file_);
      EXPECT_EQ(volume->totalFileSize, totalBefore - held);
      volume->totalFileSize = baselineTotal_;
      EXPECT_EQ(DeallocateAnyFSO(volume, file_), 0);
      // Every block, tree node and tree went back to the pool.
      EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), baselineBytes_);
    }
    VolumeFixture::TearDown();
  }

  FileExtension& Data() { return file_->file; }

  // Makes `bytes` of the allocation file data, filled with the offset pattern.
  void MakeData(uint32_t bytes) {
    ASSERT_LE(bytes, Data().allocatedSize);
    Data().dataSize = bytes;
    for (uint32_t offset = 0; offset < bytes;) {
      uint64_t available = 0;
      uint8_t* p = GetFileBufferAtOffset(file_, offset, &available);
      ASSERT_NE(p, nullptr) << offset;
      for (uint32_t i = 0; i < available && offset < bytes; ++i, ++offset) p[i] = PatternByte(offset);
    }
  }

  // Every addressable byte, read piece by piece as the file operations do.
  std::vector<uint8_t> Contents() {
    std::vector<uint8_t> bytes;
    while (bytes.size() < Data().allocatedSize) {
      uint64_t available = 0;
      const uint8_t* p = GetFileBufferAtOffset(file_, static_cast<uint32_t>(bytes.size()), &available);
      if (p == nullptr || available == 0) break;
      bytes.insert(bytes.end(), p, p + available);
    }
    return bytes;
  }

  void ExpectPatternThenZeros(uint32_t dataBytes) {
    const std::vector<uint8_t> bytes = Contents();
    ASSERT_EQ(bytes.size(), Data().allocatedSize);
    for (uint32_t offset = 0; offset < bytes.size(); ++offset) {
      const uint8_t expected = offset < dataBytes ? PatternByte(offset) : 0;
      ASSERT_EQ(bytes[offset], expected) << "offset " << offset;
    }
  }

  // Sizes of the collection's blocks in offset order.
  std::vector<uint32_t> BlockSizes() {
    std::vector<int64_t> starts;
    if (Data().blockCollection == nullptr) return {};
    AVLDupIterate(
        Data().blockCollection, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
        [](ThingRecord* key, uintptr_t*, void* out) {
          static_cast<std::vector<int64_t>*>(out)->push_back(key->int64Value);
          return true;
        },
        &starts);
    std::vector<uint32_t> sizes;
    for (size_t i = 0; i < starts.size(); ++i) {
      const int64_t end = i + 1 < starts.size() ? starts[i + 1] : int64_t(Data().allocatedSize);
      sizes.push_back(static_cast<uint32_t>(end - starts[i]));
    }
    if (!starts.empty()) {
      EXPECT_EQ(starts[0], 0);
    }
    return sizes;
  }

  // Gives the file one block of `bytes` holding the pattern, as packing leaves it.
  void MakeSingleBlockFile(uint32_t bytes) {
    ASSERT_TRUE(AddMemoryToFile(volume, file_, bytes));
    MakeData(bytes);
    PackFileMemory(volume, file_);
    ASSERT_NE(Data().singleBlock, nullptr);
    ASSERT_EQ(Data().blockCollection, nullptr);
    ASSERT_EQ(Data().allocatedSize, bytes);
  }

  std::string File() { return FSOAsString(file_); }

  // Leaves freed, non-zero blocks of `bytes` in the pool, so that the next
  // blocks of that size are likely to reuse dirty memory.
  void DirtyPool(uint32_t bytes) {
    void* blocks[4];
    for (void*& block : blocks) {
      block = volume->poolAllocate(volume->poolHandle, bytes);
      ASSERT_NE(block, nullptr);
      memset(block, 0xEE, bytes);
    }
    for (void* block : blocks) volume->poolFree(volume->poolHandle, block);
  }

  FSO* file_ = nullptr;
  size_t baselineBytes_ = 0;  // before the file was made
  size_t fileBytes_ = 0;      // with the bare file record
  int64_t baselineTotal_ = 0;
};

// ---- Lookup ---------------------------------------------------------------------

TEST_F(FileBlocks, LookupInASingleBlockStopsAtTheAllocation) {
  uint64_t available = 99;
  EXPECT_EQ(GetFileBufferAtOffset(file_, 0, &available), nullptr);  // no memory at all
  MakeSingleBlockFile(100);
  uint8_t* block = static_cast<uint8_t*>(Data().singleBlock);
  EXPECT_EQ(GetFileBufferAtOffset(file_, 0, &available), block);
  EXPECT_EQ(available, 100u);
  EXPECT_EQ(GetFileBufferAtOffset(file_, 99, &available), block + 99);
  EXPECT_EQ(available, 1u);
  EXPECT_EQ(GetFileBufferAtOffset(file_, 100, &available), nullptr);
  EXPECT_EQ(GetFileBufferAtOffset(file_, 0xFFFFFFFFu, &available), nullptr);
  EXPECT_TRUE(kernel::LogLines().empty());  // running off the end is not a fault
}

TEST_F(FileBlocks, LookupAcrossACollectionFindsEachBlockAndItsRest) {
  for (uint32_t size : {100u, 50u, 200u}) ASSERT_TRUE(AddMemoryToFile(volume, file_, size));
  ASSERT_EQ(Data().allocatedSize, 350u);
  struct Probe {
    uint32_t offset;
    uint64_t available;
  };
  const Probe probes[] = {{0, 100}, {99, 1}, {100, 50}, {120, 30}, {149, 1}, {150, 200}, {349, 1}};
  for (const Probe& probe : probes) {
    uint64_t available = 0;
    uint8_t* p = GetFileBufferAtOffset(file_, probe.offset, &available);
    ASSERT_NE(p, nullptr) << probe.offset;
    EXPECT_EQ(available, probe.available) << probe.offset;
    // The whole rest of the block is addressable from there (ASan checks it).
    memset(p, 0xAB, available);
  }
  uint64_t available = 0;
  EXPECT_EQ(GetFileBufferAtOffset(file_, 350, &available), nullptr);
  EXPECT_TRUE(kernel::LogLines().empty());
}

TEST_F(FileBlocks, LookupReportsAMissingBlock) {
  ExpectBugLines("KOMU:GetFileBufferAtOffset Bug!");
  for (uint32_t size : {100u, 50u}) ASSERT_TRUE(AddMemoryToFile(volume, file_, size));
  // Take the first block out of the collection behind the file's back.
  ThingRecord key{};
  key.int64Value = 0;
  uint64_t available = 0;
  uint8_t* first = GetFileBufferAtOffset(file_, 0, &available);
  ASSERT_TRUE(AVLDupDelete(Data().blockCollection, &key, reinterpret_cast<uintptr_t>(first)));
  EXPECT_EQ(GetFileBufferAtOffset(file_, 10, &available), nullptr);
  ASSERT_EQ(kernel::LogLines().size(), 1u);
  EXPECT_EQ(kernel::LogLines()[0],
            "KOMU:GetFileBufferAtOffset Bug!  Unable to find block containing file offset 10 in " + File() + "!");
  volume->poolFree(volume->poolHandle, first);

  // An allocation with neither a block nor a collection behind it.
  DeallocateBlockCollection(volume, file_);
  Data().allocatedSize = 10;
  kernel::ClearLog();
  EXPECT_EQ(GetFileBufferAtOffset(file_, 0, &available), nullptr);
  EXPECT_EQ(kernel::LogLines().size(), 1u);
  Data().allocatedSize = 0;
}

// ---- Adding blocks -------------------------------------------------------------

TEST_F(FileBlocks, AddingToASingleBlockMakesATwoBlockCollection) {
  MakeSingleBlockFile(100);
  DirtyPool(50);
  ASSERT_TRUE(AddMemoryToFile(volume, file_, 50));
  EXPECT_EQ(Data().singleBlock, nullptr);
  ASSERT_NE(Data().blockCollection, nullptr);
  EXPECT_EQ(Data().allocatedSize, 150u);
  EXPECT_EQ(BlockSizes(), (std::vector<uint32_t>{100, 50}));
  uint64_t available = 0;
  ASSERT_NE(GetFileBufferAtOffset(file_, 120, &available), nullptr);
  EXPECT_EQ(available, 30u);
  ExpectPatternThenZeros(100);  // old data kept, the new block zero-filled
}

TEST_F(FileBlocks, AddingRefusesAnEmptyBlockAndOneBeyondTheLargestOffset) {
  EXPECT_FALSE(AddMemoryToFile(volume, file_, 0));
  ASSERT_EQ(kernel::LogLines().size(), 1u);
  EXPECT_EQ(kernel::LogLines()[0], "KOMU:AddMemoryToFile Bad input parameters!");

  // Block starts are signed 64-bit keys: nothing may reach past INT64_MAX,
  // and the sum of the allocation and the new size is not allowed to wrap.
  const uint64_t nearTheEnd = uint64_t(INT64_MAX) - 0x10;
  Data().allocatedSize = nearTheEnd;
  EXPECT_FALSE(AddMemoryToFile(volume, file_, 0x20));
  EXPECT_FALSE(AddMemoryToFile(volume, file_, UINT64_MAX - 0x10));
  EXPECT_EQ(Data().allocatedSize, nearTheEnd);
  EXPECT_EQ(Data().blockCollection, nullptr);
  Data().allocatedSize = 0;
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), fileBytes_);
}

// Fails each allocation of adding a block to a single-block file in turn:
// every failure leaves a consistent file that still holds its data, and
// releases what it took.
TEST_F(FileBlocks, AddingSurvivesEveryAllocationFailure) {
  MakeSingleBlockFile(100);
  const std::string expectedMessages[] = {
      "KOMU:AddMemoryToFile Out of memory while allocating 50 bytes to be added to " + File() + ".",
      "KOMU:AddMemoryToFile Unable to create blocks collection AVL tree for " + File() + ", out of memory?",
      "KOMU:AddMemoryToFile Unable to add original block to AVL tree for " + File() + ", out of memory?",
      "KOMU:AddMemoryToFile Unable to add new block to AVL tree for " + File() + ", out of memory?",
  };
  int failures = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    const size_t bytesBefore = kernel::PoolBytesInUse(volume->poolHandle);
    const bool hadCollection = Data().blockCollection != nullptr;
    kernel::ClearLog();
    kernel::PoolFailAllocation(k);
    const bool added = AddMemoryToFile(volume, file_, 50);
    kernel::PoolResetFaults();
    if (added) break;
    ASSERT_LT(failures, 4);
    ASSERT_EQ(kernel::LogLines().size(), 1u);
    EXPECT_EQ(kernel::LogLines()[0], expectedMessages[failures]);
    ++failures;
    EXPECT_EQ(Data().allocatedSize, 100u);
    EXPECT_TRUE(Data().singleBlock == nullptr || Data().blockCollection == nullptr);
    ExpectPatternThenZeros(100);
    // Only the collection holding the former single block may have stayed.
    if (hadCollection || Data().blockCollection == nullptr) {
      EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), bytesBefore);
    }
  }
  EXPECT_EQ(failures, 4);
  EXPECT_EQ(Data().allocatedSize, 150u);
  EXPECT_EQ(BlockSizes(), (std::vector<uint32_t>{100, 50}));
  ExpectPatternThenZeros(100);
}

// ---- Growth ----------------------------------------------------------------------

struct GrowthCase {
  const char* what;
  size_t refuseAbove;              // pool refuses larger allocations; 0: no limit
  uint32_t start;                  // allocatedSize before (one block), 0 for none
  uint32_t target;
  std::vector<uint32_t> failedChunks;
  bool grown;
  std::vector<uint32_t> blocksAfter;
};

class FileBlocksGrowth : public FileBlocks, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(FileBlocksGrowth, HalvesChunksDownToTheFloor) {
  const GrowthCase& c = GetParam();
  for (uint32_t size : c.blocksAfter) DirtyPool(size);
  if (c.start > 0) {
    ASSERT_TRUE(AddMemoryToFile(volume, file_, c.start));
  }
  kernel::ClearLog();
  kernel::PoolRefuseAbove(c.refuseAbove);
  EXPECT_EQ(EnlargeFileTotalAllocation(volume, file_, c.target), c.grown);
  kernel::PoolResetFaults();

  std::vector<std::string> expected;
  for (uint32_t chunk : c.failedChunks)
    expected.push_back("KOMU:EnlargeFileTotalAllocation while expanding " + File() + " to " +
                       std::to_string(c.target) + " bytes, allocation of " + std::to_string(chunk) +
                       " bytes failed.");
  uint32_t allocated = 0;
  for (uint32_t size : c.blocksAfter) allocated += size;
  if (!c.grown)
    expected.push_back("KOMU:EnlargeFileTotalAllocation wasn't able to allocate memory for requested file total of " +
                       std::to_string(c.target) + " (got " + std::to_string(allocated) + " now) for " + File() + ".");
  // Each refused chunk also leaves AddMemoryToFile's own line before ours.
  std::vector<std::string> ours;
  for (const std::string& line : kernel::LogLines())
    if (line.rfind("KOMU:EnlargeFileTotalAllocation", 0) == 0) ours.push_back(line);
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(Data().allocatedSize, allocated);
  EXPECT_EQ(BlockSizes(), c.blocksAfter);
  ExpectPatternThenZeros(0);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, FileBlocksGrowth,
    ::testing::Values(
        GrowthCase{"refuse above 3000", 3000, 0, 10000, {10000, 5000}, true, {2500, 2500, 2500, 2500}},
        GrowthCase{"refuse above 500: gives up after 625, the floor", 500, 0, 10000,
                   {10000, 5000, 2500, 1250, 625}, false, {}},
        GrowthCase{"shortfall 100 has the 64-byte floor", 99, 0, 100, {100}, false, {}},
        GrowthCase{"plenty of memory: one block", 0, 0, 10000, {}, true, {10000}},
        GrowthCase{"never overshoots: the last block is cut to the target", 600, 0, 1001, {1001}, true,
                   {500, 500, 1}},
        GrowthCase{"grows on top of what is there", 3000, 1000, 9000, {8000, 4000}, true,
                   {1000, 2000, 2000, 2000, 2000}},
        GrowthCase{"already large enough", 0, 1000, 1000, {}, true, {1000}}),
    [](const ::testing::TestParamInfo<GrowthCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(FileBlocks, GrowthBeyondTheLargestOffsetIsRefusedWithoutAllocating) {
  const uint64_t beyond = uint64_t(INT64_MAX) + 1;
  EXPECT_FALSE(EnlargeFileTotalAllocation(volume, file_, beyond));
  EXPECT_EQ(Data().allocatedSize, 0u);
  ASSERT_EQ(kernel::LogLines().size(), 1u);
  EXPECT_EQ(kernel::LogLines()[0],
            "KOMU:EnlargeFileTotalAllocation wasn't able to allocate memory for requested file total of " +
                std::to_string(beyond) + " (got 0 now) for " + File() + ".");
}

// ---- Packing ---------------------------------------------------------------------

TEST_F(FileBlocks, PackingGathersTheDataIntoOneExactBlock) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddMemoryToFile(volume, file_, 2048));
  MakeData(5000);
  const int64_t totalBefore = volume->totalFileSize;
  PackFileMemory(volume, file_);
  EXPECT_EQ(Data().blockCollection, nullptr);
  ASSERT_NE(Data().singleBlock, nullptr);
  EXPECT_EQ(Data().allocatedSize, 5000u);
  EXPECT_EQ(Data().dataSize, 5000u);
  EXPECT_EQ(Data().heldSize, 5000u);
  EXPECT_EQ(volume->totalFileSize, totalBefore - (3 * 2048 - 5000)) << "the slack goes back to the volume";
  ExpectPatternThenZeros(5000);
  EXPECT_TRUE(kernel::LogLines().empty());

  // A single block is left as it is.
  void* block = Data().singleBlock;
  PackFileMemory(volume, file_);
  EXPECT_EQ(Data().singleBlock, block);
}

TEST_F(FileBlocks, PackingAnEmptyFileReleasesAllItsMemory) {
  const size_t bytesBefore = kernel::PoolBytesInUse(volume->poolHandle);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddMemoryToFile(volume, file_, 700));
  EXPECT_EQ(Data().heldSize, 2100u);
  const int64_t totalBefore = volume->totalFileSize;
  PackFileMemory(volume, file_);
  EXPECT_EQ(Data().heldSize, 0u);
  EXPECT_EQ(volume->totalFileSize, totalBefore - 2100);
  EXPECT_EQ(Data().blockCollection, nullptr);
  EXPECT_EQ(Data().singleBlock, nullptr);
  EXPECT_EQ(Data().allocatedSize, 0u);
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), bytesBefore);
}

TEST_F(FileBlocks, PackingLeavesTheFileAsItWasWhenMemoryIsShort) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddMemoryToFile(volume, file_, 2048));
  MakeData(5000);
  const size_t bytesBefore = kernel::PoolBytesInUse(volume->poolHandle);
  kernel::ClearLog();
  kernel::PoolFailAllocation(1);
  PackFileMemory(volume, file_);
  kernel::PoolResetFaults();
  ASSERT_EQ(kernel::LogLines().size(), 1u);
  EXPECT_EQ(kernel::LogLines()[0],
            "KOMU:PackFileMemory Out of memory while allocating 5000 bytes, leaving " + File() + " unpacked.");
  EXPECT_EQ(BlockSizes(), (std::vector<uint32_t>{2048, 2048, 2048}));
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), bytesBefore);
  ExpectPatternThenZeros(5000);
}

TEST_F(FileBlocks, PackingReportsInconsistentFiles) {
  ExpectBugLines("KOMU:PackFileMemory Bug!");
  ASSERT_TRUE(AddMemoryToFile(volume, file_, 100));
  ASSERT_TRUE(AddMemoryToFile(volume, file_, 100));
  MakeData(150);

  // A stray single block beside the collection is forgotten, packing goes on.
  void* stray = volume->poolAllocate(volume->poolHandle, 16);
  ASSERT_NE(stray, nullptr);
  Data().singleBlock = stray;
  kernel::ClearLog();
  PackFileMemory(volume, file_);
  ASSERT_EQ(kernel::LogLines().size(), 1u);
  char address[16];
  snprintf(address, sizeof address, "$%X", Low32(stray));
  EXPECT_EQ(kernel::LogLines()[0], "KOMU:PackFileMemory Bug!  The " + File() + " already has a single block " +
                                       address + ".  Throwing it away...");
  EXPECT_NE(Data().singleBlock, stray);
  EXPECT_EQ(Data().blockCollection, nullptr);
  EXPECT_EQ(Data().allocatedSize, 150u);
  ExpectPatternThenZeros(150);
  volume->poolFree(volume->poolHandle, stray);
}

// ---- Releasing -------------------------------------------------------------------

TEST_F(FileBlocks, ReleasingGivesTheHeldBytesBackToTheVolume) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddMemoryToFile(volume, file_, 2048));
  MakeData(5000);
  Data().publishedSize = 5000;
  const int64_t totalBefore = volume->totalFileSize;
  DeallocateFileContents(volume, file_);
  EXPECT_EQ(volume->totalFileSize, totalBefore - 3 * 2048) << "every byte held, not the data size";
  EXPECT_EQ(Data().heldSize, 0u);
  EXPECT_EQ(Data().dataSize, 0u);
  EXPECT_EQ(Data().allocatedSize, 0u);
  EXPECT_EQ(Data().singleBlock, nullptr);
  EXPECT_EQ(Data().blockCollection, nullptr);
  EXPECT_EQ(Data().publishedSize, 5000u);  // the caller's business
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), fileBytes_);

  // A single-block file, released by destroying the object.
  MakeSingleBlockFile(300);
  EXPECT_EQ(Data().heldSize, 300u);
  EXPECT_EQ(DeallocateAnyFSO(volume, file_), 0);
  file_ = nullptr;
  EXPECT_EQ(volume->totalFileSize, totalBefore - 3 * 2048 - 300 - OBJECT_ALLOWANCE_BYTES)
      << "the data, and the object's allowance";
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), baselineBytes_);
}

// ---- Reserving against the limit -----------------------------------------------

TEST_F(FileBlocks, ReservationsAreCutAtTheLimit) {
  struct Case {
    const char* what;
    int32_t limit, total, wanted, granted;
  };
  const Case cases[] = {
      {"nothing wanted", 1000, 0, 0, 0},
      {"negative wanted", 1000, 0, -5, 0},
      {"all of it fits", 1000, 200, 300, 300},
      {"exactly fills the limit", 1000, 700, 300, 300},
      {"100 left, 300 wanted", 1000, 900, 300, 100},
      {"at the limit", 1000, 1000, 1, 0},
      {"already above the limit", 1000, 1200, 50, 0},
      {"the largest limit", INT32_MAX, INT32_MAX - 10, INT32_MAX, 10},
      {"the largest wish", INT32_MAX, 0, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    volume->maxTotalFileSize = c.limit;
    volume->totalFileSize = c.total;
    EXPECT_EQ(ReserveTotalFileSize(volume, c.wanted), c.granted);
    EXPECT_EQ(volume->totalFileSize, c.total + c.granted);
  }
  volume->maxTotalFileSize = DEFAULT_MAX_TOTAL_FILE_SIZE;
  volume->totalFileSize = baselineTotal_;
  EXPECT_TRUE(kernel::LogLines().empty());
}

// Many threads reserve at once against a nearly full volume, round after
// round: the committed sum never passes the limit, and every byte granted is
// in the total.
using FileBlocksConcurrency = FileBlocks;

struct ReservationRace {
  int32_t limit;
  int32_t startTotal;  // the total at the start of every round
  int32_t wanted;      // by every thread in every round
  int threads;
  int rounds;
};

void RunReservationRace(DiskVolume* volume, const ReservationRace& race) {
  std::vector<int64_t> granted(race.threads, 0);
  int roundsChecked = 0;
  int64_t grantedInAllRounds = 0;
  volume->maxTotalFileSize = race.limit;
  volume->totalFileSize = race.startTotal;
  // Runs in one thread while all others wait between rounds.
  auto checkRound = [&]() noexcept {
    int64_t sum = race.startTotal;
    for (int64_t& g : granted) {
      sum += g;
      grantedInAllRounds += g;
      g = 0;
    }
    EXPECT_EQ(volume->totalFileSize, sum) << "round " << roundsChecked;
    EXPECT_LE(volume->totalFileSize, race.limit) << "round " << roundsChecked;
    EXPECT_GE(volume->totalFileSize, 0) << "round " << roundsChecked;
    volume->totalFileSize = race.startTotal;
    ++roundsChecked;
  };
  std::barrier rounds(race.threads, checkRound);
  std::vector<std::thread> workers;
  for (int t = 0; t < race.threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < race.rounds; ++round) {
        const int32_t g = ReserveTotalFileSize(volume, race.wanted);
        EXPECT_GE(g, 0);
        EXPECT_LE(g, race.wanted);
        granted[t] = g;
        rounds.arrive_and_wait();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(roundsChecked, race.rounds);
  EXPECT_GT(grantedInAllRounds, 0);
}

TEST_F(FileBlocksConcurrency, RacingReservationsNeverPassTheLimit) {
  // Each wish is more than half of what is left: two grants never fit together.
  RunReservationRace(volume, {100000, 99000, 600, 8, 3000});
  volume->maxTotalFileSize = DEFAULT_MAX_TOTAL_FILE_SIZE;
  volume->totalFileSize = baselineTotal_;
}

TEST_F(FileBlocksConcurrency, RacingHugeReservationsDoNotWrapTheTotal) {
  // Near INT32_MAX, big grants added at once could wrap the 32-bit total.
  RunReservationRace(volume, {INT32_MAX, 0, 0x60000000, 8, 1000});
  volume->maxTotalFileSize = DEFAULT_MAX_TOTAL_FILE_SIZE;
  volume->totalFileSize = baselineTotal_;
}

}  // namespace
