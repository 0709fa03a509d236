// Whether a new extended attribute is stored as text ('CSTR') or raw bytes.
#pragma once

#include <cstddef>

namespace komudaemon {

// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF) with no
// NUL byte, except one at the very end as a C string carries it.
bool IsUtf8Text(const char* bytes, size_t size);

}  // namespace komudaemon
