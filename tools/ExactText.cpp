// Exact bytes beside JSON texts (see ExactText.h).
#include "tools/ExactText.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace komutool {

// Tests whether a string is well-formed UTF-8 and, for the members of a JSON object that are not,
// adds their bytes in base64. AddExactBytes ties the two together: IsValidUtf8 picks the members
// and Base64 encodes them. Only the object's own string members are looked at, not those nested
// deeper.
bool IsValidUtf8(const std::string& bytes) {
  size_t i = 0, n = bytes.size();
  while (i < n) {
    auto byte = [&](size_t at) { return static_cast<uint8_t>(bytes[at]); };
    uint8_t lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t low;  // the smallest code point of this length, against overlong forms
    uint32_t code;
    if ((lead & 0xe0) == 0xc0) {
      length = 2, low = 0x80, code = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, low = 0x800, code = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, low = 0x10000, code = lead & 0x07u;
    } else {
      // A continuation byte (0x80 to 0xbf) cannot lead, nor can 0xf8 and above.
      return false;
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) return false;
      code = (code << 6) | (byte(i + k) & 0x3fu);
    }
    // The bytes c0 af decode to 0x2f, below the 0x80 that two bytes must reach, so they are
    // refused.
    if (code < low || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

std::string Base64(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each three bytes begun: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    size_t have = bytes.size() - i;
    if (have > 1) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (have > 2) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    out += have > 1 ? digits[(group >> 6) & 63] : '=';
    out += have > 2 ? digits[group & 63] : '=';
  }
  return out;
}

void AddExactBytes(nlohmann::json* object) {
  if (!object->is_object()) return;
  // Gathered first and inserted after the loop, so the object does not change while it is being
  // iterated.
  std::vector<std::pair<std::string, std::string>> added;
  for (auto& [key, value] : object->items()) {
    if (value.is_string() && !IsValidUtf8(value.get_ref<const std::string&>()))
      added.emplace_back(key + "_bytes", Base64(value.get_ref<const std::string&>()));
  }
  for (auto& [key, value] : added) (*object)[key] = std::move(value);
}

}  // namespace komutool
