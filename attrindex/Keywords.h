// Splitting an attribute value into the keywords an index keys, and copying
// one keyword into the fixed buffer the keys are made from. Index upkeep and
// query matching split alike, so that a query finds what an index holds.
//
//   multipleKeywords | elementSize | keywords
//   clear            | any         | the whole value (none when it is empty)
//   set              | 0 (text)    | the runs of bytes above 0x20; empty runs skipped
//   set              | > 0         | elementSize-byte pieces, the last one maybe shorter
//
// Thread safety: pure functions over the caller's bytes.
#pragma once

#include <cstdint>
#include <cstring>

// Keywords are copied into a buffer of this size; a text keyword of more than
// 255 bytes is cut so that it and its NUL fill the buffer.
constexpr int32_t KEYWORD_BUFFER_SIZE = 256;

// Bytes up to and including the blank separate the words of a text value.
constexpr uint8_t HIGHEST_KEYWORD_SEPARATOR_BYTE = 0x20;

// The next keyword of the size bytes at value from *position on (start
// with 0): true with *start and *length set and *position moved past it;
// false when no keyword is left.
inline bool NextKeyword(const uint8_t* value, int32_t size, bool multipleKeywords, int32_t elementSize,
                        int32_t* position, int32_t* start, int32_t* length) {
  if (*position >= size) return false;
  if (!multipleKeywords) {
    *start = 0;
    *length = size;
    *position = size;
    return true;
  }
  if (elementSize > 0) {
    *start = *position;
    *length = size - *start < elementSize ? size - *start : elementSize;
    *position = *start + *length;
    return true;
  }
  int32_t begin = *position;
  while (begin < size && value[begin] <= HIGHEST_KEYWORD_SEPARATOR_BYTE) begin++;
  int32_t end = begin;
  while (end < size && value[end] > HIGHEST_KEYWORD_SEPARATOR_BYTE) end++;
  *position = end;
  if (end == begin) return false;  // only separators were left
  *start = begin;
  *length = end - begin;
  return true;
}

// Copies one keyword into buffer (KEYWORD_BUFFER_SIZE bytes) and answers the
// bytes used: at most the whole buffer; a text keyword (isText) ends in a NUL
// that is counted, appended unless the keyword already ends in one.
inline int32_t CopyKeyword(const uint8_t* keyword, int32_t length, bool isText, uint8_t* buffer) {
  if (length > KEYWORD_BUFFER_SIZE - 1) {
    memcpy(buffer, keyword, KEYWORD_BUFFER_SIZE);
    if (isText) buffer[KEYWORD_BUFFER_SIZE - 1] = '\0';
    return KEYWORD_BUFFER_SIZE;
  }
  memcpy(buffer, keyword, static_cast<size_t>(length));
  if (isText && (length == 0 || buffer[length - 1] != '\0')) {
    buffer[length] = '\0';
    return length + 1;
  }
  return length;
}
