// Where file data lives: blocks of file data come from the pools' high
// arena or, from 2 MiB up, from mappings of their own, never from the low
// arena below 2 GiB that every volume's objects need, and they go back when
// the file is gone. So a volume holds more file data than the low arena
// could, and a second volume still mounts afterwards. A large file grows in
// blocks of 2 MiB, whose slack goes when the file is packed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FileFixture.h"
#include "filedata/FileBlocks.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kWriteBytes = 8 * 1024;  // the write size that filled the low arena before

size_t MemAvailableBytes() {
  FILE* meminfo = std::fopen("/proc/meminfo", "r");
  if (!meminfo)
    return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, meminfo)) {
    if (std::sscanf(line, "MemAvailable: %zu kB", &kib) == 1)
      break;
  }
  std::fclose(meminfo);
  return kib * 1024;
}

class FileDataPlacement : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    SetMaxTotalFileSize(volume, INT32_MAX);
  }

  // Writes `bytes` into a new file named name in 8 KiB writes, each block
  // stamped with its number, and reads the stamps of the first and the last
  // block back before closing it; answers whether every write succeeded.
  bool WriteFile(const char* name, size_t bytes) {
    OpenFile file = CreateFile(name);
    std::vector<char> block(kWriteBytes, 'x');
    bool ok = true;
    for (size_t offset = 0; offset < bytes && ok; offset += kWriteBytes) {
      size_t number = offset / kWriteBytes;
      std::memcpy(block.data(), &number, sizeof number);
      size_t length = kWriteBytes;
      ok = host.Write(file, static_cast<off_t>(offset), block.data(), &length) == B_OK && length == kWriteBytes;
    }
    if (ok) {
      EXPECT_EQ(StampAt(file, 0), 0u);
      EXPECT_EQ(StampAt(file, bytes - kWriteBytes), bytes / kWriteBytes - 1);
    }
    EXPECT_EQ(host.Close(&file), B_OK);
    return ok;
  }
  size_t StampAt(const OpenFile& file, size_t offset) {
    size_t stamp = ~size_t{0};
    size_t length = sizeof stamp;
    EXPECT_EQ(host.Read(file, static_cast<off_t>(offset), &stamp, &length), B_OK);
    return stamp;
  }
};

// Holding file data is no use of the low arena, and deleting the file gives
// the data's memory back while the volume stays mounted.
TEST_F(FileDataPlacement, FileDataComesFromTheHighArenaAndGoesBackWithTheFile) {
  const kernel::ArenaUse before = kernel::PoolArenaUse();
  if (before.highBytes == 0)
    GTEST_SKIP() << "the system gave no address space for the high arena";
  const size_t bytes = 64 * kMiB;
  const size_t poolBefore = kernel::PoolBytesInUse(volume->poolHandle);
  ASSERT_TRUE(WriteFile("big", bytes)) << LogText();
  const kernel::ArenaUse written = kernel::PoolArenaUse();
  EXPECT_GE(kernel::PoolBytesInUse(volume->poolHandle), poolBefore + bytes);
  EXPECT_LT(written.lowBytesInUse, before.lowBytesInUse + bytes / 16);

  ASSERT_EQ(host.Unlink(host.rootVnid(), "big"), B_OK) << LogText();
  const kernel::ArenaUse deleted = kernel::PoolArenaUse();
  EXPECT_LT(kernel::PoolBytesInUse(volume->poolHandle), poolBefore + kMiB);
  // A few empty slabs per class stay with the pool.
  EXPECT_LT(deleted.highBytesInUse, before.highBytesInUse + 4 * kMiB);
  EXPECT_LE(deleted.lowBytesInUse, written.lowBytesInUse);
}

