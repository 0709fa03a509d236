// Sparse files through the fs_entry slots and their extension: files past
// 4 GiB that hold only what was written, holes that read as zero and survive
// packing, the size index above 2^32, seeking holes and data, and reserving,
// punching and zeroing ranges within the volume's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filedata/FileBlocks.h"
#include "filedata/FileFixture.h"
#include "filedata/FileHoles.h"
#include "kernel/Harness.h"
#include "support/FaultHarness.h"

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;

class FileHolesTest : public FileFixture {
 protected:
  uint64_t Held(const OpenFile& file) { return FileOf(file)->file.heldSize; }
  off_t Seek(const OpenFile& file, off_t from, bool hole) {
    off_t position = from;
    EXPECT_EQ(host.SeekHoleOrData(file, hole, &position), B_OK);
    return position;
  }
  // The size index's keys in their order, with the files they lead to.
  std::vector<std::pair<uint64_t, uintptr_t>> SizeIndexEntries() {
    FSO* index = reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[STANDARD_INDEX_SIZE]));
    std::vector<std::pair<uint64_t, uintptr_t>> entries;
    AVLDupIterate(
        index->index.keyTree, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
        [](ThingRecord* key, uintptr_t* value, void* out) {
          static_cast<std::vector<std::pair<uint64_t, uintptr_t>>*>(out)->emplace_back(key->uint64Value, *value);
          return true;
        },
        &entries);
    return entries;
  }
};

TEST_F(FileHolesTest, AFilePastFourGiBHoldsOnlyWhatWasWritten) {
  OpenFile file = CreateFile("big");
  const int64_t totalBefore = Total();
  const off_t across = static_cast<off_t>(4 * kGiB - 2);  // straddles 2^32
  const off_t far = static_cast<off_t>(5 * kGiB);
  ASSERT_EQ(WriteText(file, across, "abcd"), B_OK) << LogText();
  ASSERT_EQ(WriteText(file, far, "tail"), B_OK) << LogText();
  EXPECT_EQ(FileOf(file)->file.dataSize, 5 * kGiB + 4);
  EXPECT_EQ(ReadText(file, across, 4), "abcd");
  EXPECT_EQ(ReadText(file, far - 2, 100), std::string(2, '\0') + "tail");
  EXPECT_EQ(ReadText(file, static_cast<off_t>(3 * kGiB), 8), std::string(8, '\0')) << "a hole reads as zero";
  EXPECT_LE(Held(file), 8u) << "holes hold nothing";
  EXPECT_EQ(Total(), totalBefore + static_cast<int64_t>(Held(file)));

  // Seeking: data where it was written, holes around it, the end a hole.
  EXPECT_EQ(Seek(file, 0, false), across);
  EXPECT_EQ(Seek(file, 0, true), 0);
  EXPECT_EQ(Seek(file, across, true), across + 4);
  EXPECT_EQ(Seek(file, across + 4, false), far);
  EXPECT_EQ(Seek(file, far + 1, true), far + 4);
  EXPECT_EQ(Seek(file, far + 4, false), -1) << "at the end";
  EXPECT_EQ(Seek(file, far + 4, true), -1);

  // Stat shows the 64-bit size and the held bytes.
  komuhost::Volume::PreciseStat precise;
  ASSERT_EQ(host.StatPrecise(file.vnid, nullptr, &precise), B_OK);
  EXPECT_EQ(precise.size, 5 * kGiB + 4);
  EXPECT_EQ(precise.heldBytes, Held(file));

  // Closed and released, the file keeps its holes: packing gathers nothing.
  FSO* fso = FileOf(file);
  const uint64_t held = Held(file);
  ASSERT_EQ(host.Close(&file), B_OK);
  EXPECT_EQ(kernel::FlushVolume(volume->nsid), 1);
  EXPECT_EQ(fso->file.heldSize, held);
  EXPECT_TRUE(SizeIndexHolds(fso, 5 * kGiB + 4));
}

