// Types and text forms for the tools (see TypedValues.h).
#include "tools/TypedValues.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "avldup/AVLDupTree.h"

namespace komutool {

namespace {

// The single source of the type names: TypeNames, TypeCodeOf, TypeNameOf and TypeHelp read it, so
// a new row reaches them together. Row order is the order of the help. The table is built on the
// first call and lives until exit, so references to it stay valid.
const std::vector<std::pair<std::string, uint32_t>>& Table() {
  static const std::vector<std::pair<std::string, uint32_t>> table = {
      {"string", B_STRING_TYPE}, {"int8", B_INT8_TYPE},     {"uint8", B_UINT8_TYPE},   {"int16", B_INT16_TYPE},
      {"uint16", B_UINT16_TYPE}, {"int32", B_INT32_TYPE},   {"uint32", B_UINT32_TYPE}, {"int64", B_INT64_TYPE},
      {"uint64", B_UINT64_TYPE}, {"float", B_FLOAT_TYPE},   {"double", B_DOUBLE_TYPE}, {"time", B_TIME_TYPE},
      {"bool", B_BOOL_TYPE},     {"mime", B_MIME_STRING_TYPE}, {"char", B_CHAR_TYPE},  {"raw", B_RAW_TYPE},
  };
  return table;
}

// Both text kinds are stored with a trailing NUL and have no fixed width, so callers test this
// before asking for a size.
bool IsText(uint32_t type) { return type == B_STRING_TYPE || type == B_MIME_STRING_TYPE; }

// No bytes give just "0x", which BytesFromText reads back as an empty raw value. The loop variable
// is unsigned so that a byte such as 0xAF shifts to 10 and not to a negative index.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "0x";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns -1 for a character that is no hexadecimal digit, which BytesFromText checks before
// combining two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The words a bool takes; "1" and "0" too.
const char* const kTrueWords[] = {"yes", "true", "y", "t", "oui", "1"};
const char* const kFalseWords[] = {"no", "false", "n", "f", "non", "0"};

// A whole number of text in base 10: an optional sign, digits, nothing
// else (no blanks around it), within [low, high].
bool ReadWhole(const std::string& text, bool isSigned, int64_t low, uint64_t high, ThingRecord* out, int width) {
  // The first character is checked here because strtoll and strtoull skip leading blanks, and
  // strtoull takes "-1" and wraps it to the largest value.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '+' ||
                        (isSigned && text[0] == '-')))
    return false;
  // A successful strtoll or strtoull leaves errno alone, so an old ERANGE would otherwise look
  // like an overflow of this number.
  errno = 0;
  char* end = nullptr;
  if (isSigned) {
    long long value = std::strtoll(text.c_str(), &end, 10);
    // The cast of high keeps its value because the signed callers pass at most INT64_MAX.
    if (errno != 0 || *end != '\0' || end == text.c_str() || value < low || value > static_cast<int64_t>(high))
      return false;
    // The member written must match width: BytesFromText copies that many bytes from the start of
    // thing.bytes.
    switch (width) {
      case 1: out->int8Value = static_cast<int8_t>(value); break;
      case 2: out->int16Value = static_cast<int16_t>(value); break;
      case 4: out->int32Value = static_cast<int32_t>(value); break;
      default: out->int64Value = value; break;
    }
    return true;
  }
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == text.c_str() || value > high) return false;
  switch (width) {
    case 1: out->uint8Value = static_cast<uint8_t>(value); break;
    case 2: out->uint16Value = static_cast<uint16_t>(value); break;
    case 4: out->uint32Value = static_cast<uint32_t>(value); break;
    default: out->uint64Value = value; break;
  }
  return true;
}

// A finite decimal (or hexadecimal) floating-point number, whole text.
bool ReadReal(const std::string& text, bool single, ThingRecord* out) {
  // strtod would skip leading blanks, so they are refused first.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan", and returns infinity for an overflow such as 1e999;
  // isfinite refuses all three.
  if (*end != '\0' || end == text.c_str() || !std::isfinite(value)) return false;
  if (single) {
    // The range is compared as a double, before the cast, because converting an out-of-range
    // double to float is undefined. 1e39 is refused here, while 0.1 passes and is rounded to a
    // float.
    if (std::fabs(value) > std::numeric_limits<float>::max()) return false;
    out->floatValue = static_cast<float>(value);
  } else {
    out->doubleValue = value;
  }
  return true;
}

