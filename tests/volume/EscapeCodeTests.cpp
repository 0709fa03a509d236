// The backslash escape decoder and encoder: the escape table, octal forms,
// the pending state across calls, output room, line breaking and the round trip.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kernel/Harness.h"
#include "volume/EscapeCodes.h"

namespace {

// Both coders are driven through the wrappers Decode and Encode, which own the output buffer and
// turn the in-out lengths into plain results. Each length goes in as a limit and comes back as the
// amount used, so a caller resumes at the consumed offset and passes the same pending buffer
// again. Tests of bad arguments, of a null output or of a tight encoder buffer call the coders
// directly. The last test feeds the encoder's text to the decoder.
struct Decoded {
  status_t status;
  std::string output;
  int32_t consumed;
};

// The room is both the buffer's size and the limit handed to the decoder. A failed call yields an
// empty output, whatever length it left behind. Without a pending buffer, an escape unfinished at
// the end of the input has nowhere to wait.
Decoded Decode(const std::string& input, int32_t room = 1000, char* pending = nullptr) {
  std::string output(room, '\0');
  int32_t inputLength = static_cast<int32_t>(input.size());
  int32_t outputLength = room;
  status_t status = RemoveBackslashEscapeCodes(input.data(), &inputLength, output.data(), &outputLength, pending);
  output.resize(status == B_OK ? outputLength : 0);
  return {status, output, inputLength};
}

// Six bytes per input byte cover the worst case, a four-character octal escape preceded by a
// two-character line continuation. The encoder therefore has no reason to stop early, and the
// whole input must be consumed.
std::string Encode(const std::string& input, bool escapeHighBytes = false, int32_t* column = nullptr) {
  std::string output(input.size() * 6 + 16, '\0');
  int32_t inputLength = static_cast<int32_t>(input.size());
  int32_t outputLength = static_cast<int32_t>(output.size());
  EXPECT_EQ(AddBackslashEscapeCodes(input.data(), &inputLength, output.data(), &outputLength, column,
                                    escapeHighBytes),
            B_OK);
  EXPECT_EQ(inputLength, static_cast<int32_t>(input.size()));
  output.resize(outputLength);
  return output;
}

TEST(EscapeDecoder, EscapeTable) {
  struct Case {
    // A std::string keeps an embedded NUL, provided that the case gives its length explicitly.
    std::string input;
    std::string output;
  } cases[] = {
      {"\\a\\b\\t\\n\\v\\f\\r", "\a\b\t\n\v\f\r"},
      {"\\\\", "\\"},
      {"\\q\\=\\ ", "q= "},
      {"\\1x", "\1x"},
      {"\\12x", "\nx"},
      {"\\101", "A"},
      {"\\1012", "A2"},
      {"\\400", "\xff"},
      {"\\777", "\xff"},
      {"a\\\nb", "ab"},
      {"plain text", "plain text"},
      {"\\12", ""},   // one or two digits at the end stay pending, and are lost
      {"\\1", ""},
      {"end\\", "end"},  // so is a lone backslash
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {std::string("\\1\0", 3), std::string("\1\0", 2)},  // a NUL completes the octal escape
      {std::string("\\\0z", 3), std::string("\0z", 2)},   // and drops a lone backslash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    Decoded d = Decode(c.input);
    EXPECT_EQ(d.status, B_OK);
    EXPECT_EQ(d.output, c.output);
    // The input counts as consumed even where an escape is unfinished: \12 at the end takes three
    // characters and outputs nothing.
    EXPECT_EQ(d.consumed, static_cast<int32_t>(c.input.size()));
  }
}

TEST(EscapeDecoder, CountsWithoutOutputAndStopsWhenTheRoomIsFull) {
  int32_t inputLength = 8;
  int32_t outputLength = 100;
  // A null output only counts: two letters, one byte for \101 and two letters make 5, from 8
  // characters of input.
  ASSERT_EQ(RemoveBackslashEscapeCodes("ab\\101cd", &inputLength, nullptr, &outputLength, nullptr), B_OK);
  EXPECT_EQ(outputLength, 5);
  EXPECT_EQ(inputLength, 8);

  // Four bytes hold the longest unfinished escape, a backslash and two digits, with its
  // terminator. All zeros means that nothing is pending.
  char pending[4] = {};
  Decoded d = Decode("abc\\101d", 3, pending);
  EXPECT_EQ(d.output, "abc");
  // "abc" written, the escape begun: the rest waits for more room.
  Decoded rest = Decode(std::string("abc\\101d").substr(d.consumed), 10, pending);
  // Only the joined output is checked, so the first call may take any part of the escape as long
  // as consumed and pending agree.
  EXPECT_EQ(d.output + rest.output, "abcAd");
}

TEST(EscapeDecoder, PendingStateCarriesEscapesAcrossCalls) {
  const std::string input = "x\\101\\t\\12y\\\nz\\7";
  const std::string whole = "xA\t\nyz";  // the final \7 stays pending
  // The 16 characters are cut at all 17 places, both ends included, so each escape is split after
  // its backslash and between its digits.
  for (size_t cut = 0; cut <= input.size(); cut++) {
    SCOPED_TRACE(cut);
    char pending[4] = {};
    Decoded first = Decode(input.substr(0, cut), 100, pending);
    ASSERT_EQ(first.consumed, static_cast<int32_t>(cut));
    Decoded second = Decode(input.substr(cut), 100, pending);
    EXPECT_EQ(first.output + second.output, whole);
    EXPECT_EQ(std::string(pending), "\\7");
    // A NUL flushes what is pending.
    Decoded flush = Decode(std::string("\0", 1), 100, pending);
    // NUL is no octal digit, so it ends the waiting \7 and is then output itself, which makes two
    // bytes.
    EXPECT_EQ(flush.output, std::string("\7\0", 2));
    EXPECT_EQ(std::string(pending), "");
  }
}

TEST(EscapeDecoder, InvalidArgumentsAreRefused) {
  // Each call below breaks one argument and keeps the others valid. A null output is not among the
  // faults, since it asks for counting.
  int32_t length = 1;
  int32_t room = 10;
  int32_t negative = -1;
  kernel::ClearLog();
  EXPECT_EQ(RemoveBackslashEscapeCodes(nullptr, &length, nullptr, &room, nullptr), B_BAD_VALUE);
  EXPECT_EQ(RemoveBackslashEscapeCodes("a", nullptr, nullptr, &room, nullptr), B_BAD_VALUE);
  EXPECT_EQ(RemoveBackslashEscapeCodes("a", &length, nullptr, nullptr, nullptr), B_BAD_VALUE);
  EXPECT_EQ(RemoveBackslashEscapeCodes("a", &negative, nullptr, &room, nullptr), B_BAD_VALUE);
  EXPECT_EQ(RemoveBackslashEscapeCodes("a", &length, nullptr, &negative, nullptr), B_BAD_VALUE);
  EXPECT_EQ(kernel::LogLines(), std::vector<std::string>(5, "KOMU:RemoveBackslashEscapeCodes: Called with invalid inputs."));
}

TEST(EscapeEncoder, Examples) {
  // The literal is split because the compiler would read "\x01A" as the single byte 0x1A. The
  // short form \1 will do before A, but before a 7 all three digits are needed, or the decoder
  // would read \17.
  EXPECT_EQ(Encode("\x01" "A"), "\\1A");
  EXPECT_EQ(Encode("\x01" "7"), "\\0017");
  EXPECT_EQ(Encode("\x01"), "\\001");  // the last byte: the next one is unknown
  EXPECT_EQ(Encode("\x1f-"), "\\37-");
  EXPECT_EQ(Encode("\t\\\n"), "\\t\\\\\\n");
  EXPECT_EQ(Encode("\xe9t"), "\xe9t");
  EXPECT_EQ(Encode("\xe9t", true), "\\351t");
  EXPECT_EQ(Encode("\x80\x80", true), "\\200\\200");
  EXPECT_EQ(Encode(std::string("\0x", 2)), "\\0x");
}

TEST(EscapeEncoder, BreaksLinesAfter78Columns) {
  int32_t column = 0;
  std::string encoded = Encode(std::string(100, 'a'), false, &column);
  EXPECT_EQ(encoded, std::string(78, 'a') + "\\\n" + std::string(22, 'a'));
  EXPECT_EQ(column, 22);
  // The column carries over into the next call, and escapes are never split.
  encoded = Encode(std::string(55, 'b') + "\t", false, &column);
  // The column starts at 22, and 55 letters bring it to 77. The two characters of \t would reach
  // 79, so the break comes before them and the column ends at 2.
  EXPECT_EQ(encoded, std::string(55, 'b') + "\\\n\\t");
  EXPECT_EQ(column, 2);
}

TEST(EscapeEncoder, StopsBeforeAPieceThatDoesNotFitAndCountsWithoutOutput) {
  char output[6];
  int32_t inputLength = 4;
  int32_t room = 6;
  ASSERT_EQ(AddBackslashEscapeCodes("ab\x01" "7", &inputLength, output, &room, nullptr, false), B_OK);
  // The two letters and \001 fill the six bytes, so the 7 is left for the next call.
  EXPECT_EQ(inputLength, 3);
  EXPECT_EQ(std::string(output, room), "ab\\001");

  inputLength = 4;
  room = 1000;
  ASSERT_EQ(AddBackslashEscapeCodes("ab\x01" "7", &inputLength, nullptr, &room, nullptr, false), B_OK);
  // Counting takes the whole input: 2 letters, 4 characters for the escape and the 7.
  EXPECT_EQ(room, 7);

  kernel::ClearLog();
  inputLength = 4;
  // Five bytes are refused outright, although abcd would fit in four.
  room = 5;
  EXPECT_EQ(AddBackslashEscapeCodes("abcd", &inputLength, output, &room, nullptr, false), B_BAD_VALUE);
  EXPECT_EQ(kernel::LogLines().back(), "KOMU:AddBackslashEscapeCodes: Called with invalid inputs.");
}

TEST(EscapeCoders, RoundTripGivesBackTheInput) {
  // The fixed seed gives the same inputs in each run, so a failing round can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 300; round++) {
    std::string input(random() % 300, '\0');
    // About a quarter of the bytes are forced to be digits, so that control bytes are often
    // followed by one and need the three-digit form.
    for (char& c : input) c = static_cast<char>(random() % 4 == 0 ? '0' + random() % 10 : random() % 256);
    bool escapeHigh = round % 2 == 0;
    std::string encoded = Encode(input, escapeHigh);
    ASSERT_EQ(encoded.find('\0'), std::string::npos) << "encoded texts carry no NUL";
    size_t lineStart = 0;
    for (size_t newline = encoded.find('\n'); newline != std::string::npos; newline = encoded.find('\n', lineStart)) {
      ASSERT_LE(newline - lineStart, 79u) << "78 columns and the continuation's backslash";
      lineStart = newline + 1;
    }
    // The spare byte lets a surplus output byte show up as a difference instead of being cut off.
    Decoded decoded = Decode(encoded, static_cast<int32_t>(input.size()) + 1);
    ASSERT_EQ(decoded.output, input) << round;
  }
}

}  // namespace