// Writes of 1 MiB are held in blocks of 64 KiB from the high arena (whose
// huge pages a fork copies cheaply), not in blocks of 1 MiB from the C heap,
// and charged exactly; growth by 2 MiB or more at once takes one block.
TEST_F(FileDataPlacement, WritesBetween64KiBAnd2MiBTakeArenaBlocks) {
  const kernel::ArenaUse arenas = kernel::PoolArenaUse();
  if (arenas.highBytes == 0)
    GTEST_SKIP() << "the system gave no address space for the high arena";
  const int64_t totalBefore = Total();
  OpenFile file = CreateFile("pieces");
  std::vector<char> piece(kMiB, 'p');
  for (size_t i = 0; i < 3; i++) {
    size_t length = piece.size();
    ASSERT_EQ(host.Write(file, static_cast<off_t>(i * kMiB), piece.data(), &length), B_OK);
    ASSERT_EQ(length, piece.size());
  }
  FSO* fso = FileOf(file);
  EXPECT_EQ(fso->file.allocatedSize, 3 * kMiB);
  EXPECT_EQ(Total() - totalBefore, static_cast<int64_t>(3 * kMiB));
  for (uint64_t offset = 0; offset < 3 * kMiB; offset += 64 * 1024) {
    SCOPED_TRACE(offset);
    uint64_t available = 0;
    const uint8_t* memory = GetFileBufferAtOffset(fso, offset, &available);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(available, 64u * 1024);
    EXPECT_EQ(*memory, 'p');
  }
  EXPECT_EQ(host.Close(&file), B_OK);

  FSO* grown = Entry("pieces");
  ASSERT_NE(grown, nullptr);
  DeallocateFileContents(volume, grown);
  ASSERT_TRUE(ReserveTotalFileSizeExactly(volume, static_cast<int64_t>(4 * kMiB)));
  ASSERT_TRUE(EnlargeFileTotalAllocation(volume, grown, 4 * kMiB));
  uint64_t available = 0;
  EXPECT_NE(GetFileBufferAtOffset(grown, 0, &available), nullptr);
  EXPECT_EQ(available, 4 * kMiB);
  ASSERT_EQ(host.Unlink(host.rootVnid(), "pieces"), B_OK) << LogText();
  EXPECT_EQ(Total(), totalBefore);
}

// More file data than the low arena has room for: before, the volume ran out
// of memory when the low arena was full, and no other volume could mount
// until the first was unmounted. Heavy (about as much memory as the low
// arena holds, ~1.8 GiB), so it skips on a machine without that much free
// memory and under AddressSanitizer, whose shadow and poisoning of that much
// memory take minutes; the placement itself is tested above in every build.
TEST_F(FileDataPlacement, AVolumeHoldsMoreFileDataThanTheLowArenaCould) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "too heavy under a sanitizer; runs in the plain build";
#endif
  const kernel::ArenaUse before = kernel::PoolArenaUse();
  if (before.highBytes == 0)
    GTEST_SKIP() << "the system gave no address space for the high arena";
  const size_t target = before.lowBytes - before.lowBytesInUse + 64 * kMiB;
  if (target > INT32_MAX - 64 * kMiB)
    GTEST_SKIP() << "the low arena is larger than a volume's file data limit";
  if (MemAvailableBytes() < target + target / 2)
    GTEST_SKIP() << "needs " << (target + target / 2) / kMiB << " MiB of free memory, the machine has "
                 << MemAvailableBytes() / kMiB;

  const size_t perFile = 256 * kMiB;
  std::vector<std::string> names;
  for (size_t written = 0; written < target; written += perFile) {
    names.push_back("f" + std::to_string(names.size()));
    size_t bytes = target - written < perFile ? target - written : perFile;
    bytes = (bytes + kWriteBytes - 1) / kWriteBytes * kWriteBytes;
    ASSERT_TRUE(WriteFile(names.back().c_str(), bytes)) << "after " << written / kMiB << " MiB\n" << LogText();
  }
  EXPECT_GE(static_cast<size_t>(volume->totalFileSize), target);

  for (const std::string& name : names)
    ASSERT_EQ(host.Unlink(host.rootVnid(), name.c_str()), B_OK) << LogText();
  const kernel::ArenaUse deleted = kernel::PoolArenaUse();
  EXPECT_LT(deleted.highBytesInUse, before.highBytesInUse + 4 * kMiB);
  EXPECT_LT(deleted.lowBytesInUse, before.lowBytesInUse + 4 * kMiB);

  // A second volume mounts while the first is still there.
  komuhost::Volume second;
  ASSERT_EQ(second.Mount("MountDir=/RAM2"), B_OK) << LogText();
  EXPECT_EQ(second.Unmount(), B_OK);
}

}  // namespace