bool EqualIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// Compares the text with both word lists regardless of case, so "YES" gives 1 and "Non" gives 0.
// Text in neither list, the empty text included, returns false and leaves *out unchanged.
bool ReadBool(const std::string& text, ThingRecord* out) {
  for (const char* word : kTrueWords) {
    if (EqualIgnoringCase(text, word)) {
      out->uint8Value = 1;
      return true;
    }
  }
  for (const char* word : kFalseWords) {
    if (EqualIgnoringCase(text, word)) {
      out->uint8Value = 0;
      return true;
    }
  }
  return false;
}

// Seconds since 1970 (the whole text, or the file system's own form "N
// seconds since ..."), or a date YYYY-MM-DD with an optional time HH:MM[:SS]
// after a blank or a 'T', in local time unless a 'Z' ends it.
bool ReadTime(const std::string& text, ThingRecord* out) {
  static const std::string ownForm = " seconds since January 1, 1970, Coordinated Universal Time.";
  std::string number = text;
  // The size must be strictly greater, so the ending with no number before it is not stripped.
  // "86400 seconds since ..." is cut to "86400".
  if (number.size() > ownForm.size() && number.compare(number.size() - ownForm.size(), ownForm.size(), ownForm) == 0)
    number.resize(number.size() - ownForm.size());
  // Plain numbers are tried before dates, so "2024" means 2024 seconds and not a year.
  // "2024-01-02" stops at its first '-', fails here and goes on to the date form.
  if (ReadWhole(number, true, INT32_MIN, INT32_MAX, out, 4)) return true;
  tm fields{};
  int consumed = 0;
  const char* at = text.c_str();
  // sscanf does not count %n in its result, hence 3. The length check insists on padded fields:
  // "2024-1-2" consumes only 8 characters and is refused.
  if (std::sscanf(at, "%4d-%2d-%2d%n", &fields.tm_year, &fields.tm_mon, &fields.tm_mday, &consumed) != 3 ||
      consumed != 10)
    return false;
  at += consumed;
  if (*at == ' ' || *at == 'T') {
    int part = 0;
    // "09:30" consumes 5 characters; "9:30" consumes 4 and is refused.
    if (std::sscanf(at + 1, "%2d:%2d%n", &fields.tm_hour, &fields.tm_min, &part) != 2 || part != 5) return false;
    at += 1 + part;
    if (*at == ':') {
      if (std::sscanf(at + 1, "%2d%n", &fields.tm_sec, &part) != 1 || part != 2) return false;
      at += 1 + part;
    }
  }
  bool utc = *at == 'Z';
  if (utc) ++at;
  if (*at != '\0') return false;
  // Second 60 is let through for leap seconds; the conversion below carries it into the next
  // minute, so 12:00:60 becomes 12:01:00.
  if (fields.tm_mon < 1 || fields.tm_mon > 12 || fields.tm_mday < 1 || fields.tm_mday > 31 || fields.tm_hour > 23 ||
      fields.tm_min > 59 || fields.tm_sec > 60)
    return false;
  // The fields as typed are kept because timegm and mktime normalize the structure in place.
  // 2023-02-31 comes back as 3 March, so the comparison below sees month 3 against 2 and refuses
  // it.
  int year = fields.tm_year, month = fields.tm_mon, day = fields.tm_mday;
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  // A negative value lets mktime work out whether daylight saving time applies on that local date.
  fields.tm_isdst = -1;
  time_t seconds = utc ? timegm(&fields) : mktime(&fields);
  // mktime moves 31 February to March: such a date is refused, not moved.
  if (seconds == static_cast<time_t>(-1) || fields.tm_year + 1900 != year || fields.tm_mon + 1 != month ||
      fields.tm_mday != day)
    return false;
  // A time is stored as 32-bit seconds, so the last date accepted is 2038-01-19T03:14:07Z.
  if (seconds < INT32_MIN || seconds > INT32_MAX) return false;
  out->int32Value = static_cast<int32_t>(seconds);
  return true;
}

