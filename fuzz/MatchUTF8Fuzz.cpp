// Fuzzes the pattern engine with pattern and text pairs (the input up to its
// first NUL byte is the pattern, the rest the text). Any bytes must be safe
// for the decoder, the quick test, the validator and the matcher; a valid
// pattern never answers "malformed"; and for a valid pattern on a text of
// well-formed UTF-8 the matcher must agree with a slow reference matcher
// written here from the pattern syntax alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "query/MatchUTF8.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "MatchUTF8Fuzz: %s\n", what);
    abort();
  }
}

// Strict UTF-8 (shortest forms, no surrogates, at most U+10FFFF) into code
// points; false for anything else.
bool DecodeStrict(const char* text, std::vector<uint32_t>* out) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    uint32_t c = *p;
    int more;
    uint32_t minimum;
    if (c < 0x80) {
      more = 0;
      minimum = 0;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
      minimum = 0x80;
      c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      minimum = 0x800;
      c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      minimum = 0x10000;
      c &= 0x07;
    } else {
      return false;
    }
    p++;
    for (int i = 0; i < more; i++, p++) {
      if ((*p & 0xC0) != 0x80) return false;
      c = (c << 6) | (*p & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out->push_back(c);
  }
  return true;
}

// One element of a pattern.
struct Element {
  enum Kind { kLiteral, kAny, kStar, kSet } kind = kLiteral;
  uint32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // low <= high
};

// Parses a pattern given as code points; false when it is not well formed.
bool ParsePattern(const std::vector<uint32_t>& p, std::vector<Element>* out) {
  size_t i = 0;
  while (i < p.size()) {
    Element element;
    element.kind = Element::kLiteral;
    uint32_t c = p[i++];
    if (c == '*') {
      element.kind = Element::kStar;
    } else if (c == '?') {
      element.kind = Element::kAny;
    } else if (c == '\\') {
      if (i == p.size()) return false;
      element.literal = p[i++];
    } else if (c == '[') {
      element.kind = Element::kSet;
      if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        element.negated = true;
        i++;
      }
      bool first = true;
      for (;;) {
        if (i == p.size()) return false;
        if (p[i] == ']' && !first) {
          i++;
          break;
        }
        if (p[i] == ']') return false;  // the empty set
        first = false;
        if (p[i] == '\\' && ++i == p.size()) return false;
        uint32_t low = p[i++];
        uint32_t high = low;
        if (i < p.size() && p[i] == '-') {
          i++;
          if (i == p.size() || p[i] == ']') return false;
          if (p[i] == '\\' && ++i == p.size()) return false;
          high = p[i++];
        }
        if (high < low) std::swap(low, high);
        element.ranges.push_back({low, high});
      }
    } else {
      element.literal = c;
    }
    out->push_back(element);
  }
  return true;
}

bool Accepts(const Element& element, uint32_t c) {
  switch (element.kind) {
    case Element::kLiteral: return c == element.literal;
    case Element::kAny: return true;
    case Element::kSet: {
      bool in = false;
      for (const auto& range : element.ranges) in = in || (c >= range.first && c <= range.second);
      return in != element.negated;
    }
    case Element::kStar: break;
  }
  return false;
}

// Dynamic programming over (elements used, characters used).
bool ReferenceMatch(const std::vector<Element>& pattern, const std::vector<uint32_t>& text) {
  const size_t n = text.size();
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[0] = 1;
  for (const Element& element : pattern) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j <= n; j++) {
      if (element.kind == Element::kStar) {
        next[j] = row[j] || (j > 0 && next[j - 1]);
      } else if (j > 0) {
        next[j] = row[j - 1] && Accepts(element, text[j - 1]);
      }
    }
    row.swap(next);
  }
  return row[n] != 0;
}

// A copy of exactly length + 1 bytes, so that a read past the NUL is caught.
char* ExactCopy(const uint8_t* data, size_t length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  memcpy(copy, data, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t patternLength = split != nullptr ? static_cast<size_t>(split - data) : size;
  const uint8_t* textStart = split != nullptr ? split + 1 : data + size;
  size_t textLength = static_cast<size_t>(data + size - textStart);
  const uint8_t* textEnd = static_cast<const uint8_t*>(memchr(textStart, 0, textLength));
  if (textEnd != nullptr) textLength = static_cast<size_t>(textEnd - textStart);

  char* pattern = ExactCopy(data, patternLength);
  char* text = ExactCopy(textStart, textLength);

  // The decoder walks any bytes to the end, advancing every step.
  for (const char* p = text; *p != '\0';) {
    const char* after = nullptr;
    uint32_t c = GetNextUTF8Char(p, &after);
    if (c == 0) break;  // an overlong NUL
    Require(after > p && after <= text + textLength, "decoder did not advance within the text");
    p = after;
  }
  const char* first = IsUTF8Pattern(pattern);
  Require(first == nullptr || (first >= pattern && first < pattern + patternLength), "quick test outside");

  int error = 99;
  bool valid = IsValidUTF8Pattern(pattern, &error);
  Require(valid == (error == 0) && error <= 0 && error >= -5, "validator code");
  int result = MatchUTF8e(pattern, text);
  Require(result >= MATCH_SUCCEEDED && result <= MATCH_MALFORMED_PATTERN, "result code out of range");
  Require(MatchUTF8(pattern, text) == (result == MATCH_SUCCEEDED), "MatchUTF8 disagrees with MatchUTF8e");
  if (valid) Require(result != MATCH_MALFORMED_PATTERN, "a valid pattern was called malformed");
  if (*pattern == '*') {
    int afterStar = MatchUTF8AfterStar(pattern, text);
    Require(afterStar == MATCH_SUCCEEDED || afterStar == MATCH_TEXT_ENDED ||
                afterStar == MATCH_MALFORMED_PATTERN,
            "a star search ended with a code it cannot give");
  }

  std::vector<uint32_t> patternPoints, textPoints;
  std::vector<Element> elements;
  if (valid && DecodeStrict(pattern, &patternPoints) && DecodeStrict(text, &textPoints)) {
    Require(ParsePattern(patternPoints, &elements), "the validator accepted what the reference cannot parse");
    Require(ReferenceMatch(elements, textPoints) == (result == MATCH_SUCCEEDED),
            "the matcher disagrees with the reference matcher");
  }
  free(text);
  free(pattern);
  return 0;
}
