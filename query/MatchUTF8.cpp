// The UTF-8 pattern engine. The matcher keeps only the latest star as a
// backtracking point: once matching after a later star has begun, an earlier
// star can never help (the later star already tries every rest of the text),
// so one point is enough, and no recursion is needed.
#include "query/MatchUTF8.h"

namespace {

constexpr uint8_t FIRST_CONTINUATION_BYTE = 0x80;
constexpr uint8_t LAST_CONTINUATION_BYTE = 0xBF;
constexpr uint8_t FIRST_START_BYTE = 0xC0;  // overlong forms start here, 0xC0 0x80 is a NUL
constexpr uint8_t LAST_START_BYTE = 0xFD;

inline bool IsContinuationByte(uint8_t byte) {
  return byte >= FIRST_CONTINUATION_BYTE && byte <= LAST_CONTINUATION_BYTE;
}

// The number of continuation bytes a start byte announces.
inline int ContinuationCount(uint8_t start) {
  if (start <= 0xDF) return 1;
  if (start <= 0xEF) return 2;
  if (start <= 0xF7) return 3;
  if (start <= 0xFB) return 4;
  return 5;
}

uint32_t DecodeMultiByte(const uint8_t* text, const uint8_t** next) {
  uint8_t start = text[0];
  if (IsContinuationByte(start)) {
    const uint8_t* position = text + 1;
    while (IsContinuationByte(*position)) position++;
    *next = position;
    return UTF8_REPLACEMENT_CHARACTER;
  }
  if (start > LAST_START_BYTE) {
    *next = text + 1;
    return UTF8_REPLACEMENT_CHARACTER;
  }
  int count = ContinuationCount(start);
  uint32_t value = start & ((1u << (6 - count)) - 1);
  for (int i = 1; i <= count; i++) {
    if (!IsContinuationByte(text[i])) {  // also stops at the NUL
      *next = text + i;
      return UTF8_REPLACEMENT_CHARACTER;
    }
    value = (value << 6) | (text[i] & 0x3F);
  }
  *next = text + count + 1;
  return value;
}

// Decodes one character and moves position past it (not past the end).
inline uint32_t Next(const char*& position) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(position);
  if (bytes[0] < FIRST_CONTINUATION_BYTE) {
    if (bytes[0] != 0) position++;
    return bytes[0];
  }
  const uint8_t* after;
  uint32_t value = DecodeMultiByte(bytes, &after);
  position = reinterpret_cast<const char*>(after);
  return value;
}

// The end of a text: its NUL, or an overlong form that decodes to 0.
inline bool AtEnd(const char* position) {
  uint8_t byte = static_cast<uint8_t>(*position);
  if (byte == 0) return true;
  if (byte < FIRST_START_BYTE) return false;
  return Next(position) == 0;
}

int ValidationError(const char* p) {
  for (;;) {
    if (AtEnd(p)) return PATTERN_VALID;
    if (*p == '\\') {
      p++;
      if (AtEnd(p)) return PATTERN_ESCAPE_AT_END;
      if (Next(p) == UTF8_REPLACEMENT_CHARACTER) return PATTERN_MANGLED_UTF8;
      continue;
    }
    if (*p != '[') {
      if (Next(p) == UTF8_REPLACEMENT_CHARACTER) return PATTERN_MANGLED_UTF8;
      continue;
    }
    p++;
    // The negation mark is read as the matcher reads it, so that the
    // validator accepts exactly what the matcher can match ("[^-]" is the
    // set of everything but '-', not an unfinished range).
    if (*p == '!' || *p == '^') p++;
    if (*p == ']') return PATTERN_SET_EMPTY;
    for (;;) {
      if (AtEnd(p)) return PATTERN_SET_WITHOUT_END;
      if (*p == ']') {
        p++;
        break;
      }
      if (*p == '\\') {
        p++;
        if (AtEnd(p)) return PATTERN_ESCAPE_AT_END;
      }
      if (Next(p) == UTF8_REPLACEMENT_CHARACTER) return PATTERN_MANGLED_UTF8;
      if (*p != '-') continue;
      p++;
      if (AtEnd(p) || *p == ']') return PATTERN_RANGE_WITHOUT_END;
      if (*p == '\\') {
        p++;
        if (AtEnd(p)) return PATTERN_ESCAPE_AT_END;
      }
      if (Next(p) == UTF8_REPLACEMENT_CHARACTER) return PATTERN_MANGLED_UTF8;
    }
  }
}

// Matches character c against the set whose '[' is just behind p. 0 when the
// set accepts c, with p moved past the set's ']'; MATCH_SET_REFUSED or
// MATCH_MALFORMED_PATTERN otherwise (p then points anywhere).
int MatchSet(const char*& p, uint32_t c) {
  bool negated = false;
  if (*p == '!' || *p == '^') {
    negated = true;
    p++;
  }
  if (*p == ']') return MATCH_MALFORMED_PATTERN;
  bool found = false;
  while (*p != ']') {
    if (*p == '\\') p++;
    uint32_t low = Next(p);
    if (low == 0 || low == UTF8_REPLACEMENT_CHARACTER) return MATCH_MALFORMED_PATTERN;
    uint32_t high = low;
    if (*p == '-') {
      p++;
      if (*p == ']') return MATCH_MALFORMED_PATTERN;
      if (*p == '\\') p++;
      high = Next(p);
      if (high == 0 || high == UTF8_REPLACEMENT_CHARACTER) return MATCH_MALFORMED_PATTERN;
    }
    if (high < low) {
      uint32_t swap = low;
      low = high;
      high = swap;
    }
    if (c >= low && c <= high) {
      found = true;
      break;
    }
  }
  if (negated) {
    if (found) return MATCH_SET_REFUSED;
    p++;
    return 0;
  }
  if (!found) return MATCH_SET_REFUSED;
  while (*p != ']') {  // the members after the one that held c
    if (*p == '\\') p++;
    uint32_t member = Next(p);
    if (member == 0 || member == UTF8_REPLACEMENT_CHARACTER) return MATCH_MALFORMED_PATTERN;
  }
  p++;
  return 0;
}

