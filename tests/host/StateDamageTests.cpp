// A damaged dump is refused whole, with one line naming the file, the byte
// offset and what was wrong: cut anywhere (every 4 KiB boundary, every
// record boundary), a byte flipped in any record kind, a newer version, the
// other byte order, a whole-file checksum or counts that do not match.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dump/DumpTestSupport.h"
#include "host/StateLoader.h"
#include "host/StateReader.h"
#include "kernel/DumpLayout.h"
#include "StateTestSupport.h"

namespace {

using komutest::TestVolume;

struct RecordPlace {
  uint32_t tag;
  size_t offset;  // of its frame
  uint32_t length;  // of its payload
};

// The records of a plain dump, as its frames lay them out.
std::vector<RecordPlace> Records(const std::string& bytes) {
  std::vector<RecordPlace> records;
  size_t offset = dumplayout::kPreambleBytes;
  while (offset + 8 <= bytes.size()) {
    RecordPlace place;
    std::memcpy(&place.tag, bytes.data() + offset, 4);
    std::memcpy(&place.length, bytes.data() + offset + 4, 4);
    place.offset = offset;
    records.push_back(place);
    offset += dumplayout::kRecordFrameBytes + place.length;
  }
  return records;
}

std::string TagName(uint32_t tag) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) name += static_cast<char>((tag >> shift) & 0xFF);
  if (name.back() == ' ') name.pop_back();
  return name;
}

class StateDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    TestVolume volume;
    ASSERT_EQ(volume.Mount("MountDir=/RAM"), B_OK);
    komutest::VolumeBuilder build(&volume);
    build.Index("rank", B_INT32_TYPE);
    vnode_id dir = build.Directory(volume.rootVnid(), "dir");
    std::string data(10000, 'd');
    vnode_id file = build.File(dir, "file", data);
    build.File(dir, "large", std::string(150000, 'L'));
    build.Symlink(dir, "symlink", "file");
    build.Link(volume.rootVnid(), "qelt", file);
    build.Attribute(file, "rank", B_INT32_TYPE, int32_t{3});
    plain = scratch.File("plain");
    ASSERT_EQ(komutest::DumpWith(volume, plain, "None"), 0);
    compressed = scratch.File("compressed");
    ASSERT_EQ(komutest::DumpWith(volume, compressed, "zlibDeflate"), 0);
    EXPECT_EQ(volume.Unmount(), B_OK);
    bytes = *ReadHostFile(plain);
    records = Records(bytes);
  }

  // The reader's one line for a damaged copy, after checking that it names
  // the file and that the loader refuses the copy too.
  std::string Refusal(const std::string& damaged) {
    std::string path = scratch.File("damaged");
    WriteHostFile(path, damaged);
    std::string error;
    EXPECT_FALSE(komuhost::ReadDump(path, nullptr, &error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    TestVolume volume;
    EXPECT_EQ(volume.Mount("MountDir=/RAM"), B_OK);
    komuhost::StateLoadResult result;
    std::string loadError;
    EXPECT_FALSE(komuhost::LoadState(&volume, path, 0, &result, &loadError));
    EXPECT_EQ(loadError, error) << "the loader reads with the same checks";
    EXPECT_EQ(volume.Unmount(), B_OK);
    return error.substr(path.size() + 2);
  }

  // Rewrites the END record's field at payload offset `field` and its crc.
  std::string WithEndField(size_t field, const void* value, size_t length) {
    std::string copy = bytes;
    const RecordPlace& end = records.back();
    std::memcpy(copy.data() + end.offset + 8 + field, value, length);
    uint32_t checksum = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(copy.data() + end.offset), 8 + end.length));
    std::memcpy(copy.data() + end.offset + 8 + end.length, &checksum, 4);
    return copy;
  }

  komutest::ScratchFolder scratch;
  std::string plain, compressed, bytes;
  std::vector<RecordPlace> records;
};

TEST_F(StateDamage, TheDumpHasEveryRecordKindAndReadsWhole) {
  std::set<uint32_t> tags;
  for (const auto& record : records) tags.insert(record.tag);
  EXPECT_EQ(tags, (std::set<uint32_t>{dumplayout::kTagHead, dumplayout::kTagIndex, dumplayout::kTagObject,
                                      dumplayout::kTagData, dumplayout::kTagAttribute, dumplayout::kTagEnd}));
  EXPECT_EQ(records.back().offset + dumplayout::kRecordFrameBytes + records.back().length, bytes.size());
  EXPECT_GT(bytes.size(), 2 * 65536u) << "large enough for many 4 KiB boundaries and a data run of the most";
  std::string error;
  EXPECT_TRUE(komuhost::ReadDump(plain, nullptr, &error)) << error;
  EXPECT_TRUE(komuhost::ReadDump(compressed, nullptr, &error)) << error;
}