TEST_F(FileHolesTest, TheSizeIndexOrdersSizesAboveTwoToThe32) {
  struct Made {
    const char* name;
    uint64_t size;
  } made[] = {{"s5g", 5 * kGiB}, {"s100", 100}, {"s4g1", 4 * kGiB + 1}, {"s3g", 3 * kGiB}, {"s8g", 8 * kGiB}};
  for (const Made& m : made) {
    vnode_id vnid = MakeFileWith(m.name, "");
    komuhost::Volume::StatInfo values;
    values.size = static_cast<int64_t>(m.size);
    ASSERT_EQ(host.WStat(vnid, values, WSTAT_SIZE), B_OK) << LogText();
  }
  std::vector<uint64_t> sizes;
  for (const auto& [size, file] : SizeIndexEntries()) {
    if (size > 0) sizes.push_back(size);
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{100, 3 * kGiB, 4 * kGiB + 1, 5 * kGiB, 8 * kGiB}));
  EXPECT_EQ(Total(), 0) << "grown sizes are holes";
}

TEST_F(FileHolesTest, WritesIntoHolesFillOnlyWhatTheyCover) {
  OpenFile file = CreateFile("f");
  ASSERT_EQ(WriteText(file, 0, "head"), B_OK);
  ASSERT_EQ(WriteText(file, 1 << 20, "tail"), B_OK);
  const uint64_t held = Held(file);
  ASSERT_EQ(WriteText(file, 300000, std::string(5000, 'm')), B_OK);
  EXPECT_EQ(Held(file), held + 5000) << "the block covers the write, not the hole around it";
  EXPECT_EQ(ReadText(file, 299998, 5004), std::string(2, '\0') + std::string(5000, 'm') + std::string(2, '\0'));
  EXPECT_EQ(ReadText(file, 0, 6), std::string("head") + std::string(2, '\0'));
  EXPECT_EQ(Seek(file, 4096, false), 300000);  // past the first block and its slack
  EXPECT_EQ(Seek(file, 300000, true), 305000);
  // Shrinking into a hole lets go of everything past the end.
  komuhost::Volume::StatInfo values;
  values.size = 200000;
  ASSERT_EQ(host.WStat(file.vnid, values, WSTAT_SIZE), B_OK);
  EXPECT_LT(Held(file), held) << "the tail's memory went back";
  EXPECT_EQ(Total(), static_cast<int64_t>(Held(file)));
  EXPECT_EQ(ReadText(file, 0, 4), "head");
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileHolesTest, ReservingCoversLaterWritesAndRefusesWhatDoesNotFit) {
  OpenFile file = CreateFile("f");
  ASSERT_EQ(WriteText(file, 0, std::string(100, 'a')), B_OK);
  LeaveRoom(100000);
  const uint64_t held = Held(file);
  const int64_t total = Total();

  // Beyond the free space: refused, nothing changes.
  EXPECT_EQ(host.Allocate(file, KOMU_ALLOCATE_RESERVE, 0, 1 << 20), B_DEVICE_FULL);
  EXPECT_EQ(FileOf(file)->file.dataSize, 100u);
  EXPECT_EQ(Held(file), held);
  EXPECT_EQ(Total(), total);
  EXPECT_EQ(ReadText(file, 0, 200), std::string(100, 'a'));

  // Reserved past the end with the size kept: the size stays, the room is
  // the file's, and writes there fit even on a full volume, also after the
  // file was packed.
  ASSERT_EQ(host.Allocate(file, KOMU_ALLOCATE_RESERVE | KOMU_ALLOCATE_KEEP_SIZE, 50000, 40000), B_OK) << LogText();
  EXPECT_EQ(FileOf(file)->file.dataSize, 100u);
  EXPECT_EQ(Held(file), held + 40000);
  EXPECT_EQ(Total(), total + 40000);
  LeaveRoom(0);
  size_t written = 0;
  EXPECT_EQ(WriteText(file, 50000, std::string(10000, 'r'), &written), B_OK);
  EXPECT_EQ(written, 10000u);
  FSO* fso = FileOf(file);
  vnode_id vnid = file.vnid;
  ASSERT_EQ(host.Close(&file), B_OK);
  EXPECT_EQ(kernel::FlushVolume(volume->nsid), 1);
  EXPECT_EQ(fso->file.heldSize, held + 40000) << "packing keeps what was reserved past the end";
  ASSERT_EQ(host.Open(vnid, KOMU_O_RDWR, &file), B_OK);
  EXPECT_EQ(WriteText(file, 60000, std::string(30000, 's'), &written), B_OK);
  EXPECT_EQ(written, 30000u);
  EXPECT_EQ(ReadText(file, 49999, 3), std::string(1, '\0') + "rr");
  EXPECT_EQ(volume->totalFileSize, volume->maxTotalFileSize);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileHolesTest, ModeZeroGrowsTheSizeAndPunchAndZeroChangeTheContents) {
  OpenFile file = CreateFile("f");
  std::string data(100000, 'x');
  ASSERT_EQ(WriteText(file, 0, data), B_OK);

  ASSERT_EQ(host.Allocate(file, KOMU_ALLOCATE_RESERVE, 90000, 30000), B_OK) << LogText();
  EXPECT_EQ(FileOf(file)->file.dataSize, 120000u) << "mode 0 moves the size to the range's end";
  EXPECT_EQ(ReadText(file, 99998, 4), std::string("xx") + std::string(2, '\0'));

  // Punching frees the memory in the range, and only that.
  const uint64_t heldBefore = Held(file);
  const int64_t totalBeforePunch = Total();
  ASSERT_EQ(host.Allocate(file, KOMU_ALLOCATE_PUNCH, 10000, 50000), B_OK) << LogText();
  EXPECT_EQ(Held(file), heldBefore - 50000);
  EXPECT_EQ(Total(), totalBeforePunch - 50000);
  EXPECT_EQ(FileOf(file)->file.dataSize, 120000u) << "the size stays";
  EXPECT_EQ(ReadText(file, 9998, 4), std::string("xx") + std::string(2, '\0'));
  EXPECT_EQ(ReadText(file, 59998, 4), std::string(2, '\0') + "xx");
  EXPECT_EQ(Seek(file, 0, true), 10000);
  EXPECT_EQ(Seek(file, 10000, false), 60000);

  // Zeroing clears data and fills holes with memory.
  ASSERT_EQ(host.Allocate(file, KOMU_ALLOCATE_ZERO, 5000, 10000), B_OK) << LogText();
  EXPECT_EQ(ReadText(file, 4999, 10002), "x" + std::string(10001, '\0'));
  EXPECT_EQ(Seek(file, 0, true), 15000) << "the zeroed range holds memory";
  EXPECT_EQ(Held(file), heldBefore - 50000 + 5000);

  // Bad ranges and modes.
  EXPECT_EQ(host.Allocate(file, KOMU_ALLOCATE_RESERVE, -1, 10), B_BAD_VALUE);
  EXPECT_EQ(host.Allocate(file, KOMU_ALLOCATE_RESERVE, 0, 0), B_BAD_VALUE);
  EXPECT_EQ(host.Allocate(file, KOMU_ALLOCATE_RESERVE, INT64_MAX, 10), B_BAD_VALUE);
  EXPECT_EQ(host.Allocate(file, 8, 0, 10), B_BAD_VALUE);
  EXPECT_EQ(host.Close(&file), B_OK);

  vnode_id vnid = MakeFileWith("r", "read only");
  OpenFile reader;
  ASSERT_EQ(host.Open(vnid, KOMU_O_RDONLY, &reader), B_OK);
  EXPECT_EQ(host.Allocate(reader, KOMU_ALLOCATE_PUNCH, 0, 4), B_PERMISSION_DENIED);
  EXPECT_EQ(ReadText(reader, 0, 100), "read only");
  EXPECT_EQ(host.Close(&reader), B_OK);
}

