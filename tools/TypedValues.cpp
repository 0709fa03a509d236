// Types and text forms for the tools (see TypedValues.h).
#include "tools/TypedValues.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "avldup/AVLDupTree.h"

namespace komutool {

namespace {

// Maps type names to codes and converts values between text and stored bytes. One table serves
// both directions of the name lookup and the list of names offered to the user. BytesFromText and
// TextFromBytes choose by type in the same order: texts first, then types without a fixed width as
// hexadecimal, then the rest through the file system's own conversions. The table and the name
// list are built once, on first use, and live until the program ends, so references to them stay
// valid.
const std::vector<std::pair<std::string, uint32_t>>& Table() {
  static const std::vector<std::pair<std::string, uint32_t>> table = {
      {"string", B_STRING_TYPE}, {"int8", B_INT8_TYPE},     {"uint8", B_UINT8_TYPE},   {"int16", B_INT16_TYPE},
      {"uint16", B_UINT16_TYPE}, {"int32", B_INT32_TYPE},   {"uint32", B_UINT32_TYPE}, {"int64", B_INT64_TYPE},
      {"uint64", B_UINT64_TYPE}, {"float", B_FLOAT_TYPE},   {"double", B_DOUBLE_TYPE}, {"time", B_TIME_TYPE},
      {"bool", B_BOOL_TYPE},     {"mime", B_MIME_STRING_TYPE}, {"char", B_CHAR_TYPE},  {"raw", B_RAW_TYPE},
  };
  return table;
}

bool IsText(uint32_t type) { return type == B_STRING_TYPE || type == B_MIME_STRING_TYPE; }

// Memory callbacks for AVLDupConvertStringToThing. Their first argument is ignored, which is why
// the call below can pass nullptr for it.
void* Allocate(void*, size_t size) { return std::malloc(size); }
void Release(void*, void* memory) { std::free(memory); }

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "0x";
  // The unsigned type matters: a byte such as 0xff in a signed char would be negative and index
  // outside digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::vector<std::string>& TypeNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : Table()) out.push_back(entry.first);
    return out;
  }();
  return names;
}

// The match is exact, including case. *code is left untouched when the name is not found.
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
  // Takes the highest byte first: 0x41424344 gives 'ABCD'. A single unprintable byte turns the
  // whole code into hexadecimal, so 0x41420001 gives 0x41420001.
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

bool BytesFromText(uint32_t type, const std::string& text, std::string* bytes, std::string* error) {
  if (IsText(type)) {
    // TextFromBytes stops at the first NUL, so a text with one inside would not read back whole.
    if (text.find('\0') != std::string::npos) {
      *error = "a text value cannot hold a NUL byte (use -f for raw bytes)";
      return false;
    }
    *bytes = text;
    // The NUL counts as part of the value: "ab" is stored as three bytes and an empty text as one.
    bytes->push_back('\0');
    return true;
  }
  int width = AVLDupGetThingTypeSize(type);
  if (width <= 0) {  // raw and unknown types: hexadecimal digits, "0x" optional
    // "0x0aFF" and "0aFF" both give the two bytes 0a ff. "0x" alone gives an empty value, which
    // matches what Hex writes for no bytes.
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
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
      bytes->push_back(static_cast<char>(high * 16 + low));
    }
    return true;
  }
  if (text.empty()) {
    *error = "an empty text is no " + TypeNameOf(type);
    return false;
  }
  ThingRecord thing;
  if (!AVLDupConvertStringToThing(text.c_str(), &thing, type, Allocate, Release, nullptr)) {
    *error = "not a " + TypeNameOf(type) + " value";
    return false;
  }
  bytes->assign(reinterpret_cast<const char*>(thing.bytes), static_cast<size_t>(width));
  return true;
}

std::string TextFromBytes(uint32_t type, const std::string& bytes) {
  // The length bound lets a stored text without a NUL come back whole.
  if (IsText(type)) return std::string(bytes.c_str(), strnlen(bytes.data(), bytes.size()));
  int width = AVLDupGetThingTypeSize(type);
  // The width must match exactly before the copy below: three bytes 01 02 03 under a four-byte
  // type are shown as 0x010203.
  if (width <= 0 || static_cast<size_t>(width) != bytes.size()) return Hex(bytes);
  ThingRecord thing;
  std::memset(&thing, 0, sizeof thing);
  std::memcpy(thing.bytes, bytes.data(), bytes.size());
  char buffer[256];
  if (!AVLDupConvertThingToString(&thing, type, buffer, sizeof buffer)) return Hex(bytes);
  return buffer;
}

}  // namespace komutool