// Picks the reader for a fixed-size type. The limits, the signedness and the width in a row belong
// together, and the limits must agree with the wording in Accepted. The size_t, ssize_t and off_t
// codes have no name in Table but are read like the integers they share a row with. Other types
// return false.
bool ReadStrictly(uint32_t type, const std::string& text, ThingRecord* out) {
  switch (type) {
    case B_INT8_TYPE: return ReadWhole(text, true, INT8_MIN, INT8_MAX, out, 1);
    case B_UINT8_TYPE: return ReadWhole(text, false, 0, UINT8_MAX, out, 1);
    case B_INT16_TYPE: return ReadWhole(text, true, INT16_MIN, INT16_MAX, out, 2);
    case B_UINT16_TYPE: return ReadWhole(text, false, 0, UINT16_MAX, out, 2);
    case B_INT32_TYPE:
    case B_SSIZE_T_TYPE: return ReadWhole(text, true, INT32_MIN, INT32_MAX, out, 4);
    case B_UINT32_TYPE:
    case B_SIZE_T_TYPE: return ReadWhole(text, false, 0, UINT32_MAX, out, 4);
    case B_INT64_TYPE:
    case B_OFF_T_TYPE: return ReadWhole(text, true, INT64_MIN, INT64_MAX, out, 8);
    case B_UINT64_TYPE: return ReadWhole(text, false, 0, UINT64_MAX, out, 8);
    case B_FLOAT_TYPE: return ReadReal(text, true, out);
    case B_DOUBLE_TYPE: return ReadReal(text, false, out);
    case B_BOOL_TYPE: return ReadBool(text, out);
    case B_TIME_TYPE: return ReadTime(text, out);
    case B_CHAR_TYPE:
      if (text.size() != 1) return false;
      out->uint8Value = static_cast<uint8_t>(text[0]);
      return true;
    default: return false;
  }
}

}  // namespace

// Texts are answered without asking for a size, and a size of zero or less becomes 0, so callers
// can take 0 to mean variable length.
size_t FixedWidth(uint32_t type) {
  int width = IsText(type) ? 0 : AVLDupGetThingTypeSize(type);
  return width > 0 ? static_cast<size_t>(width) : 0;
}

// Each phrase carries its article because BytesFromText puts it after "is not", and TypeHelp
// prints it beside the name.
std::string Accepted(uint32_t type) {
  switch (type) {
    case B_INT8_TYPE: return "an int8 (a whole number from -128 to 127)";
    case B_UINT8_TYPE: return "a uint8 (a whole number from 0 to 255)";
    case B_INT16_TYPE: return "an int16 (a whole number from -32768 to 32767)";
    case B_UINT16_TYPE: return "a uint16 (a whole number from 0 to 65535)";
    case B_INT32_TYPE: return "an int32 (a whole number from -2147483648 to 2147483647)";
    case B_UINT32_TYPE: return "a uint32 (a whole number from 0 to 4294967295)";
    case B_INT64_TYPE: return "an int64 (a whole number from -9223372036854775808 to 9223372036854775807)";
    case B_UINT64_TYPE: return "a uint64 (a whole number from 0 to 18446744073709551615)";
    case B_FLOAT_TYPE: return "a float (a finite number such as -2.5 or 1e9, at most 3.4e38 in size)";
    case B_DOUBLE_TYPE: return "a double (a finite number such as -2.5 or 1e300)";
    case B_BOOL_TYPE: return "a bool (yes, no, true, false, y, n, t, f, oui, non, 1 or 0, in any case)";
    case B_TIME_TYPE:
      return "a time (seconds since 1970-01-01 UTC from -2147483648 to 2147483647, or YYYY-MM-DD[ HH:MM[:SS]] "
             "in local time, Z at its end for UTC)";
    case B_CHAR_TYPE: return "a char (exactly one byte)";
    case B_STRING_TYPE: return "a string (any text without a NUL byte)";
    case B_MIME_STRING_TYPE: return "a mime (a MIME type's text, without a NUL byte)";
    case B_RAW_TYPE: return "raw (an even number of hexadecimal digits, 0x optional, or -f FILE)";
    default: return "a " + TypeNameOf(type);
  }
}

