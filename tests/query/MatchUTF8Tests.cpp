// The pattern engine: decoding (1 to 4 byte characters and every malformed
// form), the quick pattern test, the validator with its explanations, and the
// matcher's result codes, including on malformed patterns and texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/MatchUTF8.h"

namespace {

// One input with the answer expected for it. The bytes go to the decoder as a C string, so the
// terminating NUL is what ends a cut-short character, and consumed counts bytes, not characters.
struct DecodeCase {
  std::string bytes;
  uint32_t codePoint;
  size_t consumed;
};

TEST(GetNextUTF8Char, DecodesEveryLengthAndEveryMalformedForm) {
  // Well-formed values follow from the payload bits: C3 A9 gives 00011 and 101001, which join to
  // 0xE9. The same arithmetic turns C0 81 into 1. Malformed input yields 0xFFFD, and a run of
  // stray continuation bytes counts as one character, so 80 BF 80 is consumed as three bytes while
  // the z stays for the next call.
  const std::vector<DecodeCase> cases = {
      {"", 0, 0},
      {"A", 'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC3\xA9", 0xE9, 2},                 // é
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},           // €
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},      // an emoji
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF8\x88\x80\x80\x80", 0x200000, 5},  // old five-byte form, decoded by its bits
      {"\xFC\x84\x80\x80\x80\x80", 0x4000000, 6},
      {"\xED\xA0\x80", 0xD800, 3},           // a surrogate is not refused
      {"\xC0\x81", 0x01, 2},                 // overlong, decoded by its bits
      {"\xC0\x80", 0, 2},                    // overlong NUL: callers take it for the end
      {"\x80", 0xFFFD, 1},                   // stray continuation byte
      {"\x80\xBF\x80z", 0xFFFD, 3},          // with the continuation bytes after it
      {"\xFE", 0xFFFD, 1},
      {"\xFF\x80", 0xFFFD, 1},
      {"\xC3", 0xFFFD, 1},                   // cut short by the end: the NUL is not consumed
      {"\xE2\x82", 0xFFFD, 2},
      {"\xE2(x", 0xFFFD, 1},                 // cut short by an ordinary byte, not consumed
      {"\xF0\x9F\x98", 0xFFFD, 3},
  };
  for (const DecodeCase& c : cases) {
    // The empty string expects 0 consumed, so next must be set to the start of the input there:
    // the decoder reports the end without stepping past the NUL.
    const char* next = nullptr;
    EXPECT_EQ(GetNextUTF8Char(c.bytes.c_str(), &next), c.codePoint) << testing::PrintToString(c.bytes);
    EXPECT_EQ(static_cast<size_t>(next - c.bytes.c_str()), c.consumed) << testing::PrintToString(c.bytes);
    // The end pointer is optional; leaving it out must not change the decoded value.
    EXPECT_EQ(GetNextUTF8Char(c.bytes.c_str(), nullptr), c.codePoint);
  }
}

TEST(IsUTF8Pattern, FindsTheFirstPatternCharacter) {
  // Offsets are in bytes, so the star after the two-byte é is at 2. A backslash counts as a
  // pattern character itself, which puts the hit in x\* at 1, not at the star. The characters ] -
  // ! ^ mean nothing special outside a set and give -1, which stands for a null result.
  const std::vector<std::pair<std::string, int>> cases = {
      {"plain.txt", -1}, {"", -1}, {"*.txt", 0}, {"report*.txt", 6}, {"a?b", 1},
      {"ab[cd]", 2},     {"x\\*", 1}, {"]-!^", -1}, {"\xC3\xA9*", 2},
  };
  for (const auto& [text, offset] : cases) {
    const char* found = IsUTF8Pattern(text.c_str());
    if (offset < 0) {
      EXPECT_EQ(found, nullptr) << text;
    } else {
      // Both sides are const char*, so EXPECT_EQ compares addresses: the result has to point into
      // the caller's own string, not at an equal copy.
      EXPECT_EQ(found, text.c_str() + offset) << text;
    }
  }
}

struct ValidityCase {
  std::string pattern;
  int error;
};

