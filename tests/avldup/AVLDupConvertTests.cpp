/*
 * Checks the two conversions between a typed eight-byte ThingRecord and text: reading a value from
 * a string, and writing one into a caller's buffer. Most tests run a table of cases through one
 * loop and compare whole records or whole strings, so stray bytes count as errors. The tests that
 * read text come first and also use TestAllocator to follow the memory that long texts need. Tests
 * of buffer sizes and cutting come after them. The last two tests use both directions together,
 * once as a round trip and once under another locale.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string>

#include <gtest/gtest.h>

#include "TestAllocator.h"
#include "avldup/AVLDupTree.h"

namespace {

// Puts the value in the first sizeof(T) bytes and leaves zeros in the rest. The tests compare
// records with memcmp over all eight bytes, so leftover stack bytes would make equal numbers look
// different.
template <typename T>
ThingRecord Num(T value) {
  ThingRecord thing;
  memset(&thing, 0, sizeof(thing));
  memcpy(thing.bytes, &value, sizeof(T));
  return thing;
}

struct FromTextCase {
  const char* text;
  uint32_t type;
  ThingRecord expected;  // all eight bytes, the unused ones zero
};

const double kInf = std::numeric_limits<double>::infinity();

// Integers are read in decimal up to the first byte that does not fit, so "0x1F" gives 0 and
// "12abc" gives 12. For the 32-bit unsigned types a minus sign negates modulo 2^32 if the digits
// fit in 32 bits: "-4294967295" becomes 4294967296 - 4294967295 = 1, while "-5000000000" is out of
// range and gives 4294967295. The expected numbers are the same whatever the width of long on the
// host. Text without a number is no failure but reads as zero.
const FromTextCase g_FromTextCases[] = {
    // BOOL: the words in either case, else a decimal number.
    {"yes", B_BOOL_TYPE, Num<uint8_t>(1)},      {"YES", B_BOOL_TYPE, Num<uint8_t>(1)},
    {"oui", B_BOOL_TYPE, Num<uint8_t>(1)},      {"t", B_BOOL_TYPE, Num<uint8_t>(1)},
    {"y", B_BOOL_TYPE, Num<uint8_t>(1)},        {"TrUe", B_BOOL_TYPE, Num<uint8_t>(1)},
    {"no", B_BOOL_TYPE, Num<uint8_t>(0)},       {"NON", B_BOOL_TYPE, Num<uint8_t>(0)},
    {"f", B_BOOL_TYPE, Num<uint8_t>(0)},        {"n", B_BOOL_TYPE, Num<uint8_t>(0)},
    {"False", B_BOOL_TYPE, Num<uint8_t>(0)},    {"2", B_BOOL_TYPE, Num<uint8_t>(1)},
    {"-1", B_BOOL_TYPE, Num<uint8_t>(1)},       {"0", B_BOOL_TYPE, Num<uint8_t>(0)},
    {"maybe", B_BOOL_TYPE, Num<uint8_t>(0)},    {" yes", B_BOOL_TYPE, Num<uint8_t>(0)},
    {"yess", B_BOOL_TYPE, Num<uint8_t>(0)},     {"", B_BOOL_TYPE, Num<uint8_t>(0)},
    // Signed integers saturate at their width.
    {"300", B_INT8_TYPE, Num<int8_t>(127)},     {"-300", B_INT8_TYPE, Num<int8_t>(-128)},
    {" \t-5xyz", B_INT8_TYPE, Num<int8_t>(-5)}, {"70000", B_INT16_TYPE, Num<int16_t>(32767)},
    {"-70000", B_INT16_TYPE, Num<int16_t>(-32768)},
    {"0x1F", B_INT32_TYPE, Num<int32_t>(0)},    {"12abc", B_INT32_TYPE, Num<int32_t>(12)},
    {"+42", B_INT32_TYPE, Num<int32_t>(42)},    {"\n\v 17", B_INT32_TYPE, Num<int32_t>(17)},
    {"", B_INT32_TYPE, Num<int32_t>(0)},        {"-", B_INT32_TYPE, Num<int32_t>(0)},
    {"3000000000", B_INT32_TYPE, Num<int32_t>(INT32_MAX)},
    {"-3000000000", B_SSIZE_T_TYPE, Num<int32_t>(INT32_MIN)},
    {"9223372036854775808", B_INT64_TYPE, Num<int64_t>(INT64_MAX)},
    {"-9223372036854775809", B_OFF_T_TYPE, Num<int64_t>(INT64_MIN)},
    {"-123456789012", B_INT64_TYPE, Num<int64_t>(-123456789012)},
    {"0x10", B_INT64_TYPE, Num<int64_t>(0)},
    // Unsigned integers: strtoul turns -1 into its largest value.
    {"-1", B_UINT8_TYPE, Num<uint8_t>(255)},    {"256", B_UINT8_TYPE, Num<uint8_t>(255)},
    {"7", B_UINT8_TYPE, Num<uint8_t>(7)},       {"65536", B_UINT16_TYPE, Num<uint16_t>(65535)},
    {"-1", B_UINT16_TYPE, Num<uint16_t>(65535)},
    {"-1", B_UINT32_TYPE, Num<uint32_t>(4294967295u)},
    {"-4294967295", B_UINT32_TYPE, Num<uint32_t>(1)},
    {"5000000000", B_UINT32_TYPE, Num<uint32_t>(4294967295u)},
    {"-5000000000", B_SIZE_T_TYPE, Num<uint32_t>(4294967295u)},
    {"12", B_SIZE_T_TYPE, Num<uint32_t>(12)},
    {"-1", B_UINT64_TYPE, Num<uint64_t>(UINT64_MAX)},
    {"18446744073709551616", B_UINT64_TYPE, Num<uint64_t>(UINT64_MAX)},
    // CHAR: the first byte.
    {"A", B_CHAR_TYPE, Num<uint8_t>('A')},      {"", B_CHAR_TYPE, Num<uint8_t>(0)},
    {"\xC3\xA9", B_CHAR_TYPE, Num<uint8_t>(0xC3)},
    // TIME: seconds, reading stops at the first blank.
    {"86400 seconds since January 1, 1970, Coordinated Universal Time.", B_TIME_TYPE,
     Num<int32_t>(86400)},
    {"-1", B_TIME_TYPE, Num<int32_t>(-1)},
    // Floating point: '.' is the decimal point; overflow saturates at infinity.
    {"2.5", B_DOUBLE_TYPE, Num<double>(2.5)},   {"  -0.125rest", B_DOUBLE_TYPE, Num<double>(-0.125)},
    {"abc", B_DOUBLE_TYPE, Num<double>(0.0)},   {"1e400", B_DOUBLE_TYPE, Num<double>(kInf)},
    {"0.1", B_FLOAT_TYPE, Num<float>(0.1f)},    {"1e39", B_FLOAT_TYPE, Num<float>(float(kInf))},
};

TEST(AVLDupConvertStringToThing, NumbersTable) {
  for (const FromTextCase& c : g_FromTextCases) {
    ThingRecord thing;
    // Starts from all ones so that the comparison also proves the bytes past the type's width are
    // cleared. For "7" as uint8, byte 0 must be 7 and the other seven must go from 0xFF to 0.
    memset(&thing, 0xFF, sizeof(thing));
    EXPECT_TRUE(AVLDupConvertStringToThing(c.text, &thing, c.type, nullptr, nullptr, nullptr))
        << c.text;
    EXPECT_EQ(memcmp(&thing, &c.expected, sizeof(thing)), 0)
        << "\"" << c.text << "\" as " << std::hex << c.type << ": got 0x" << thing.uint64Value
        << ", wanted 0x" << c.expected.uint64Value;
  }
}

TEST(AVLDupConvertStringToThing, UnknownTypeOrMissingArgumentsFail) {
  ThingRecord thing;
  memset(&thing, 0xFF, sizeof(thing));
  EXPECT_FALSE(AVLDupConvertStringToThing("12", &thing, B_RAW_TYPE, nullptr, nullptr, nullptr));
  EXPECT_EQ(thing.uint64Value, 0u);  // left cleared
  EXPECT_FALSE(AVLDupConvertStringToThing("12", nullptr, B_INT32_TYPE, nullptr, nullptr, nullptr));
  // Filled again because the first call has already zeroed the record. Without this, the last
  // check could not tell whether a missing text clears it too.
  memset(&thing, 0xFF, sizeof(thing));
  EXPECT_FALSE(AVLDupConvertStringToThing(nullptr, &thing, B_INT32_TYPE, nullptr, nullptr, nullptr));
  EXPECT_EQ(thing.uint64Value, 0u);
}

// A text stays inside the record while it and its NUL fit in eight bytes, so seven characters are
// the limit. One more character moves it to an allocated block of 8 + 1 = 9 bytes, which the
// caller must free.
TEST(AVLDupConvertStringToThing, TextsArePlacedByLength) {
  TestAllocator allocator;
  ThingRecord thing;
  ASSERT_TRUE(AVLDupConvertStringToThing("1234567", &thing, B_STRING_TYPE, TestAllocator::Allocate,
                                         TestAllocator::Release, &allocator));
  EXPECT_EQ(memcmp(thing.bytes, "1234567", 8), 0);  // NUL in the last byte
  EXPECT_EQ(allocator.Allocations(), 0);

  ASSERT_TRUE(AVLDupConvertStringToThing("12345678", &thing, B_MIME_STRING_TYPE,
                                         TestAllocator::Allocate, TestAllocator::Release,
                                         &allocator));
  ASSERT_TRUE(AVLDupIsOutOfLine(&thing));
  EXPECT_STREQ(AVLDupThingText(&thing), "12345678");
  EXPECT_EQ(allocator.SizeOf(AVLDupThingText(&thing)), 9u);
  // The block must go back before the record is used again, because the next conversion overwrites
  // the pointer to it.
  AVLDupFreeThingArray(&thing, B_MIME_STRING_TYPE, 1, TestAllocator::Release, &allocator);
  EXPECT_EQ(allocator.BlocksInUse(), 0u);

  // Eight bytes or more need memory: none without callbacks, none when it fails.
  EXPECT_FALSE(AVLDupConvertStringToThing("12345678", &thing, B_STRING_TYPE, nullptr, nullptr,
                                          nullptr));
  EXPECT_EQ(thing.uint64Value, 0u);
  allocator.FailAllocation(1);
  EXPECT_FALSE(AVLDupConvertStringToThing("12345678", &thing, B_STRING_TYPE,
                                          TestAllocator::Allocate, TestAllocator::Release,
                                          &allocator));
  EXPECT_EQ(allocator.BlocksInUse(), 0u);
}

// ---- Thing to text ---------------------------------------------------------------------

struct ToTextCase {
  ThingRecord thing;
  // The record carries no type of its own, so this code decides how its bytes are read: the byte 0
  // is "False" as BOOL but an empty text as CHAR.
  uint32_t type;
  const char* expected;
};

// Floating-point values come out with at most six significant digits, so 1.0 / 3 becomes
// "0.333333". Negative zero keeps its sign, a BOOL byte of 7 counts as true, and a record with no
// text gives the empty text.
TEST(AVLDupConvertThingToString, TextFormsTable) {
  ThingRecord inlineText;
  memset(&inlineText, 0, sizeof(inlineText));
  strcpy(inlineText.inlineText, "abc");
  const ToTextCase cases[] = {
      {Num<uint8_t>(1), B_BOOL_TYPE, "True"},
      {Num<uint8_t>(7), B_BOOL_TYPE, "True"},
      {Num<uint8_t>(0), B_BOOL_TYPE, "False"},
      {Num<int8_t>(-128), B_INT8_TYPE, "-128"},
      {Num<uint8_t>('A'), B_CHAR_TYPE, "A"},
      {Num<uint8_t>(0), B_CHAR_TYPE, ""},
      {inlineText, B_STRING_TYPE, "abc"},
      {TextThing("a text that lives elsewhere"), B_MIME_STRING_TYPE, "a text that lives elsewhere"},
      {TextThing(nullptr), B_STRING_TYPE, ""},
      {Num<double>(2.5), B_DOUBLE_TYPE, "2.5"},
      {Num<double>(1e300), B_DOUBLE_TYPE, "1e+300"},
      {Num<double>(-0.0), B_DOUBLE_TYPE, "-0"},
      {Num<double>(1.0 / 3), B_DOUBLE_TYPE, "0.333333"},
      {Num<float>(0.1f), B_FLOAT_TYPE, "0.1"},
      {Num<float>(float(kInf)), B_FLOAT_TYPE, "inf"},
      {Num<int64_t>(INT64_MIN), B_INT64_TYPE, "-9223372036854775808"},
      {Num<int64_t>(-5), B_OFF_T_TYPE, "-5"},
      {Num<int32_t>(INT32_MIN), B_INT32_TYPE, "-2147483648"},
      {Num<int32_t>(-1), B_SSIZE_T_TYPE, "-1"},
      {Num<int16_t>(-32768), B_INT16_TYPE, "-32768"},
      {Num<uint32_t>(4294967295u), B_UINT32_TYPE, "4294967295"},
      {Num<uint32_t>(12), B_SIZE_T_TYPE, "12"},
      {Num<uint8_t>(255), B_UINT8_TYPE, "255"},
      {Num<uint16_t>(65535), B_UINT16_TYPE, "65535"},
      {Num<uint64_t>(UINT64_MAX), B_UINT64_TYPE, "18446744073709551615"},
      {Num<int32_t>(0), B_TIME_TYPE, "0 seconds since January 1, 1970, Coordinated Universal Time."},
      {Num<int32_t>(-86400), B_TIME_TYPE,
       "-86400 seconds since January 1, 1970, Coordinated Universal Time."},
  };
  for (const ToTextCase& c : cases) {
    char buffer[256];
    ASSERT_TRUE(AVLDupConvertThingToString(&c.thing, c.type, buffer, sizeof(buffer))) << c.expected;
    EXPECT_STREQ(buffer, c.expected);
  }
}

// A caller can size a buffer from the type alone. Several minimums are the longest text plus its
// NUL: "False" takes 5 + 1 = 6, "-128" takes 4 + 1 = 5 and "-2147483648" takes 11 + 1 = 12. Text
// types need 4 bytes, just enough for "..." and the NUL.
TEST(AVLDupConvertThingToString, MinimumBufferSizesWhateverTheValue) {
  struct Case {
    uint32_t type;
    size_t minimum;
  };
  const Case cases[] = {
      {B_BOOL_TYPE, 6},    {B_INT8_TYPE, 5},    {B_CHAR_TYPE, 2},    {B_STRING_TYPE, 4},
      {B_MIME_STRING_TYPE, 4}, {B_DOUBLE_TYPE, 24}, {B_FLOAT_TYPE, 24}, {B_INT64_TYPE, 24},
      {B_OFF_T_TYPE, 24},  {B_INT32_TYPE, 12},  {B_SSIZE_T_TYPE, 12}, {B_INT16_TYPE, 7},
      {B_SIZE_T_TYPE, 12}, {B_UINT32_TYPE, 12}, {B_TIME_TYPE, 80},   {B_UINT8_TYPE, 5},
      {B_UINT16_TYPE, 7},  {B_UINT64_TYPE, 24},
  };
  ThingRecord one = Num<uint8_t>(1);  // "True", "1", "\x01": short in every form
  for (const Case& c : cases) {
    char buffer[128];
    memset(buffer, '#', sizeof(buffer));
    // One byte below the minimum is refused even where the value would fit: "1" takes two bytes,
    // yet INT32 rejects a buffer of 11.
    EXPECT_FALSE(AVLDupConvertThingToString(&one, c.type, buffer, c.minimum - 1))
        << std::hex << c.type;
    for (char byte : buffer) ASSERT_EQ(byte, '#') << "buffer touched";
    EXPECT_TRUE(AVLDupConvertThingToString(&one, c.type, buffer, c.minimum)) << std::hex << c.type;
  }
  char buffer[256];
  EXPECT_FALSE(AVLDupConvertThingToString(&one, B_RAW_TYPE, buffer, sizeof(buffer)));
  EXPECT_FALSE(AVLDupConvertThingToString(nullptr, B_INT32_TYPE, buffer, sizeof(buffer)));
  EXPECT_FALSE(AVLDupConvertThingToString(&one, B_INT32_TYPE, nullptr, sizeof(buffer)));
}

// A text stays whole if it fits with its NUL. Otherwise the dots and the NUL take four bytes and
// the start of the text fills the rest. In 256 bytes, 255 characters fit whole, but 256 are cut to
// 256 - 4 = 252. In 4 bytes "abcd" leaves nothing but the dots.
TEST(AVLDupConvertThingToString, LongTextsAreCutWithDots) {
  struct Case {
    size_t length;
    size_t bufferSize;
    size_t keptBytes;  // of the text; "..." follows when fewer than length
  };
  const Case cases[] = {
      {300, 256, 252}, {256, 256, 252}, {255, 256, 255}, {0, 256, 0},
      {4, 4, 0},       {3, 4, 3},       {5, 8, 5},       {8, 8, 4},
  };
  for (const Case& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.length; i++) text += char('a' + i % 26);
    ThingRecord thing = TextThing(text.c_str());
    char buffer[300];
    memset(buffer, '#', sizeof(buffer));
    ASSERT_TRUE(AVLDupConvertThingToString(&thing, B_STRING_TYPE, buffer, c.bufferSize));
    std::string expected = text.substr(0, c.keptBytes);
    if (c.keptBytes < c.length) {
      expected += "...";
      EXPECT_EQ(expected.size() + 1, c.bufferSize) << "a cut text fills the whole buffer";
    }
    EXPECT_EQ(std::string(buffer), expected) << c.length << " into " << c.bufferSize;
    // The array is larger than every size in the table, so the byte just past the stated size
    // exists and acts as a guard.
    EXPECT_EQ(buffer[c.bufferSize], '#') << "wrote past the buffer";
  }
  // The cut counts bytes, even inside a UTF-8 character.
  ThingRecord accented = TextThing("\xC3\xA9\xC3\xA9\xC3\xA9");
  char buffer[6];
  ASSERT_TRUE(AVLDupConvertThingToString(&accented, B_STRING_TYPE, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "\xC3\xA9...");
  ThingRecord thing = TextThing("abc");
  EXPECT_FALSE(AVLDupConvertThingToString(&thing, B_STRING_TYPE, buffer, 3));
}

// The round trip is exact only for values whose text form loses nothing. The floating-point cases
// therefore need no more than six significant digits, and BOOL uses 0 and 1, since a 7 would come
// back as 1. TIME reads back because reading stops at the blank after the number.
TEST(AVLDupConvert, TextFormsReadBack) {
  struct Case {
    uint32_t type;
    ThingRecord thing;
  };
  const Case cases[] = {
      {B_TIME_TYPE, Num<int32_t>(1234567890)}, {B_TIME_TYPE, Num<int32_t>(INT32_MIN)},
      {B_BOOL_TYPE, Num<uint8_t>(1)},          {B_BOOL_TYPE, Num<uint8_t>(0)},
      {B_INT64_TYPE, Num<int64_t>(INT64_MIN)}, {B_UINT64_TYPE, Num<uint64_t>(UINT64_MAX)},
      {B_INT8_TYPE, Num<int8_t>(-7)},          {B_UINT16_TYPE, Num<uint16_t>(40000)},
      {B_DOUBLE_TYPE, Num<double>(0.5)},       {B_FLOAT_TYPE, Num<float>(-2.25f)},
  };
  for (const Case& c : cases) {
    char buffer[256];
    ASSERT_TRUE(AVLDupConvertThingToString(&c.thing, c.type, buffer, sizeof(buffer)));
    ThingRecord back;
    ASSERT_TRUE(AVLDupConvertStringToThing(buffer, &back, c.type, nullptr, nullptr, nullptr));
    EXPECT_EQ(memcmp(&back, &c.thing, sizeof(back)), 0) << buffer;
  }
}

// Where a locale with a decimal comma is installed, the text forms must not
// follow it.
TEST(AVLDupConvert, DecimalPointDoesNotFollowTheLocale) {
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  if (german == static_cast<locale_t>(0)) GTEST_SKIP() << "no locale with a decimal comma here";
  // Switches the calling thread only. From here a parser that follows the locale would stop at the
  // '.' and return 2, and a printer that follows it would write "2,5".
  locale_t previous = uselocale(german);
  ThingRecord thing;
  // These checks are EXPECT and not ASSERT, so a failure still reaches the lines that put the old
  // locale back.
  EXPECT_TRUE(AVLDupConvertStringToThing("2.5", &thing, B_DOUBLE_TYPE, nullptr, nullptr, nullptr));
  EXPECT_EQ(thing.doubleValue, 2.5);
  char buffer[32];
  EXPECT_TRUE(AVLDupConvertThingToString(&thing, B_DOUBLE_TYPE, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "2.5");
  // The thread must leave the locale before it is freed, because a freed locale may not be used
  // again.
  uselocale(previous);
  freelocale(german);
}

}  // namespace
