// UTF-8 wildcard patterns: the decoder, the quick test for pattern
// characters, the validator with its explanations, and the matcher that text
// comparisons of queries use for equality and inequality.
//
// Pattern syntax (every other character stands for itself):
//   *            any run of characters, also none
//   ?            exactly one character
//   [set]        one character of the set; members are characters or ranges
//                a-z (a range given high to low, z-a, means the same)
//   [!set] [^set] one character not in the set
//   \c           the character c literally, outside and inside brackets and
//                as a range end; an unescaped ']' cannot be a set's first
//                member (that is the empty set, an error) nor a range end
// Comparisons are between decoded code points: no case folding, no locale.
//
// Thread safety: every function is pure; any thread may call any of them at
// any time. Nothing here allocates or prints.
//
// Invariants:
//   1. Every function reads its texts only up to their terminating NUL (a
//      decoded code point 0, as the overlong pair 0xC0 0x80 gives, also ends
//      a text) and never reads past it, whatever the bytes before it are:
//      malformed or truncated sequences, unbalanced brackets and a trailing
//      backslash are all safe.
//   2. A pattern that IsValidUTF8Pattern accepts never gives
//      MATCH_MALFORMED_PATTERN, whatever the text.
//   3. Matching takes time O(pattern length x text length) and constant stack:
//      no recursion, whatever the number of stars.
#pragma once

#include <cstdint>

// The code point of a malformed sequence.
constexpr uint32_t UTF8_REPLACEMENT_CHARACTER = 0xFFFD;

// Result codes of MatchUTF8e and MatchUTF8AfterStar.
enum UTF8MatchResult : int {
  MATCH_SUCCEEDED = 1,          // the text matches the pattern
  MATCH_TEXT_LEFT_OVER = 2,     // the pattern ended while text remained
  MATCH_TEXT_ENDED = 3,         // the text ended while pattern remained
  MATCH_SET_REFUSED = 4,        // a bracket set did not accept the character
  MATCH_LITERAL_DIFFERED = 5,   // a literal character differed
  MATCH_MALFORMED_PATTERN = 6,  // the pattern is malformed
};

// Error codes of IsValidUTF8Pattern (0: valid).
enum UTF8PatternError : int {
  PATTERN_VALID = 0,
  PATTERN_ESCAPE_AT_END = -1,       // a backslash with nothing after it
  PATTERN_RANGE_WITHOUT_END = -2,   // "[a-]" or "[a-" : a '-' pair without its end
  PATTERN_SET_WITHOUT_END = -3,     // "[abc" : no closing bracket
  PATTERN_SET_EMPTY = -4,           // "[]", "[!]", "[^]"
  PATTERN_MANGLED_UTF8 = -5,        // a sequence that decodes to 0xFFFD
};

// Decodes the character at text. *next (may be nullptr) gets the position
// after it. Answers 0 at the end of the text (position not advanced) and
// 0xFFFD for a malformed sequence: a stray continuation byte together with
// the continuation bytes after it; 0xFE or 0xFF (one byte); a start byte
// whose sequence is cut short by a byte that is not a continuation byte
// (that byte is not consumed). Overlong forms and surrogates decode to what
// their bits say.
uint32_t GetNextUTF8Char(const char* text, const char** next);

// The position of the first '*', '?', '[' or backslash of text, or nullptr
// when text holds none (and so matches only itself as a pattern).
const char* IsUTF8Pattern(const char* text);

// True when pattern is well formed; *error (may be nullptr) gets 0 or one of
// the UTF8PatternError codes, for the first fault from the start.
bool IsValidUTF8Pattern(const char* pattern, int* error);

// The explanation of an IsValidUTF8Pattern error code, as diagnostics print
// it; "unknown pattern error" for any code it does not give. Static text.
const char* UTF8PatternErrorDescription(int error);

// Matches text against pattern; a UTF8MatchResult code.
int MatchUTF8e(const char* pattern, const char* text);
// Matching from a '*' of the pattern (pattern points at it) on: a result
// code, which is always MATCH_SUCCEEDED, MATCH_TEXT_ENDED or
// MATCH_MALFORMED_PATTERN, since the star tries every rest of the text.
int MatchUTF8AfterStar(const char* pattern, const char* text);
// True exactly when MatchUTF8e answers MATCH_SUCCEEDED.
bool MatchUTF8(const char* pattern, const char* text);
