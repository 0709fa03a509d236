// Internal to attrindex: the temporary attribute records through which the
// virtual attributes (name, size, last_modified) reach the standard indices.
//
// Layouts (avldup type codes):
//   name          | 'CSTR' | min(length + 1, 256) bytes: the name cut to 255 bytes, NUL
//   size          | 'ULLG' | 8 bytes: unsigned 64-bit size
//   last_modified | 'LLNG' | 8 bytes: signed 64-bit microseconds since 1970
//
// Thread safety: the records live on the caller's stack; nothing is shared.
#pragma once

#include <cstdint>

#include "attrindex/AttributeRecord.h"

AttributeRecord* MakeNameAttribute(StackAttributeRecord* record, const char* name);
AttributeRecord* MakeSizeAttribute(StackAttributeRecord* record, uint64_t size);
AttributeRecord* MakeDateAttribute(StackAttributeRecord* record, int64_t date);