// Punching needs memory for the parts of the blocks it cuts; without it the
// range is cleared in place and reads as zero all the same.
TEST_F(FileHolesTest, PunchingUnderFailingAllocationsKeepsTheContentsRight) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
  std::string expected = data;
  std::fill(expected.begin() + 50000, expected.begin() + 150000, '\0');
  OpenFile file;
  int files = 0;
  FaultRuns runs = Faults();
  runs.answers[kAllocationFault] = FaultAnswer::kTolerated;
  runs.answers[kSemaphoreFault] = FaultAnswer::kNotInjected;
  runs.answers[kNotificationFault] = FaultAnswer::kNotInjected;
  runs.prepare = [&] {
    file = CreateFile(("p" + std::to_string(++files)).c_str());
    for (size_t at = 0; at < data.size(); at += 100000)  // several blocks
      ASSERT_EQ(WriteText(file, static_cast<off_t>(at), data.substr(at, 100000)), B_OK);
  };
  runs.operation = [&] { return host.Allocate(file, KOMU_ALLOCATE_PUNCH, 50000, 100000); };
  runs.afterSuccess = [&](const Fault* fault) {
    EXPECT_EQ(ReadText(file, 0, data.size() + 10), expected);
    EXPECT_EQ(Total(), static_cast<int64_t>(Held(file)));
    if (fault == nullptr) {
      EXPECT_LE(Held(file), data.size() - 100000 + MINIMUM_FILE_GROWTH) << "the range's memory went back";
      EXPECT_EQ(Seek(file, 0, true), 50000);
    }
    EXPECT_EQ(host.Close(&file), B_OK);
    EXPECT_EQ(host.Unlink(host.rootVnid(), ("p" + std::to_string(files)).c_str()), B_OK);
  };
  FaultTally tally = runs.Run();
  EXPECT_GE(tally.tolerated[kAllocationFault], 2);
}

