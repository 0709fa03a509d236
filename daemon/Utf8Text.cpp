// Whether attribute bytes are text (see Utf8Text.h).
#include "daemon/Utf8Text.h"

#include <cstdint>

namespace komudaemon {

// Walks the bytes one UTF-8 sequence at a time and stops at the first malformed one; an empty
// value counts as text.
bool IsUtf8Text(const char* text, size_t size) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  if (size > 0 && bytes[size - 1] == 0) --size;
  for (size_t i = 0; i < size;) {
    unsigned char lead = bytes[i];
    if (lead == 0) return false;
    size_t extra;
    uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end fails before its missing bytes are read: E2 82 alone gives 0 +
    // 2 >= 2.
    if (i + extra >= size) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // Indexed by extra, this rejects overlong forms: C0 AF decodes to 0x2F, below 0x80.
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace komudaemon