TEST(IsValidUTF8Pattern, GivesEachErrorWithItsExplanation) {
  // Where two errors could apply, the table fixes which one is reported. "[a-\" is an escape at
  // the end, not a range without an end, and "[a-" is a range without an end, not an unclosed set.
  // "[]\]]" is empty because the first ] already closes the set. The overlong NUL contains no zero
  // byte, so the [ after it does reach the validator and would be an unclosed set if it were read.
  const std::vector<ValidityCase> cases = {
      {"", PATTERN_VALID},
      {"*.txt", PATTERN_VALID},
      {"[a-z]?*\\*", PATTERN_VALID},
      {"[z-a]", PATTERN_VALID},
      {"[\\]]", PATTERN_VALID},
      {"[]\\]]", PATTERN_SET_EMPTY},
      {"[a-\\]]", PATTERN_VALID},
      {"[!a]", PATTERN_VALID},
      {"[^-]", PATTERN_VALID},  // everything but '-'
      {"]", PATTERN_VALID},
      {"[\xC3\xA9-\xF0\x9F\x98\x80]", PATTERN_VALID},
      {"ab\xC0\x80[", PATTERN_VALID},  // the overlong NUL ends the pattern
      {"\\", PATTERN_ESCAPE_AT_END},
      {"abc\\", PATTERN_ESCAPE_AT_END},
      {"[\\", PATTERN_ESCAPE_AT_END},
      {"[a-\\", PATTERN_ESCAPE_AT_END},
      {"[a-]", PATTERN_RANGE_WITHOUT_END},
      {"[a-", PATTERN_RANGE_WITHOUT_END},
      {"[abc", PATTERN_SET_WITHOUT_END},
      {"[abc-g ", PATTERN_SET_WITHOUT_END},
      {"[", PATTERN_SET_WITHOUT_END},
      {"[]", PATTERN_SET_EMPTY},
      {"[!]", PATTERN_SET_EMPTY},
      {"[^]x", PATTERN_SET_EMPTY},
      {"a\xFF", PATTERN_MANGLED_UTF8},
      {"\\\x80", PATTERN_MANGLED_UTF8},
      {"[\xE2\x82]", PATTERN_MANGLED_UTF8},
      {"[a-\xC3]", PATTERN_MANGLED_UTF8},
      {"\xF0\x9F\x98", PATTERN_MANGLED_UTF8},
  };
  for (const ValidityCase& c : cases) {
    // Starts at a value no case expects, so a valid pattern passes only if the validator really
    // stores PATTERN_VALID instead of leaving the variable alone.
    int error = 12345;
    EXPECT_EQ(IsValidUTF8Pattern(c.pattern.c_str(), &error), c.error == PATTERN_VALID)
        << testing::PrintToString(c.pattern);
    EXPECT_EQ(error, c.error) << testing::PrintToString(c.pattern);
    EXPECT_EQ(IsValidUTF8Pattern(c.pattern.c_str(), nullptr), c.error == PATTERN_VALID);
  }
  // The codes are written as plain numbers, which ties each text to its value: reordering the
  // errors fails here. Values outside -1 to -5, on either side of zero, get the unknown text.
  EXPECT_STREQ(UTF8PatternErrorDescription(-1), "pattern has invalid escape ('' at end of pattern)");
  EXPECT_STREQ(UTF8PatternErrorDescription(-2), "[..] construct has a no end range in a '-' pair (ie [a-])");
  EXPECT_STREQ(UTF8PatternErrorDescription(-3), "[..] construct has no end bracket (ie [abc-g )");
  EXPECT_STREQ(UTF8PatternErrorDescription(-4), "[..] construct is empty (ie [])");
  EXPECT_STREQ(UTF8PatternErrorDescription(-5), "mangled UTF-8 encoding encountered in pattern");
  EXPECT_STREQ(UTF8PatternErrorDescription(-6), "unknown pattern error");
  EXPECT_STREQ(UTF8PatternErrorDescription(7), "unknown pattern error");
}

// The result is the code MatchUTF8e gives; MatchUTF8 is expected to be true for MATCH_SUCCEEDED
// alone.
struct MatchCase {
  std::string pattern;
  std::string text;
  int result;
};