TEST_F(StateDamage, ACutAtAnyBoundaryIsRefusedAtItsOffset) {
  std::set<size_t> cuts;
  for (size_t cut = 0; cut < bytes.size(); cut += 4096) cuts.insert(cut);
  for (const auto& record : records) {
    cuts.insert(record.offset);
    cuts.insert(record.offset + 8);  // inside the frame, after tag and length
    cuts.insert(record.offset + dumplayout::kRecordFrameBytes + record.length - 1);  // without its crc's last byte
  }
  cuts.insert(5);  // inside the preamble
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string why = Refusal(bytes.substr(0, cut));
    if (cut == 0) {
      EXPECT_EQ(why, "byte 0: the file is empty");
      continue;
    }
    // The offset named is where the record that was cut begins.
    size_t start = cut < dumplayout::kPreambleBytes ? 0 : dumplayout::kPreambleBytes;
    for (const auto& record : records)
      if (record.offset <= cut) start = record.offset;
    EXPECT_EQ(why.rfind("byte " + std::to_string(start) + ": the dump ends", 0), 0u) << why;
  }
}

TEST_F(StateDamage, ACutCompressedDumpIsRefused) {
  std::string zipped = *ReadHostFile(compressed);
  for (size_t cut : {size_t{2}, size_t{100}, zipped.size() / 2, zipped.size() - 4, zipped.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string why = Refusal(zipped.substr(0, cut));
    EXPECT_NE(why.find("ends"), std::string::npos) << why;
  }
  // Bytes after the stream are not the dump's either.
  EXPECT_NE(Refusal(zipped + "x").find("bytes follow the compressed stream"), std::string::npos);
}

TEST_F(StateDamage, AFlippedByteInEachRecordKindIsRefusedAtThatRecord) {
  std::map<uint32_t, RecordPlace> firstOfKind;
  for (const auto& record : records) firstOfKind.emplace(record.tag, record);
  for (const auto& [tag, record] : firstOfKind) {
    for (size_t at : {record.offset + 8 + record.length / 2, record.offset + 8 + record.length}) {
      SCOPED_TRACE("tag " + std::to_string(tag) + ", byte " + std::to_string(at));
      std::string copy = bytes;
      copy[at] = static_cast<char>(copy[at] ^ 0x10);
      EXPECT_EQ(Refusal(copy), "byte " + std::to_string(record.offset) + ": record " + TagName(tag) +
                                   " is damaged (its checksum does not match)");
    }
  }
  // A flipped length or tag is told too, never read past.
  std::string copy = bytes;
  copy[records[1].offset + 6] = 0x7F;  // a length of millions
  EXPECT_NE(Refusal(copy).find("more than any record has"), std::string::npos);
  copy = bytes;
  copy[records[1].offset] = 'Z';
  EXPECT_NE(Refusal(copy).find("unknown record tag"), std::string::npos);
}

TEST_F(StateDamage, APreambleOfAnotherVersionOrByteOrderIsRefused) {
  struct Case {
    size_t at;
    uint32_t value;
    std::string why;
  } cases[] = {
      {8, dumplayout::kVersion + 1,
       "byte 8: format version 2 is newer than this komufs reads (1); use a newer komufs"},
      {8, 0, "byte 8: format version 0 does not exist"},
      {12, __builtin_bswap32(dumplayout::kByteOrderMark),
       "byte 12: written on a machine of the other byte order; this one cannot read it"},
      {12, 0x01020305, "byte 12: the byte-order mark is damaged"},
      {0, 0x554D4F4B ^ 1, "byte 0: not a komufs dump (no magic \"KOMUDUMP\" at its start)"},
  };
  for (const Case& c : cases) {
    std::string copy = bytes;
    std::memcpy(copy.data() + c.at, &c.value, 4);
    EXPECT_EQ(Refusal(copy), c.why);
  }
  EXPECT_EQ(Refusal("test."), "byte 0: not a komufs dump (no magic \"KOMUDUMP\" at its start)")
      << "the old placeholder dump";
}

TEST_F(StateDamage, TheEndChecksTheWholeFileAndTheCounts) {
  const RecordPlace& end = records.back();
  uint32_t wrongChecksum = 0xDEADBEEF;
  EXPECT_EQ(Refusal(WithEndField(32, &wrongChecksum, 4)),
            "byte " + std::to_string(end.offset) + ": the whole-file checksum does not match");
  uint64_t wrongObjects = 99;
  EXPECT_NE(Refusal(WithEndField(0, &wrongObjects, 8)).find("do not match what came"), std::string::npos);
  // A record dropped whole (frame and crc intact) breaks the whole-file checksum.
  const RecordPlace& attribute = *std::find_if(records.begin(), records.end(), [](const RecordPlace& r) {
    return r.tag == dumplayout::kTagAttribute;
  });
  std::string dropped = bytes;
  dropped.erase(attribute.offset, dumplayout::kRecordFrameBytes + attribute.length);
  EXPECT_NE(Refusal(dropped).find("does not match"), std::string::npos);
  EXPECT_NE(Refusal(bytes + "more").find("bytes follow the END record"), std::string::npos);
}

TEST_F(StateDamage, ADumpThatIsNoRegularFileIsRefused) {
  std::string link = scratch.File("link");
  ASSERT_EQ(symlink(plain.c_str(), link.c_str()), 0);
  std::string error;
  EXPECT_FALSE(komuhost::ReadDump(link, nullptr, &error));
  EXPECT_EQ(error, link + ": it is a symbolic link");
  EXPECT_FALSE(komuhost::ReadDump(scratch.File(""), nullptr, &error));
  EXPECT_EQ(error, scratch.File("") + ": it is not a regular file");
}

}  // namespace