// Reserving takes blocks and tree entries; when one of them cannot be had
// the request fails and leaves the file, the pool and the total as they were.
TEST_F(FileHolesTest, ReservingUnderFailingAllocationsFailsWithNothingChanged) {
  const std::string data(100000, 'd');
  OpenFile file;
  int files = 0;
  int64_t totalBefore = 0;
  FaultRuns runs = Faults();
  // Growth retries a failed block in halves, which may then succeed.
  runs.answers[kAllocationFault] = FaultAnswer::kErrorOrTolerated;
  runs.answers[kSemaphoreFault] = FaultAnswer::kNotInjected;
  runs.answers[kNotificationFault] = FaultAnswer::kNotInjected;
  runs.prepare = [&] {
    file = CreateFile(("r" + std::to_string(++files)).c_str());
    ASSERT_EQ(WriteText(file, 0, data), B_OK);
    ASSERT_EQ(WriteText(file, 200000, data), B_OK);  // a hole between
    totalBefore = Total();
  };
  runs.operation = [&] {
    return host.Allocate(file, KOMU_ALLOCATE_RESERVE | KOMU_ALLOCATE_KEEP_SIZE, 50000, 400000);
  };
  auto finish = [&] {
    EXPECT_EQ(host.Close(&file), B_OK);
    EXPECT_EQ(host.Unlink(host.rootVnid(), ("r" + std::to_string(files)).c_str()), B_OK);
  };
  runs.afterError = [&](const Fault&) {
    EXPECT_EQ(FileOf(file)->file.dataSize, 300000u);
    EXPECT_EQ(Total(), totalBefore);
    EXPECT_EQ(ReadText(file, 99999, 3), std::string("d") + std::string(2, '\0'));
    EXPECT_EQ(Seek(file, 100000 + MINIMUM_FILE_GROWTH, false), 200000) << "the hole is still there";
    finish();
  };
  runs.afterSuccess = [&](const Fault*) {
    EXPECT_EQ(FileOf(file)->file.dataSize, 300000u);
    EXPECT_EQ(Seek(file, 0, true), 300000) << "no hole left within the size";
    EXPECT_EQ(Total(), static_cast<int64_t>(Held(file)));
    finish();
  };
  FaultTally tally = runs.Run();
  EXPECT_GE(tally.errors[kAllocationFault], 1);
  EXPECT_GE(tally.errors[kAllocationFault] + tally.tolerated[kAllocationFault], 3);
}

}  // namespace
