// Replacing an attribute's whole value in one call: the create-only and
// replace-only decisions under the object's lock, a shorter value shortening
// the record and giving back its charge, the type kept or replaced, and the
// value moved in its index.
#include <gtest/gtest.h>

#include <string>

#include "AttributeFixture.h"
#include "volume/HostFacing.h"

namespace {

// Replace hands the value over by pointer and length, so an empty string is written as zero bytes.
// Total is one sum for the volume, so the tests compare it before and after a write instead of
// expecting a fixed figure.
class WholeValueWrite : public AttributeFixture {
 protected:
  status_t Replace(vnode_id vnid, const char* name, const std::string& value, uint32_t type, uint32_t flags = 0) {
    return host.ReplaceAttr(vnid, name, type, value.data(), value.size(), flags);
  }
  int64_t Total() const { return DataAndAttributeBytes(volume); }
};

TEST_F(WholeValueWrite, CreateOnlyAndReplaceOnlyDecideOnExistence) {
  vnode_id file = MakeObject(kFile);
  EXPECT_EQ(Replace(file, "note", "first", B_STRING_TYPE, KOMU_ATTR_REPLACE_ONLY), B_ENTRY_NOT_FOUND);
  // The refused replace-only call must not leave an empty attribute behind, or the create-only
  // call after it would answer B_FILE_EXISTS.
  Stat(file, "note", B_ENTRY_NOT_FOUND);
  EXPECT_EQ(Replace(file, "note", "first", B_STRING_TYPE, KOMU_ATTR_CREATE_ONLY), B_OK) << LogText();
  EXPECT_EQ(Replace(file, "note", "second", B_STRING_TYPE, KOMU_ATTR_CREATE_ONLY), B_FILE_EXISTS);
  EXPECT_EQ(Read(file, "note"), "first") << "a refused create-only write changes nothing";
  EXPECT_EQ(Replace(file, "note", "second", B_STRING_TYPE, KOMU_ATTR_REPLACE_ONLY), B_OK) << LogText();
  EXPECT_EQ(Read(file, "note"), "second");
  EXPECT_EQ(Replace(file, "name", "x", B_STRING_TYPE), B_NOT_ALLOWED) << "a reserved name";
}

TEST_F(WholeValueWrite, AShorterValueShortensTheRecordAndGivesBackItsBytes) {
  vnode_id file = MakeObject(kFile);
  ASSERT_EQ(Replace(file, "note", std::string(100, 'a'), B_RAW_TYPE), B_OK) << LogText();
  // Taken after the first write, so whatever else the sum holds stands on both sides and only the
  // value's length shows in the differences.
  int64_t withLong = Total();
  ASSERT_EQ(Replace(file, "note", "short", B_RAW_TYPE), B_OK) << LogText();
  EXPECT_EQ(Read(file, "note"), "short");
  EXPECT_EQ(Stat(file, "note").size, 5);
  // From 100 bytes to 5 gives back 95.
  EXPECT_EQ(Total(), withLong - 95);
  ASSERT_EQ(Replace(file, "note", std::string(300, 'b'), B_RAW_TYPE), B_OK) << LogText();
  EXPECT_EQ(Read(file, "note"), std::string(300, 'b'));
  // Measured against the 100-byte value, not the 5-byte one before it: 300 - 100 = 200.
  EXPECT_EQ(Total(), withLong + 200);
  ASSERT_EQ(Replace(file, "note", "", B_RAW_TYPE), B_OK) << LogText();
  EXPECT_EQ(Stat(file, "note").size, 0);
}

TEST_F(WholeValueWrite, TheTypeIsKeptOrReplacedAndTheIndexFollowsTheValue) {
  // The index has to exist before the first write for that write to enter "high" in it.
  NewIndex("level", B_STRING_TYPE, false);
  vnode_id file = MakeObject(kFile);
  ASSERT_EQ(Replace(file, "level", "high", B_STRING_TYPE), B_OK) << LogText();
  // The call passes B_RAW_TYPE, but the keep flag makes the stored B_STRING_TYPE win; the same
  // call without the flag, further down, replaces the type.
  ASSERT_EQ(Replace(file, "level", "low", B_RAW_TYPE, KOMU_ATTR_KEEP_TYPE), B_OK) << LogText();
  EXPECT_EQ(Stat(file, "level").type, B_STRING_TYPE);
  std::vector<komuhost::Volume::DirEntry> matches;
  ASSERT_EQ(host.RunQuery("level==\"low\"", &matches), B_OK) << LogText();
  EXPECT_EQ(matches.size(), 1u);
  matches.clear();
  ASSERT_EQ(host.RunQuery("level==\"high\"", &matches), B_OK);
  EXPECT_TRUE(matches.empty()) << "the old value left the index";
  // Four characters give exactly the four bytes of an int32.
  ASSERT_EQ(Replace(file, "level", "1234", B_INT32_TYPE), B_OK) << LogText();
  EXPECT_EQ(Stat(file, "level").type, B_INT32_TYPE);
  EXPECT_TRUE(kernel::BugLines().empty());
}

}  // namespace
