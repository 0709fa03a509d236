// The 'TIME' text form: seconds since 1 January 1970 UTC, written out in
// words. The form names its epoch and zone, so it is the same whatever time
// zone the process runs in, and it reads back because reading stops at the
// first blank.
#include <cinttypes>
#include <cstdio>

#include "avldup/AVLDupInternal.h"

int32_t ConvertStringToTimeType(const char* text) { return ReadSignedDecimal32(text); }

bool ConvertTimeTypeToString(int32_t seconds, char* buffer, size_t bufferSize) {
  if (buffer == nullptr || bufferSize < TIME_TEXT_MINIMUM_BUFFER_SIZE) return false;
  snprintf(buffer, bufferSize, "%" PRId32 " seconds since January 1, 1970, Coordinated Universal Time.",
           seconds);
  return true;
}
