// Attribute and index types as the tools name them, and values between their
// text forms and the bytes an attribute holds. Numbers, booleans and times go
// through the file system's own text conversions (avldup/AVLDupTree.h), so a
// value reads back as a query compares it; texts are stored with their NUL,
// as the file system keeps them in its indices; raw values are written and
// shown as hexadecimal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace komutool {

// The names -t takes, in the order --help lists them.
const std::vector<std::string>& TypeNames();
// false for a name not in TypeNames.
bool TypeCodeOf(const std::string& name, uint32_t* code);
// The name of a code: a TypeNames entry, else its four characters (or hex).
std::string TypeNameOf(uint32_t code);

// A value's bytes from its text form; false with *error when the text does
// not fit the type (raw: not hexadecimal digits; numbers: empty).
bool BytesFromText(uint32_t type, const std::string& text, std::string* bytes, std::string* error);
// The text form of stored bytes: the type's own form for numbers and texts
// (a text up to its NUL, whole), hexadecimal for everything else or for bytes
// of the wrong width.
std::string TextFromBytes(uint32_t type, const std::string& bytes);

}  // namespace komutool
