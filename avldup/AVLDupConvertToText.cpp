// Thing to text, for every type code. Every type has a minimum buffer size,
// demanded whatever the value, so that a caller learns at once, and not only
// for unusual values, that its buffer is too small.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "avldup/AVLDupInternal.h"
#include "avldup/AVLDupTree.h"

namespace {

// -1 for an unknown type code.
int MinimumBufferSize(uint32_t typeCode) {
  switch (typeCode) {
    case B_BOOL_TYPE: return 6;     // "False"
    case B_INT8_TYPE: return 5;     // "-128"
    case B_CHAR_TYPE: return 2;
    case B_STRING_TYPE:
    case B_MIME_STRING_TYPE: return 4;  // room for "..."
    case B_DOUBLE_TYPE:
    case B_FLOAT_TYPE: return 24;
    case B_INT64_TYPE:
    case B_OFF_T_TYPE: return 24;   // "-9223372036854775808"
    case B_INT32_TYPE:
    case B_SSIZE_T_TYPE: return 12; // "-2147483648"
    case B_INT16_TYPE: return 7;    // "-32768"
    case B_SIZE_T_TYPE:
    case B_UINT32_TYPE: return 12;
    case B_TIME_TYPE: return int(TIME_TEXT_MINIMUM_BUFFER_SIZE);
    case B_UINT8_TYPE: return 5;
    case B_UINT16_TYPE: return 7;
    case B_UINT64_TYPE: return 24;
    default: return -1;
  }
}

// The whole text when it fits; else as much as fits with "..." after it,
// cut by bytes (a cut may fall inside a UTF-8 character).
void WriteCutText(const char* text, char* buffer, size_t bufferSize) {
  size_t length = strlen(text);
  if (length < bufferSize) {
    memcpy(buffer, text, length + 1);
    return;
  }
  size_t kept = bufferSize - 4;
  memcpy(buffer, text, kept);
  memcpy(buffer + kept, "...", 4);
}

}  // namespace

bool AVLDupConvertThingToString(const ThingRecord* thing, uint32_t typeCode, char* buffer,
                                size_t bufferSize) {
  if (thing == nullptr || buffer == nullptr) return false;
  int minimum = MinimumBufferSize(typeCode);
  if (minimum < 0 || bufferSize < size_t(minimum)) return false;
  switch (typeCode) {
    case B_BOOL_TYPE:
      snprintf(buffer, bufferSize, "%s", thing->uint8Value != 0 ? "True" : "False");
      return true;
    case B_INT8_TYPE:
      snprintf(buffer, bufferSize, "%d", int(thing->int8Value));
      return true;
    case B_CHAR_TYPE:
      buffer[0] = char(thing->uint8Value);
      buffer[1] = '\0';
      return true;
    case B_STRING_TYPE:
    case B_MIME_STRING_TYPE: {
      const char* text = AVLDupThingText(thing);
      WriteCutText(text == nullptr ? "" : text, buffer, bufferSize);
      return true;
    }
    case B_DOUBLE_TYPE:
      WriteDoubleG(thing->doubleValue, buffer, bufferSize);
      return true;
    case B_FLOAT_TYPE:
      WriteDoubleG(double(thing->floatValue), buffer, bufferSize);
      return true;
    case B_INT64_TYPE:
    case B_OFF_T_TYPE:
      snprintf(buffer, bufferSize, "%" PRId64, thing->int64Value);
      return true;
    case B_INT32_TYPE:
    case B_SSIZE_T_TYPE:
      snprintf(buffer, bufferSize, "%" PRId32, thing->int32Value);
      return true;
    case B_INT16_TYPE:
      snprintf(buffer, bufferSize, "%d", int(thing->int16Value));
      return true;
    case B_SIZE_T_TYPE:
    case B_UINT32_TYPE:
      snprintf(buffer, bufferSize, "%" PRIu32, thing->uint32Value);
      return true;
    case B_TIME_TYPE:
      return ConvertTimeTypeToString(thing->int32Value, buffer, bufferSize);
    case B_UINT8_TYPE:
      snprintf(buffer, bufferSize, "%u", unsigned(thing->uint8Value));
      return true;
    case B_UINT16_TYPE:
      snprintf(buffer, bufferSize, "%u", unsigned(thing->uint16Value));
      return true;
    case B_UINT64_TYPE:
      snprintf(buffer, bufferSize, "%" PRIu64, thing->uint64Value);
      return true;
    default:
      return false;
  }
}