TEST(MatchUTF8, ResultCodesForPatternsAndTexts) {
  const std::string e = "\xC3\xA9";               // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";        // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";   // 4 bytes
  // After a star, a mismatch only means trying a later start, so "*.txt" on "a.txt2" ends with
  // MATCH_TEXT_ENDED, where "abc" on "abcd", having no star, gives MATCH_TEXT_LEFT_OVER. Ranges
  // compare code points in either order: 0x20AC lies between 0x1F600 and 0xE9. In the last case
  // the literal is split before b, because b is a hex digit and would otherwise join the \x80
  // escape.
  const std::vector<MatchCase> cases = {
      {"*.txt", "a.txt", MATCH_SUCCEEDED},
      {"*.txt", ".txt", MATCH_SUCCEEDED},
      {"*.txt", "a.txt2", MATCH_TEXT_ENDED},
      {"*.txt", "A.TXT", MATCH_TEXT_ENDED},
      {"a*b*c", "abc", MATCH_SUCCEEDED},
      {"a*b*c", "aXbYc", MATCH_SUCCEEDED},
      {"a*b*c", "abbc", MATCH_SUCCEEDED},
      {"a*b*c", "abcb", MATCH_TEXT_ENDED},
      {"a?c", "abc", MATCH_SUCCEEDED},
      {"a?c", "a" + e + "c", MATCH_SUCCEEDED},
      {"a?c", "a" + euro + "c", MATCH_SUCCEEDED},
      {"a?c", "a" + smile + "c", MATCH_SUCCEEDED},
      {"a?c", "ac", MATCH_TEXT_ENDED},
      {"a?c", "abbc", MATCH_LITERAL_DIFFERED},
      {"abc", "abd", MATCH_LITERAL_DIFFERED},
      {"abc", "abcd", MATCH_TEXT_LEFT_OVER},
      {"abcd", "abc", MATCH_TEXT_ENDED},
      {"", "", MATCH_SUCCEEDED},
      {"", "x", MATCH_TEXT_LEFT_OVER},
      {"*", "", MATCH_SUCCEEDED},
      {"**", "", MATCH_SUCCEEDED},  // a run of stars acts as one star
      {"a**", "a", MATCH_SUCCEEDED},
      {"*?", "", MATCH_TEXT_ENDED},
      {"[a-c]x", "bx", MATCH_SUCCEEDED},
      {"[c-a]x", "bx", MATCH_SUCCEEDED},
      {"[!a-c]x", "dx", MATCH_SUCCEEDED},
      {"[!a-c]x", "bx", MATCH_SET_REFUSED},
      {"[^a-c]x", "bx", MATCH_SET_REFUSED},
      {"[a-c]x", "dx", MATCH_SET_REFUSED},
      {"[xyz]", "y", MATCH_SUCCEEDED},
      {"[" + smile + "-" + e + "]", euro, MATCH_SUCCEEDED},  // range given high to low
      {"[" + e + "-" + euro + "]", smile, MATCH_SET_REFUSED},
      {"[!" + e + "]", euro, MATCH_SUCCEEDED},
      {e + "*" + smile, e + euro + smile, MATCH_SUCCEEDED},
      {"\\*", "*", MATCH_SUCCEEDED},
      {"\\*", "a", MATCH_LITERAL_DIFFERED},
      {"\\*", "**", MATCH_TEXT_LEFT_OVER},
      {"[\\]]", "]", MATCH_SUCCEEDED},
      {"[\\]]", "\\", MATCH_SET_REFUSED},
      {"[a-\\]]", "_", MATCH_SUCCEEDED},  // escaped range end: ']' (0x5D) to 'a'
      {"[a-\\]]", "Z", MATCH_SET_REFUSED},
      {"[\\!a]", "!", MATCH_SUCCEEDED},
      {"]", "]", MATCH_SUCCEEDED},
      {"*[0-9]", "abc7", MATCH_SUCCEEDED},
      {"*[0-9]", "abc", MATCH_TEXT_ENDED},
      {"*\\?", "why?", MATCH_SUCCEEDED},
      {"*?x", "abx", MATCH_SUCCEEDED},
      {"*ab", "aab", MATCH_SUCCEEDED},
      {"*a*b", "xaxxb", MATCH_SUCCEEDED},
      // Malformed patterns.
      {"[]", "a", MATCH_MALFORMED_PATTERN},
      {"[!]", "a", MATCH_MALFORMED_PATTERN},
      {"[a-", "a", MATCH_MALFORMED_PATTERN},
      {"[a-]", "a", MATCH_MALFORMED_PATTERN},
      {"[abc", "x", MATCH_MALFORMED_PATTERN},
      {"[abc", "a", MATCH_MALFORMED_PATTERN},  // the rest of the set is never closed
      {"a\\", "ab", MATCH_MALFORMED_PATTERN},
      {"*\\", "ab", MATCH_MALFORMED_PATTERN},
      {"\xFF", "a", MATCH_MALFORMED_PATTERN},
      {"*\xFF", "a", MATCH_MALFORMED_PATTERN},
      {"[\xE2\x82]", "a", MATCH_MALFORMED_PATTERN},
      // Malformed texts: the character 0xFFFD equals no literal.
      {"a", "\xFF", MATCH_LITERAL_DIFFERED},
      {"?", "\xFF", MATCH_SUCCEEDED},
      {"[!a]", "\xFF", MATCH_SUCCEEDED},
      {"??", "\xE2\x82", MATCH_TEXT_ENDED},  // one cut-short character
      {"a", "a\xC0\x80" "b", MATCH_SUCCEEDED},  // the overlong NUL ends the text
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pattern) + " on " + testing::PrintToString(c.text));
    EXPECT_EQ(MatchUTF8e(c.pattern.c_str(), c.text.c_str()), c.result);
    EXPECT_EQ(MatchUTF8(c.pattern.c_str(), c.text.c_str()), c.result == MATCH_SUCCEEDED);
    int error = 0;
    // The check runs one way only: a pattern the validator accepts must never be called malformed
    // by the matcher. The reverse does not hold, since the matcher can finish before it reaches
    // the bad part, as "*x[" on "ab" does in the next test.
    if (IsValidUTF8Pattern(c.pattern.c_str(), &error)) {
      EXPECT_NE(c.result, MATCH_MALFORMED_PATTERN);
    }
  }
}

