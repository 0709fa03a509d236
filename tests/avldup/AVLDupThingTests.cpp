/*
 * Checks the parts that make eight-byte records usable as typed keys: the width and comparison
 * chosen for a type code, the comparisons themselves, the way a record refers to text, and the
 * copying and freeing of keys. Short texts live in the record, while longer ones are reached
 * through a pointer marked in the last byte. The copy tests therefore follow ownership with
 * TestAllocator, on success, on failed allocation and on release. Number records are put through
 * the same calls to show that they own no memory.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "TestAllocator.h"
#include "avldup/AVLDupTree.h"

namespace {

// A width of 0 means text of varying length and -1 an unknown type, which also has no comparison.
// The other widths are fixed by the type code and not by the host, so B_SIZE_T_TYPE is 4 bytes
// even where size_t has 8.
TEST(AVLDupTypeTable, WidthsAndComparisons) {
  struct Case {
    uint32_t type;
    int width;
    AVLDupCompareFunction compare;
  };
  const Case cases[] = {
      {B_BOOL_TYPE, 1, CompareUint8},    {B_INT8_TYPE, 1, CompareInt8},
      {B_CHAR_TYPE, 1, CompareUint8},    {B_UINT8_TYPE, 1, CompareUint8},
      {B_INT16_TYPE, 2, CompareInt16},   {B_UINT16_TYPE, 2, CompareUint16},
      {B_INT32_TYPE, 4, CompareInt32},   {B_SSIZE_T_TYPE, 4, CompareInt32},
      {B_TIME_TYPE, 4, CompareInt32},    {B_UINT32_TYPE, 4, CompareUint32},
      {B_SIZE_T_TYPE, 4, CompareUint32}, {B_FLOAT_TYPE, 4, CompareFloat},
      {B_INT64_TYPE, 8, CompareInt64},   {B_OFF_T_TYPE, 8, CompareInt64},
      {B_UINT64_TYPE, 8, CompareUint64}, {B_DOUBLE_TYPE, 8, CompareDouble},
      {B_STRING_TYPE, 0, CompareString}, {B_MIME_STRING_TYPE, 0, CompareString},
      {B_RAW_TYPE, -1, nullptr},         {0, -1, nullptr},
      {MakeTypeCode('c', 's', 't', 'r'), -1, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AVLDupGetThingTypeSize(c.type), c.width) << std::hex << c.type;
    EXPECT_EQ(AVLDupGetComparisonFunctionForType(c.type), c.compare) << std::hex << c.type;
  }
}

// ---- Comparisons -------------------------------------------------------------------

template <typename T>
ThingRecord Num(T value) {
  // The filler exposes a comparison that reads too many bytes. On a little-endian host, an int8 -1
  // read as int32 would be 0xEEEEEEFF and an int8 1 would be 0xEEEEEE01, so -1 would wrongly come
  // out larger.
  ThingRecord thing;
  memset(&thing, 0xEE, sizeof(thing));  // bytes past the width carry no meaning
  memcpy(thing.bytes, &value, sizeof(T));
  return thing;
}

// The results must be exactly -1, 0 or 1, and swapping the arguments must flip the sign. Several
// pairs defeat shortcuts: the low 32 bits of 1 << 40 are 0, which is less than 5, and the
// difference between 1.0 and 1.0 + 1e-15 becomes 0 when cut to an integer. NaN compares equal to
// every number tried here, so it has no place of its own in the order.
TEST(AVLDupCompare, NumbersBySignAndWidth) {
  struct Case {
    const char* name;
    AVLDupCompareFunction compare;
    ThingRecord a, b;
    int expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"int8 -1 < 1", CompareInt8, Num<int8_t>(-1), Num<int8_t>(1), -1},
      {"uint8 255 > 1", CompareUint8, Num<uint8_t>(255), Num<uint8_t>(1), 1},
      {"int16 -32768 < 32767", CompareInt16, Num<int16_t>(-32768), Num<int16_t>(32767), -1},
      {"uint16 65535 > 0", CompareUint16, Num<uint16_t>(65535), Num<uint16_t>(0), 1},
      {"int32 -5 < 3", CompareInt32, Num<int32_t>(-5), Num<int32_t>(3), -1},
      {"int32 equal", CompareInt32, Num<int32_t>(77), Num<int32_t>(77), 0},
      {"uint32 0x80000000 > 1", CompareUint32, Num<uint32_t>(0x80000000u), Num<uint32_t>(1), 1},
      {"int64 min < max", CompareInt64, Num<int64_t>(INT64_MIN), Num<int64_t>(INT64_MAX), -1},
      {"int64 high word decides", CompareInt64, Num<int64_t>(int64_t(1) << 40), Num<int64_t>(5), 1},
      {"uint64 top bit > 1", CompareUint64, Num<uint64_t>(uint64_t(1) << 63), Num<uint64_t>(1), 1},
      {"float 0 == -0", CompareFloat, Num<float>(0.0f), Num<float>(-0.0f), 0},
      {"float -1.5 < 0.25", CompareFloat, Num<float>(-1.5f), Num<float>(0.25f), -1},
      {"float NaN == 1", CompareFloat, Num<float>(std::nanf("")), Num<float>(1.0f), 0},
      {"float 1 == NaN", CompareFloat, Num<float>(1.0f), Num<float>(std::nanf("")), 0},
      {"float max > -max", CompareFloat, Num<float>(3.4e38f), Num<float>(-3.4e38f), 1},
      {"double 0 == -0", CompareDouble, Num<double>(0.0), Num<double>(-0.0), 0},
      {"double NaN == -inf", CompareDouble, Num<double>(nan), Num<double>(-inf), 0},
      {"double inf == inf", CompareDouble, Num<double>(inf), Num<double>(inf), 0},
      {"double 1e308 > -1e308", CompareDouble, Num<double>(1e308), Num<double>(-1e308), 1},
      {"double smallest subnormal > 0", CompareDouble, Num<double>(4.9e-324), Num<double>(0.0), 1},
      {"double close values", CompareDouble, Num<double>(1.0), Num<double>(1.0 + 1e-15), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.compare(&c.a, &c.b), c.expected) << c.name;
    EXPECT_EQ(c.compare(&c.b, &c.a), -c.expected) << c.name << " (swapped)";
  }
}

// The text may have at most seven characters, because strcpy also writes the NUL and there are
// eight bytes in all.
ThingRecord Inline(const char* text) {
  ThingRecord thing;
  memset(&thing, 0, sizeof(thing));
  strcpy(thing.inlineText, text);
  return thing;
}

// Bytes compare as unsigned: 0xC3 is 195 and sorts after 'z' at 122, while as a signed char it
// would be -61 and sort before it. A record with no text differs from one with an empty text and
// comes first.
TEST(AVLDupCompare, TextsByUnsignedBytesWithNoTextFirst) {
  struct Case {
    ThingRecord a, b;
    int expected;
  };
  const Case cases[] = {
      {Inline("B"), Inline("a"), -1},                          // 66 before 97
      {Inline("ab"), Inline("abc"), -1},                       // a proper prefix first
      {Inline(""), Inline("a"), -1},
      {TextThing(nullptr), Inline(""), -1},                    // no text before the empty text
      {TextThing(nullptr), TextThing(nullptr), 0},
      {TextThing(nullptr), TextThing("zzz"), -1},
      {Inline("z"), Inline("\xC3\xA9"), -1},                   // bytes compare unsigned
      {Inline("abc"), TextThing("abc"), 0},                    // placement does not matter
      {TextThing("a much longer text"), TextThing("a much longer texts"), -1},
      {Inline("1234567"), TextThing("12345678"), -1},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    EXPECT_EQ(CompareString(&cases[i].a, &cases[i].b), cases[i].expected) << "case " << i;
    EXPECT_EQ(CompareString(&cases[i].b, &cases[i].a), -cases[i].expected) << "case " << i;
  }
}

// Byte 7 is the marker, which leaves seven bytes for the address. An inline text of seven
// characters has its NUL in that same byte, so it reads as 0 and cannot be taken for a pointer.
// The equality check on the text compares addresses, since the record must refer to the caller's
// string and not to a copy.
TEST(AVLDupThingText, OutOfLinePointerRoundTripsThroughSevenBytes) {
  static const char text[] = "somewhere else";
  ThingRecord thing;
  memset(&thing, 0xFF, sizeof(thing));
  AVLDupSetOutOfLineText(&thing, text);
  EXPECT_TRUE(AVLDupIsOutOfLine(&thing));
  EXPECT_EQ(thing.bytes[7], 1);
  EXPECT_EQ(AVLDupThingText(&thing), text);
  AVLDupSetOutOfLineText(&thing, nullptr);
  EXPECT_EQ(AVLDupThingText(&thing), nullptr);
  ThingRecord seven = Inline("1234567");
  EXPECT_FALSE(AVLDupIsOutOfLine(&seven));
  EXPECT_STREQ(AVLDupThingText(&seven), "1234567");
  EXPECT_EQ(AVLDupThingText(nullptr), nullptr);
}

// ---- Key copies ------------------------------------------------------------------------

TEST(AVLDupCopyThings, TextsArePlacedByLength) {
  TestAllocator allocator;
  const std::string eight = "12345678";
  ThingRecord source[4] = {TextThing("short"), Inline("1234567"), TextThing(eight.c_str()),
                           TextThing(nullptr)};
  ThingRecord copy[4];
  // The length of the text decides where the copy goes, not the form of the source: "short"
  // arrives by pointer but ends up inline. Only the eight-character text needs a block, so one
  // block is in use for four records.
  ASSERT_TRUE(AVLDupCopyThingArray(copy, source, B_STRING_TYPE, 4, TestAllocator::Allocate,
                                   TestAllocator::Release, &allocator));
  EXPECT_FALSE(AVLDupIsOutOfLine(&copy[0]));  // an out-of-line short text comes inline
  EXPECT_STREQ(copy[0].inlineText, "short");
  EXPECT_FALSE(AVLDupIsOutOfLine(&copy[1]));
  EXPECT_EQ(copy[1].bytes[7], 0);
  ASSERT_TRUE(AVLDupIsOutOfLine(&copy[2]));
  // The addresses must differ, as the copy has to outlive the string it was made from.
  EXPECT_NE(AVLDupThingText(&copy[2]), eight.c_str());
  EXPECT_STREQ(AVLDupThingText(&copy[2]), "12345678");
  EXPECT_EQ(allocator.SizeOf(AVLDupThingText(&copy[2])), 9u);
  ThingRecord cleared;
  memset(&cleared, 0, sizeof(cleared));
  EXPECT_EQ(memcmp(&copy[3], &cleared, 8), 0);  // no text becomes the empty text
  EXPECT_EQ(allocator.BlocksInUse(), 1u);
  AVLDupFreeThingArray(copy, B_STRING_TYPE, 4, TestAllocator::Release, &allocator);
  EXPECT_EQ(allocator.BlocksInUse(), 0u);
  for (const ThingRecord& record : copy) EXPECT_EQ(memcmp(&record, &cleared, 8), 0);
}

TEST(AVLDupCopyThings, FailedCopyGivesBackEverythingItMade) {
  ThingRecord source[3] = {TextThing("first long text"), TextThing("tiny"),
                           TextThing("third long text")};
  // Two blocks are needed (records 1 and 3); fail each in turn.
  for (int k = 1; k <= 2; k++) {
    // A fresh allocator for each round keeps the counts apart. With k = 2 the first block already
    // exists when the second request fails, so the copy has to release it itself. The short second
    // record has no block, and trying to release one for it would show up as a bad release.
    TestAllocator allocator;
    allocator.FailAllocation(k);
    ThingRecord copy[3];
    EXPECT_FALSE(AVLDupCopyThingArray(copy, source, B_MIME_STRING_TYPE, 3,
                                      TestAllocator::Allocate, TestAllocator::Release, &allocator));
    EXPECT_EQ(allocator.BlocksInUse(), 0u) << "failing allocation " << k;
    EXPECT_EQ(allocator.BadReleases(), 0);
  }
  // Without an allocation callback only texts of up to 7 bytes can be copied.
  ThingRecord copy[3];
  EXPECT_FALSE(AVLDupCopyThingArray(copy, source, B_STRING_TYPE, 3, nullptr, nullptr, nullptr));
  EXPECT_TRUE(AVLDupCopyThingArray(copy, &source[1], B_STRING_TYPE, 1, nullptr, nullptr, nullptr));
  EXPECT_STREQ(copy[0].inlineText, "tiny");
}

TEST(AVLDupCopyThings, NumbersAreCopiedAsTheyAreAndOwnNothing) {
  TestAllocator allocator;
  ThingRecord source[2] = {Num<int64_t>(-3), Num<double>(2.5)};
  // For a text record this byte would mean that the other seven hold a pointer. The type code must
  // be asked first, or freeing the copy would hand the bytes of a number to the release callback.
  source[0].bytes[7] = 1;  // looks like a marker, but numbers have none
  ThingRecord copy[2];
  EXPECT_TRUE(AVLDupCopyThingArray(copy, source, B_INT64_TYPE, 2, TestAllocator::Allocate,
                                   TestAllocator::Release, &allocator));
  EXPECT_EQ(memcmp(copy, source, sizeof(copy)), 0);
  AVLDupFreeThingArray(copy, B_INT64_TYPE, 2, TestAllocator::Release, &allocator);
  EXPECT_EQ(allocator.Allocations(), 0);
  EXPECT_EQ(allocator.BadReleases(), 0);
  // Nothing to do is a success.
  EXPECT_TRUE(AVLDupCopyThingArray(nullptr, source, B_INT64_TYPE, 2, nullptr, nullptr, nullptr));
  EXPECT_TRUE(AVLDupCopyThingArray(copy, source, B_STRING_TYPE, 0, nullptr, nullptr, nullptr));
}

TEST(AVLDupCopyThings, FreeWithoutReleaseCallbackOnlyClears) {
  TestAllocator allocator;
  ThingRecord source = TextThing("long enough to need a block");
  ThingRecord copy;
  ASSERT_TRUE(AVLDupCopyThingArray(&copy, &source, B_STRING_TYPE, 1, TestAllocator::Allocate,
                                   TestAllocator::Release, &allocator));
  // Freeing clears the record and with it the only pointer to the block, so the address is saved
  // first. With no release callback the block stays allocated, and the test gives it back by hand
  // at the end.
  void* block = const_cast<char*>(AVLDupThingText(&copy));
  AVLDupFreeThingArray(&copy, B_STRING_TYPE, 1, nullptr, &allocator);
  EXPECT_EQ(allocator.BlocksInUse(), 1u);
  EXPECT_EQ(copy.uint64Value, 0u);
  TestAllocator::Release(&allocator, block);
}

}  // namespace
