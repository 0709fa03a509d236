// Where a file's data sits once the handle that wrote it is freed: small
// files end in one block of exactly their size while their vnode stays
// cached, larger ones keep their blocks until the vnode is released; the
// data and the volume's total stay as written either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileFixture.h"

namespace {

class FilePackingTest : public FileFixture {};

struct Write {
  off_t position;
  size_t length;
};

struct PackingCase {
  const char* what;
  std::vector<Write> writes;
  bool packedAtClose;  // false: still a collection until the vnode goes
};

// Byte i of every write is a function of its file offset, so the expected
// contents are that function over the written ranges and zero elsewhere.
char ByteAt(size_t offset) { return static_cast<char>('a' + offset % 23); }

TEST_F(FilePackingTest, WrittenFilesEndPackedAndIntact) {
  const PackingCase cases[] = {
      {"one small write", {{0, 100}}, true},
      {"one write of 4 KiB", {{0, 4096}}, true},
      {"one write past a gap", {{3000, 10}}, true},
      {"small appends", {{0, 1000}, {1000, 1000}, {2000, 1000}}, true},
      {"appends up to 64 KiB", {{0, 40000}, {40000, 25536}}, true},
      {"a rewrite inside, then an append", {{0, 5000}, {100, 50}, {5000, 3000}}, true},
      {"appends past 64 KiB", {{0, 40000}, {40000, 40000}}, false},
  };
  kernel::SetVnodeCacheLimit(kernel::kDefaultVnodeCacheLimit);
  int n = 0;
  for (const PackingCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "f" + std::to_string(n++);
    OpenFile file = CreateFile(name.c_str());
    std::string expected;
    for (const Write& w : c.writes) {
      std::string piece(w.length, '\0');
      for (size_t i = 0; i < w.length; i++) piece[i] = ByteAt(static_cast<size_t>(w.position) + i);
      ASSERT_EQ(WriteText(file, w.position, piece), B_OK);
      if (expected.size() < static_cast<size_t>(w.position) + w.length)
        expected.resize(static_cast<size_t>(w.position) + w.length, '\0');
      expected.replace(static_cast<size_t>(w.position), w.length, piece);
    }
    FSO* fso = FileOf(file);
    int64_t totalBefore = Total();
    uint64_t heldBefore = fso->file.heldSize;
    vnode_id vnid = file.vnid;
    ASSERT_EQ(host.Close(&file), B_OK);
    ASSERT_EQ(kernel::VnodeReferenceCount(volume->nsid, vnid), 0) << "still cached";

    const FileExtension& data = fso->file;
    EXPECT_EQ(data.dataSize, expected.size());
    EXPECT_EQ(Total(), totalBefore - static_cast<int64_t>(heldBefore - data.heldSize))
        << "what packing lets go goes back to the volume";
    if (c.packedAtClose) {
      EXPECT_EQ(data.heldSize, data.dataSize);
      EXPECT_EQ(data.blockCollection, nullptr);
      EXPECT_NE(data.singleBlock, nullptr);
      EXPECT_EQ(data.allocatedSize, data.dataSize);
      // The release of the vnode has nothing left to pack.
      size_t poolBytes = kernel::PoolBytesInUse(volume->poolHandle);
      EXPECT_EQ(kernel::FlushVolume(volume->nsid), 1);  // only the root stays held
      EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), poolBytes);
    } else {
      EXPECT_NE(data.blockCollection, nullptr);
      EXPECT_EQ(kernel::FlushVolume(volume->nsid), 1);
      EXPECT_EQ(data.blockCollection, nullptr);
      EXPECT_EQ(data.allocatedSize, data.dataSize);
    }

    OpenFile reader;
    ASSERT_EQ(host.Open(vnid, KOMU_O_RDONLY, &reader), B_OK);
    EXPECT_EQ(ReadText(reader, 0, expected.size() + 10), expected);
    ASSERT_EQ(host.Close(&reader), B_OK);
  }
}

// A handle that only read leaves the blocks of a file another handle is
// still writing alone, and what the writer added since reads back whole.
TEST_F(FilePackingTest, AReaderClosingLeavesAWritersBlocksAlone) {
  OpenFile writer = CreateFile("w");
  ASSERT_EQ(WriteText(writer, 0, std::string(3000, 'x')), B_OK);
  ASSERT_EQ(WriteText(writer, 3000, std::string(3000, 'y')), B_OK);
  const AVLDupTree* blocks = FileOf(writer)->file.blockCollection;
  ASSERT_NE(blocks, nullptr);
  OpenFile reader;
  ASSERT_EQ(host.Open(writer.vnid, KOMU_O_RDONLY, &reader), B_OK);
  ASSERT_EQ(host.Close(&reader), B_OK);
  EXPECT_EQ(FileOf(writer)->file.blockCollection, blocks);
  ASSERT_EQ(WriteText(writer, 6000, "end"), B_OK);
  EXPECT_EQ(ReadText(writer, 0, 7000), std::string(3000, 'x') + std::string(3000, 'y') + "end");
  ASSERT_EQ(host.Close(&writer), B_OK);
}

}  // namespace

namespace {

// Packing at close that finds no memory leaves the file as it was.
TEST_F(FilePackingTest, APackWithoutMemoryKeepsTheData) {
  const std::vector<size_t> appends[] = {{100}, {1000, 1000, 1000}};  // slack in one block; a collection
  int n = 0;
  for (const std::vector<size_t>& lengths : appends) {
    std::string name = "m" + std::to_string(n++);
    OpenFile file = CreateFile(name.c_str());
    std::string expected;
    for (size_t length : lengths) {
      std::string piece(length, static_cast<char>('k' + expected.size() % 7));
      ASSERT_EQ(WriteText(file, static_cast<off_t>(expected.size()), piece), B_OK);
      expected += piece;
    }
    FSO* fso = FileOf(file);
    uint32_t allocated = fso->file.allocatedSize;
    ASSERT_GT(allocated, fso->file.dataSize);
    int32_t total = Total();
    vnode_id vnid = file.vnid;
    kernel::PoolRefuseAbove(1);
    ASSERT_EQ(host.Close(&file), B_OK);
    kernel::PoolResetFaults();
    EXPECT_EQ(fso->file.allocatedSize, allocated);
    EXPECT_EQ(Total(), total);
    OpenFile reader;
    ASSERT_EQ(host.Open(vnid, KOMU_O_RDONLY, &reader), B_OK);
    EXPECT_EQ(ReadText(reader, 0, expected.size() + 10), expected);
    ASSERT_EQ(host.Close(&reader), B_OK);
  }
  kernel::ClearLog();  // the refused pack of the collection is reported
}

}  // namespace
