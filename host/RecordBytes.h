// Internal to the host: reading the kernel's records field by field at their
// byte offsets (little-endian, as the records are laid out), so that a field
// written at the wrong offset shows up in the decoded values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace komuhost {

template <typename T>
T FieldAt(const uint8_t* record, size_t offset) {
  T value;
  memcpy(&value, record + offset, sizeof(value));
  return value;
}

// The text of a field of `size` bytes, up to its NUL or the field's end.
inline std::string TextAt(const uint8_t* record, size_t offset, size_t size) {
  const char* text = reinterpret_cast<const char*>(record + offset);
  return std::string(text, strnlen(text, size));
}

}  // namespace komuhost
