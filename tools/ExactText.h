// Texts that JSON cannot carry as they are. File names are bytes; JSON
// strings are Unicode. A JSON object the tools print keeps each text member
// readable (bytes that are not UTF-8 become U+FFFD) and, only when the text is
// not valid UTF-8, adds a member of the same name with "_bytes" after it:
// the exact bytes in base64 (RFC 4648, with padding). So {"path":"/m/a\ufffd",
// "path_bytes":"L20vYf8="} is the file /m/a followed by the byte 0xff.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace komutool {

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(const std::string& bytes);
std::string Base64(const std::string& bytes);
// Adds NAME_bytes for each string member NAME of object that is not UTF-8.
void AddExactBytes(nlohmann::json* object);

}  // namespace komutool
