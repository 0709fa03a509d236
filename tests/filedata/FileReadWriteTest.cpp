// Reading and writing: positions, append, gaps, the volume limit, the file
// size limit, memory running out, and the access date.
#include <vector>

#include "filedata/FileFixture.h"

namespace {

class FileReadWriteTest : public FileFixture {};

TEST_F(FileReadWriteTest, PositionsClampAndReadsStopAtTheEnd) {
  OpenFile file = CreateFile("f");
  ASSERT_EQ(WriteText(file, 0, "0123456789"), B_OK);
  ASSERT_EQ(WriteText(file, 4, "ab"), B_OK);  // inside: no growth
  EXPECT_EQ(FileOf(file)->file.dataSize, 10u);
  EXPECT_EQ(ReadText(file, 0, 100), "0123ab6789");
  EXPECT_EQ(ReadText(file, -5, 3), "012");  // negative counts as 0
  EXPECT_EQ(ReadText(file, 8, 100), "89");

  struct { off_t position; } beyond[] = {{10}, {11}, {0x70000000}, {INT64_MAX}};
  for (auto c : beyond) {
    status_t status = B_ERROR;
    EXPECT_EQ(ReadText(file, c.position, 5, &status), "");
    EXPECT_EQ(status, B_OK);
  }
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileReadWriteTest, AppendModeWritesAtTheEnd) {
  vnode_id vnid = MakeFileWith("f", "head");
  OpenFile appender;
  ASSERT_EQ(host.Open(vnid, KOMU_O_WRONLY | KOMU_O_APPEND, &appender), B_OK);
  EXPECT_EQ(WriteText(appender, 0, "-tail"), B_OK);
  EXPECT_EQ(WriteText(appender, 2, "!"), B_OK);
  EXPECT_EQ(host.Close(&appender), B_OK);
  OpenFile reader;
  ASSERT_EQ(host.Open(vnid, KOMU_O_RDONLY, &reader), B_OK);
  EXPECT_EQ(ReadText(reader, 0, 100), "head-tail!");
  EXPECT_EQ(host.Close(&reader), B_OK);
}

TEST_F(FileReadWriteTest, GapsReadAsZeroAndLargeWritesCrossBlocks) {
  OpenFile file = CreateFile("f");
  ASSERT_EQ(WriteText(file, 5000, "end"), B_OK);
  EXPECT_EQ(FileOf(file)->file.dataSize, 5003u);
  EXPECT_EQ(Total(), 3) << "a gap of 5000 bytes is a hole: only the written bytes are held";
  EXPECT_EQ(ReadText(file, 0, 5003), std::string(5000, '\0') + "end");

  // Many small appends, then one write across all the blocks they made.
  std::string expected(5003, '\0');
  expected.replace(5000, 3, "end");
  for (int i = 0; i < 300; i++) {
    std::string piece = std::to_string(i) + ",";
    ASSERT_EQ(WriteText(file, static_cast<off_t>(expected.size()), piece), B_OK);
    expected += piece;
  }
  std::string across(4000, 'z');
  ASSERT_EQ(WriteText(file, 3000, across), B_OK);
  expected.replace(3000, across.size(), across);
  EXPECT_EQ(ReadText(file, 0, expected.size() + 10), expected);
  // The hole before offset 3000 stays; the rest is held, with the slack of
  // the last append.
  const uint64_t held = FileOf(file)->file.heldSize;
  EXPECT_EQ(Total(), static_cast<int64_t>(held));
  EXPECT_GE(held, expected.size() - 3000);
  EXPECT_LT(held, expected.size() - 3000 + MINIMUM_FILE_GROWTH);
  EXPECT_EQ(host.Close(&file), B_OK);
}

// New file memory is cleared only where a write does not fill it at once:
// the gap before the written bytes and the rest of the block after them must
// read as zero even when the pool hands out dirty memory.
TEST_F(FileReadWriteTest, GapsAndTailsOfNewMemoryReadAsZeroOnDirtyMemory) {
  struct Write {
    uint32_t offset;
    uint32_t length;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"gap before, tail after", {{1000, 3}}},
      {"no gap, tail after", {{0, 100}}},
      {"a second block with a gap and a tail", {{0, 3000}, {3040, 1}}},
      {"gap before a large write", {{10, 9000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Freed blocks full of 0xEE of every size the growth may ask for.
    std::vector<void*> dirty;
    for (size_t bytes = 2048; bytes <= 16384; bytes += 8) {
      void* block = volume->poolAllocate(volume->poolHandle, bytes);
      ASSERT_NE(block, nullptr);
      memset(block, 0xEE, bytes);
      dirty.push_back(block);
    }
    for (void* block : dirty) volume->poolFree(volume->poolHandle, block);

    OpenFile file = CreateFile("f");
    std::string expected;
    for (const Write& w : c.writes) {
      std::string data(w.length, static_cast<char>('a' + (&w - c.writes.data())));
      ASSERT_EQ(WriteText(file, w.offset, data), B_OK);
      if (expected.size() < w.offset + w.length) expected.resize(w.offset + w.length, '\0');
      expected.replace(w.offset, w.length, data);
    }
    // One byte at the end of the memory the file has: what lies between was
    // never written and must read as zero.
    const uint32_t allocated = FileOf(file)->file.allocatedSize;
    if (allocated > expected.size()) {
      ASSERT_EQ(WriteText(file, allocated - 1, "z"), B_OK);
      expected.resize(allocated - 1, '\0');
      expected += "z";
    }
    EXPECT_EQ(FileOf(file)->file.allocatedSize, allocated);
    EXPECT_EQ(ReadText(file, 0, expected.size() + 10), expected);
    EXPECT_EQ(host.Close(&file), B_OK);
    ASSERT_EQ(host.Unlink(host.rootVnid(), "f"), B_OK);
  }
}

TEST_F(FileReadWriteTest, WritesStopAtTheVolumeLimit) {
  OpenFile file = CreateFile("f");
  ASSERT_EQ(WriteText(file, 0, std::string(100, 'a')), B_OK);
  // The first block holds the data and the slack of an append, all charged.
  const uint64_t held = FileOf(file)->file.heldSize;
  ASSERT_EQ(held, MINIMUM_FILE_GROWTH);
  EXPECT_EQ(Total(), static_cast<int64_t>(held));
  LeaveRoom(1000);

  // The slack is the file's already; 1000 more bytes fit.
  const uint64_t fits = held - 100 + 1000;
  size_t written = 0;
  EXPECT_EQ(WriteText(file, 100, std::string(3000, 'b'), &written), B_OK);
  EXPECT_EQ(written, fits);
  EXPECT_TRUE(LogContains("KOMU_write: Had to reduce requested amount to write from 3000 to " + std::to_string(fits) +
                          " because the maximum total file size limit would be exceeded (was only able to reserve "
                          "1000 bytes, not the full " + std::to_string(3000 - (held - 100)) +
                          " needed).  For writing at offset 100 in "));
  const uint64_t end = 100 + fits;
  EXPECT_EQ(FileOf(file)->file.dataSize, end);
  EXPECT_EQ(WriteText(file, end, std::string(3000, 'c'), &written), B_DEVICE_FULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(volume->totalFileSize, volume->maxTotalFileSize);

  // Rewriting what exists needs no room; a write that straddles the end
  // keeps the part inside.
  EXPECT_EQ(WriteText(file, end - 100, std::string(300, 'd'), &written), B_OK);
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(ReadText(file, end - 105, 10), "bbbbbddddd");
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileReadWriteTest, AWriteBeyondTheEndThatCannotReachItsStartWritesNothing) {
  OpenFile file = CreateFile("f");
  ASSERT_EQ(WriteText(file, 0, "abc"), B_OK);
  LeaveRoom(500);
  int64_t total = Total();
  size_t written = 99;
  // 1000 bytes past the file's memory: a small gap is filled, which does not fit.
  const off_t beyond = static_cast<off_t>(FileOf(file)->file.allocatedSize) + 1000;
  EXPECT_EQ(WriteText(file, beyond, "0123456789", &written), B_DEVICE_FULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Total(), total);
  EXPECT_EQ(FileOf(file)->file.dataSize, 3u);

  // At the largest position nothing more fits.
  EXPECT_EQ(WriteText(file, INT64_MAX, "x", &written), B_DEVICE_FULL);
  EXPECT_TRUE(LogContains("because the maximum file size of 9223372036854775807 bytes would be exceeded.  For "
                          "writing at offset 9223372036854775807 in "));
  EXPECT_EQ(Total(), total);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileReadWriteTest, ZeroLengthWriteBeyondTheEndNeedsNothing) {
  OpenFile file = CreateFile("f");
  ASSERT_EQ(WriteText(file, 0, "abc"), B_OK);
  int64_t total = Total();
  for (int64_t room : {int64_t{100000}, int64_t{0}}) {
    LeaveRoom(room);
    size_t written = 7;
    EXPECT_EQ(WriteText(file, 10000, "", &written), B_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(Total(), total);
    EXPECT_EQ(FileOf(file)->file.dataSize, 3u);
  }
  EXPECT_FALSE(LogContains("oddly unused"));
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileReadWriteTest, LengthsBeyond32BitsAreCutNotWrapped) {
  OpenFile file = CreateFile("f");
  LeaveRoom(1000);
  std::vector<char> buffer(1000, 'q');
  // 2^32 + 16 bytes asked: a 32-bit length would wrap to 16. The volume
  // limit cuts it to 1000.
  size_t length = (size_t(1) << 32) + 16;
  EXPECT_EQ(host.Write(file, 0, buffer.data(), &length), B_OK);
  EXPECT_EQ(length, 1000u);
  EXPECT_TRUE(LogContains("KOMU_write: Had to reduce requested amount to write from 4294967312 to 1000 because "
                          "the maximum total file size limit would be exceeded (was only able to reserve 1000 bytes, "
                          "not the full 4294967312 needed)."));
  EXPECT_EQ(ReadText(file, 0, 2000), std::string(1000, 'q'));

  // A read of more than 4 GiB asked stops at the end of the file.
  length = (size_t(1) << 32) + 16;
  EXPECT_EQ(host.Read(file, 0, buffer.data(), &length), B_OK);
  EXPECT_EQ(length, 1000u);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileReadWriteTest, OutOfMemoryEndsTheWriteAndReturnsTheReservation) {
  OpenFile file = CreateFile("f");
  ASSERT_EQ(WriteText(file, 0, "abc"), B_OK);  // one block of 2048 bytes
  kernel::PoolRefuseAbove(1);
  size_t written = 0;
  EXPECT_EQ(WriteText(file, 3, std::string(10000, 'm'), &written), B_OK);  // fills the first block
  EXPECT_EQ(written, 2045u);
  EXPECT_TRUE(LogContains("KOMU_write: No buffer available to write data for "));
  EXPECT_TRUE(LogContains("at offset 2048 (usually means out of memory)."));
  EXPECT_TRUE(LogContains("KOMU_write: Returning 7955 bytes of oddly unused file size (had reserved 7955)"));
  EXPECT_EQ(Total(), 2048);
  EXPECT_EQ(WriteText(file, 2048, "more", &written), B_DEVICE_FULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Total(), 2048);
  kernel::PoolResetFaults();
  EXPECT_EQ(ReadText(file, 2040, 100), std::string(8, 'm'));
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileReadWriteTest, ReadsMarkTheAccessDateForTheFree) {
  vnode_id vnid = MakeFileWith("f", "abc");
  OpenFile reader;
  ASSERT_EQ(host.Open(vnid, KOMU_O_RDONLY, &reader), B_OK);
  FSO* file = FileOf(reader);
  file->accessDate = 1;
  status_t status = B_ERROR;
  EXPECT_EQ(ReadText(reader, 50, 10, &status), "");  // nothing copied still counts
  EXPECT_EQ(status, B_OK);
  EXPECT_EQ(file->accessDate, 1);  // not on every read
  EXPECT_EQ(file->file.accessDatePending, 1);
  EXPECT_EQ(host.Close(&reader), B_OK);
  EXPECT_GT(file->accessDate, 1);
  EXPECT_EQ(file->file.accessDatePending, 0);
}

// A handle opened with KOMU_O_NOATIME reads without marking the access date,
// while another handle's reads still do.
TEST_F(FileReadWriteTest, ANoAtimeHandleLeavesTheAccessDate) {
  vnode_id vnid = MakeFileWith("f", "abc");
  OpenFile quiet;
  ASSERT_EQ(host.Open(vnid, KOMU_O_RDONLY | KOMU_O_NOATIME, &quiet), B_OK);
  FSO* file = FileOf(quiet);
  file->accessDate = 1;
  EXPECT_EQ(ReadText(quiet, 0, 10), "abc");
  EXPECT_EQ(file->file.accessDatePending, 0);
  EXPECT_EQ(host.Close(&quiet), B_OK);
  EXPECT_EQ(file->accessDate, 1);
  OpenFile reader;
  ASSERT_EQ(host.Open(vnid, KOMU_O_RDONLY, &reader), B_OK);
  EXPECT_EQ(ReadText(reader, 0, 10), "abc");
  EXPECT_EQ(host.Close(&reader), B_OK);
  EXPECT_GT(file->accessDate, 1);
}

TEST_F(FileReadWriteTest, MissingBuffersAreRefused) {
  OpenFile file = CreateFile("f");
  size_t length = 5;
  EXPECT_EQ(host.Write(file, 0, nullptr, &length), B_BAD_ADDRESS);
  EXPECT_EQ(length, 0u);
  length = 5;
  EXPECT_EQ(host.Read(file, 0, nullptr, &length), B_BAD_ADDRESS);
  EXPECT_EQ(KOMU_read(volume, file.node, file.cookie, 0, nullptr, nullptr), B_ERROR);
  EXPECT_EQ(KOMU_write(volume, file.node, file.cookie, 0, nullptr, nullptr), B_ERROR);
  EXPECT_EQ(Total(), 0);
  EXPECT_EQ(host.Close(&file), B_OK);
}

}  // namespace