std::string TypeHelp() {
  std::string help = "What VALUE each type accepts:\n";
  for (const std::string& name : TypeNames()) {
    uint32_t code = 0;
    // The result needs no check: the names come from the same table that TypeCodeOf searches.
    TypeCodeOf(name, &code);
    // Pads names to 8 columns: "int8" gets 4 blanks, and a name of 8 or more characters would
    // still get one.
    help += "  " + name + std::string(name.size() < 8 ? 8 - name.size() : 1, ' ') + Accepted(code) + "\n";
  }
  return help;
}

const std::vector<std::string>& TypeNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : Table()) out.push_back(entry.first);
    return out;
  }();
  return names;
}

// The match is exact and case-sensitive; *code is left untouched when the name is unknown.
bool TypeCodeOf(const std::string& name, uint32_t* code) {
  for (const auto& entry : Table()) {
    if (entry.first == name) {
      *code = entry.second;
      return true;
    }
  }
  return false;
}

std::string TypeNameOf(uint32_t code) {
  for (const auto& entry : Table())
    if (entry.second == code) return entry.first;
  std::string four;
  // Takes the highest byte first, so 0x41424344 gives 'ABCD' in quotes. One unprintable byte turns
  // the whole code into hexadecimal: 0x41420044 gives "0x41420044".
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xff);
    if (c < 0x20 || c > 0x7e) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", code);
      return hex;
    }
    four += c;
  }
  return "'" + four + "'";
}

// Takes one of three ways: text is copied with a NUL added, types without a fixed size are decoded
// from hexadecimal, and the others go through ReadStrictly. Use *bytes only after true, since a
// bad digit late in a raw value leaves the bytes decoded before it.
bool BytesFromText(uint32_t type, const std::string& text, std::string* bytes, std::string* error) {
  if (IsText(type)) {
    // A NUL inside the text would end it early when TextFromBytes shows it.
    if (text.find('\0') != std::string::npos) {
      *error = "a text value cannot hold a NUL byte (use -f for raw bytes)";
      return false;
    }
    *bytes = text;
    // The NUL counts in the size: "abc" becomes 4 bytes and an empty text 1.
    bytes->push_back('\0');
    return true;
  }
  int width = AVLDupGetThingTypeSize(type);
  if (width <= 0) {  // raw and unknown types: hexadecimal digits, "0x" optional
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // An even count also keeps digits[i + 1] in range in the loop. Empty text or a bare "0x"
    // passes and gives no bytes.
    if (digits.size() % 2 != 0) {
      *error = "a raw value is an even number of hexadecimal digits";
      return false;
    }
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
      int high = HexDigit(digits[i]), low = HexDigit(digits[i + 1]);
      if (high < 0 || low < 0) {
        *error = "a raw value is written in hexadecimal digits";
        return false;
      }
      // Two digits make one byte: "1f" is 1 * 16 + 15 = 31.
      bytes->push_back(static_cast<char>(high * 16 + low));
    }
    return true;
  }
  ThingRecord thing;
  // Cleared so that bytes the reader does not set are zero and not leftovers from the stack.
  std::memset(&thing, 0, sizeof thing);
  if (!ReadStrictly(type, text, &thing)) {
    *error = "\"" + text + "\" is not " + Accepted(type);
    return false;
  }
  // The bytes are in the machine's own order: an int32 of 258 is 02 01 00 00 on a little-endian
  // one.
  bytes->assign(reinterpret_cast<const char*>(thing.bytes), static_cast<size_t>(width));
  return true;
}

std::string TextFromBytes(uint32_t type, const std::string& bytes) {
  // strnlen stops at the first NUL but never passes the end, so stored text without a NUL is shown
  // whole.
  if (IsText(type)) return std::string(bytes.c_str(), strnlen(bytes.data(), bytes.size()));
  int width = AVLDupGetThingTypeSize(type);
  // The width must match exactly before the bytes are read as a number: three bytes 01 02 03
  // stored as an int32 are shown as "0x010203".
  if (width <= 0 || static_cast<size_t>(width) != bytes.size()) return Hex(bytes);
  ThingRecord thing;
  std::memset(&thing, 0, sizeof thing);
  std::memcpy(thing.bytes, bytes.data(), bytes.size());
  char buffer[256];
  // A value the conversion declines is still shown, as hexadecimal, so this function has no
  // failure result.
  if (!AVLDupConvertThingToString(&thing, type, buffer, sizeof buffer)) return Hex(bytes);
  return buffer;
}

}  // namespace komutool