inline bool RestIsStars(const char* p) {
  while (*p == '*') p++;
  return AtEnd(p);
}

// Where matching goes on after a star: the pattern after the run of stars
// and question marks, and its first character (any character when it opens
// a set), which a text position must offer to be worth trying.
struct StarPoint {
  const char* pattern;
  uint32_t first;
  bool anyFirst;
  const char* text;  // the text position being tried
};

// Reads the run of stars and question marks at p (each '?' takes one
// character of t). 0 with star filled, or a final result code.
int BeginStar(const char*& p, const char*& t, StarPoint* star) {
  while (*p == '*' || *p == '?') {
    if (*p == '?') {
      if (AtEnd(t)) return MATCH_TEXT_ENDED;
      Next(t);
    }
    p++;
  }
  if (AtEnd(p)) return MATCH_SUCCEEDED;
  star->pattern = p;
  star->anyFirst = *p == '[';
  star->first = 0;
  if (!star->anyFirst) {
    const char* q = p;
    if (*q == '\\') {
      q++;
      if (AtEnd(q)) return MATCH_MALFORMED_PATTERN;
    }
    star->first = Next(q);
    if (star->first == UTF8_REPLACEMENT_CHARACTER) return MATCH_MALFORMED_PATTERN;
  }
  return 0;
}

// Moves t to the first position from t on whose character can start the
// rest after the star. False when the text ends first.
inline bool FindCandidate(const StarPoint& star, const char*& t) {
  for (;;) {
    if (AtEnd(t)) return false;
    const char* here = t;
    uint32_t c = Next(t);
    if (star.anyFirst || c == star.first) {
      t = here;
      return true;
    }
  }
}

int Match(const char* p, const char* t, bool startsAtStar) {
  StarPoint star;
  bool haveStar = false;
  if (startsAtStar) {
    int result = BeginStar(p, t, &star);
    if (result != 0) return result;
    if (!FindCandidate(star, t)) return MATCH_TEXT_ENDED;
    star.text = t;
    haveStar = true;
  }
  for (;;) {
    int mismatch;
    if (AtEnd(p)) {
      if (AtEnd(t)) return MATCH_SUCCEEDED;
      mismatch = MATCH_TEXT_LEFT_OVER;
    } else if (AtEnd(t)) {
      // Every run of stars matches the empty rest, as one star does.
      return RestIsStars(p) ? MATCH_SUCCEEDED : MATCH_TEXT_ENDED;
    } else if (*p == '?') {
      Next(t);
      p++;
      continue;
    } else if (*p == '*') {
      int result = BeginStar(p, t, &star);
      if (result != 0) return result;
      if (!FindCandidate(star, t)) return MATCH_TEXT_ENDED;
      star.text = t;
      haveStar = true;
      continue;
    } else if (*p == '[') {
      p++;
      mismatch = MatchSet(p, Next(t));
      if (mismatch == MATCH_MALFORMED_PATTERN) return mismatch;
      if (mismatch == 0) continue;
    } else {
      if (*p == '\\') {
        p++;
        if (AtEnd(p)) return MATCH_MALFORMED_PATTERN;
      }
      uint32_t expected = Next(p);
      if (expected == UTF8_REPLACEMENT_CHARACTER) return MATCH_MALFORMED_PATTERN;
      if (Next(t) == expected) continue;
      mismatch = MATCH_LITERAL_DIFFERED;
    }
    if (!haveStar) return mismatch;
    // Let the latest star take one more character and try again.
    t = star.text;
    Next(t);
    if (!FindCandidate(star, t)) return MATCH_TEXT_ENDED;
    star.text = t;
    p = star.pattern;
  }
}

}  // namespace

uint32_t GetNextUTF8Char(const char* text, const char** next) {
  const char* position = text;
  uint32_t value = Next(position);
  if (next != nullptr) *next = position;
  return value;
}

const char* IsUTF8Pattern(const char* text) {
  for (const char* p = text; *p != '\0'; p++) {
    if (*p == '*' || *p == '?' || *p == '[' || *p == '\\') return p;
  }
  return nullptr;
}

bool IsValidUTF8Pattern(const char* pattern, int* error) {
  int code = ValidationError(pattern);
  if (error != nullptr) *error = code;
  return code == PATTERN_VALID;
}

const char* UTF8PatternErrorDescription(int error) {
  switch (error) {
    case PATTERN_ESCAPE_AT_END: return "pattern has invalid escape ('' at end of pattern)";
    case PATTERN_RANGE_WITHOUT_END: return "[..] construct has a no end range in a '-' pair (ie [a-])";
    case PATTERN_SET_WITHOUT_END: return "[..] construct has no end bracket (ie [abc-g )";
    case PATTERN_SET_EMPTY: return "[..] construct is empty (ie [])";
    case PATTERN_MANGLED_UTF8: return "mangled UTF-8 encoding encountered in pattern";
    default: return "unknown pattern error";
  }
}

int MatchUTF8e(const char* pattern, const char* text) { return Match(pattern, text, false); }

int MatchUTF8AfterStar(const char* pattern, const char* text) {
  if (*pattern != '*') return Match(pattern, text, false);
  return Match(pattern, text, true);
}

bool MatchUTF8(const char* pattern, const char* text) {
  return Match(pattern, text, false) == MATCH_SUCCEEDED;
}
