// Attribute and index types as the tools name them, and values between their
// text forms and the bytes an attribute holds. Values are read strictly (the
// file system's own conversions, which a query uses, saturate and read what
// they can; a tool refuses such a value instead), and shown through the file
// system's own text conversions (avldup/AVLDupTree.h); texts are stored with their NUL,
// as the file system keeps them in its indices; raw values are written and
// shown as hexadecimal.
#pragma once

#include <cstddef>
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

// A value's bytes from its text form; false with *error (naming the text and
// what the type accepts) when the text does not fit the type: a number that
// does not parse whole, or lies outside the type's range; a bool other than
// its words; a time that is no number of seconds or date; a char that is not
// one byte; raw bytes not in hexadecimal digits. Nothing saturates.
bool BytesFromText(uint32_t type, const std::string& text, std::string* bytes, std::string* error);
// The bytes a value of a fixed-size type has; 0 for texts and raw values.
size_t FixedWidth(uint32_t type);
// What a type's VALUE may be, as "an int32 (a whole number from ...)".
std::string Accepted(uint32_t type);
// Every type of TypeNames with what it accepts, one a line, for --help.
std::string TypeHelp();

// The text form of stored bytes: the type's own form for numbers and texts
// (a text up to its NUL, whole), hexadecimal for everything else or for bytes
// of the wrong width.
std::string TextFromBytes(uint32_t type, const std::string& bytes);

}  // namespace komutool