TEST(MatchUTF8, AfterStarEndsOnlyWithSuccessEndOfTextOrMalformed) {
  // The pattern is passed with its leading star. In "*x[" the open set is noticed only when a
  // character is left to test against it: "xa" gets there and is malformed, while "x" runs out
  // first and "ab" has no x at all. A lone escape at the end is malformed even on empty text.
  const std::vector<MatchCase> cases = {
      {"*c", "abc", MATCH_SUCCEEDED},
      {"*c", "abd", MATCH_TEXT_ENDED},
      {"*", "", MATCH_SUCCEEDED},
      {"*??", "a", MATCH_TEXT_ENDED},
      {"*\\", "", MATCH_MALFORMED_PATTERN},
      {"*x[", "ab", MATCH_TEXT_ENDED},
      {"*x[", "axb", MATCH_MALFORMED_PATTERN},
      {"*x[", "x", MATCH_TEXT_ENDED},
      {"*x[", "xa", MATCH_MALFORMED_PATTERN},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchUTF8AfterStar(c.pattern.c_str(), c.text.c_str()), c.result)
        << testing::PrintToString(c.pattern) << " on " << testing::PrintToString(c.text);
  }
}

// Many stars must neither recurse nor take exponential time.
TEST(MatchUTF8, ManyStarsOnLongTexts) {
  // The 20000 "*a" pairs can each take one a with an empty star, leaving 10000 for "*b" to search
  // in vain. Retrying earlier stars could only leave less text for the later ones, so going back
  // to the latest star is enough; trying every split would not finish.
  std::string pattern;
  for (int i = 0; i < 20000; i++) pattern += "*a";
  pattern += "*b";
  std::string text(30000, 'a');
  EXPECT_EQ(MatchUTF8e(pattern.c_str(), text.c_str()), MATCH_TEXT_ENDED);
  // With a b added, the last star takes the 10000 spare letters and the same pattern succeeds, so
  // the failure above comes from the text and not from the pattern's length.
  EXPECT_TRUE(MatchUTF8(pattern.c_str(), (text + "b").c_str()));
}

}  // namespace
