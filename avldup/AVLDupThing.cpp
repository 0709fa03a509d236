// Things: the text helpers, the type table and copying and releasing arrays of
// things (the key copies of the tree).
#include <cstring>

#include "avldup/AVLDupInternal.h"
#include "avldup/AVLDupTree.h"

namespace {

// Bytes 0 to 6 hold the text. Byte 7 is both its NUL and the marker, which works because
// THING_MARKER_INLINE is 0.
constexpr size_t MAX_INLINE_TEXT_LENGTH = 7;

struct TypeTableEntry {
  uint32_t typeCode;
  int width;  // bytes; 0 for texts
  AVLDupCompareFunction compare;
};

// CompareFloat and CompareDouble here let a NaN equal everything, which suits matching values; the
// order for tree keys of those types comes from the InTree variants.
const TypeTableEntry g_TypeTable[] = {
    {B_BOOL_TYPE, 1, CompareUint8},      {B_INT8_TYPE, 1, CompareInt8},
    {B_CHAR_TYPE, 1, CompareUint8},      {B_UINT8_TYPE, 1, CompareUint8},
    {B_INT16_TYPE, 2, CompareInt16},     {B_UINT16_TYPE, 2, CompareUint16},
    {B_INT32_TYPE, 4, CompareInt32},     {B_SSIZE_T_TYPE, 4, CompareInt32},
    {B_TIME_TYPE, 4, CompareInt32},      {B_UINT32_TYPE, 4, CompareUint32},
    {B_SIZE_T_TYPE, 4, CompareUint32},   {B_FLOAT_TYPE, 4, CompareFloat},
    {B_INT64_TYPE, 8, CompareInt64},     {B_OFF_T_TYPE, 8, CompareInt64},
    {B_UINT64_TYPE, 8, CompareUint64},   {B_DOUBLE_TYPE, 8, CompareDouble},
    {B_STRING_TYPE, 0, CompareString},   {B_MIME_STRING_TYPE, 0, CompareString},
};

const TypeTableEntry* FindTypeTableEntry(uint32_t typeCode) {
  for (const TypeTableEntry& entry : g_TypeTable) {
    if (entry.typeCode == typeCode) return &entry;
  }
  return nullptr;
}

// Makes *destination a copy of the text of *source, placed by its length.
// Reads the source completely before writing, so the two may be the same.
bool CopyOneText(ThingRecord* destination, const ThingRecord* source,
                 AVLDupAllocateFunction allocate, void* callbackData) {
  // Building the result in a local also means that a failed allocation leaves *destination
  // untouched.
  ThingRecord copy;
  memset(&copy, 0, sizeof(copy));
  const char* text = AVLDupThingText(source);
  // A record marked out of line with a null pointer has no text. Its copy stays all zero, which
  // reads back as the empty inline text, so a copied key always has a text.
  if (text != nullptr) {
    size_t length = strlen(text);
    if (length <= MAX_INLINE_TEXT_LENGTH) {
      memcpy(copy.inlineText, text, length);  // the NUL is already there
    } else {
      // Only texts of eight bytes or more get here, so short ones can be copied without an
      // allocator.
      if (allocate == nullptr) return false;
      char* block = static_cast<char*>(allocate(callbackData, length + 1));
      if (block == nullptr) return false;
      memcpy(block, text, length + 1);
      AVLDupSetOutOfLineText(&copy, block);
    }
  }
  *destination = copy;
  return true;
}

}  // namespace

// Stores the pointer without copying the text, so the text must outlive the record's use of it.
// The shifts put the low byte first on any host, as AVLDupOutOfLinePointer expects; the top
// address byte is dropped and must be zero. A null text is still marked out of line and reads back
// as null.
void AVLDupSetOutOfLineText(ThingRecord* thing, const char* text) {
  if (thing == nullptr) return;
  uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text));
  for (int i = 0; i < THING_POINTER_BYTES; i++) {
    thing->bytes[i] = static_cast<uint8_t>(bits);
    bits >>= 8;
  }
  thing->bytes[THING_OUT_OF_LINE_MARKER_BYTE] = THING_MARKER_OUT_OF_LINE;
}

// Meaningful for text types only: a 64-bit number whose byte 7 happens to be 1 would pass this
// test too, so callers check the type code first.
bool AVLDupIsOutOfLine(const ThingRecord* thing) {
  return thing != nullptr && thing->bytes[THING_OUT_OF_LINE_MARKER_BYTE] == THING_MARKER_OUT_OF_LINE;
}

// For an inline text the result points into the record itself, so it is valid only while that
// record exists unchanged.
const char* AVLDupThingText(const ThingRecord* thing) {
  if (thing == nullptr) return nullptr;
  return AVLDupTextOf(thing);
}

// Texts answer 0 and unknown codes -1, so a caller must not treat the two alike.
int AVLDupGetThingTypeSize(uint32_t typeCode) {
  const TypeTableEntry* entry = FindTypeTableEntry(typeCode);
  return entry == nullptr ? -1 : entry->width;
}

AVLDupCompareFunction AVLDupGetComparisonFunctionForType(uint32_t typeCode) {
  const TypeTableEntry* entry = FindTypeTableEntry(typeCode);
  return entry == nullptr ? nullptr : entry->compare;
}

// A null array or a count of zero or less counts as success with nothing written. Records of any
// non-text code, unknown ones included, are moved as they are and need no callbacks.
bool AVLDupCopyThingArray(ThingRecord* destination, const ThingRecord* source, uint32_t typeCode,
                          int count, AVLDupAllocateFunction allocate, AVLDupReleaseFunction release,
                          void* callbackData) {
  if (destination == nullptr || source == nullptr || count <= 0) return true;
  if (!AVLDupIsTextType(typeCode)) {
    memmove(destination, source, sizeof(ThingRecord) * static_cast<size_t>(count));
    return true;
  }
  for (int i = 0; i < count; i++) {
    if (CopyOneText(&destination[i], &source[i], allocate, callbackData)) continue;
    // Give back what this call made, latest first.
    for (int j = i - 1; j >= 0; j--) {
      // Inline copies own no block. If the third of five texts fails, elements 1 and 0 are
      // released and cleared, element 2 is cleared below, and elements 3 and 4 keep their old
      // contents.
      if (AVLDupIsOutOfLine(&destination[j]) && release != nullptr) {
        release(callbackData, const_cast<char*>(AVLDupOutOfLinePointer(&destination[j])));
      }
      memset(&destination[j], 0, sizeof(ThingRecord));
    }
    // The failed copy never wrote this element, so clearing it keeps a stale pointer from being
    // released later.
    memset(&destination[i], 0, sizeof(ThingRecord));
    return false;
  }
  return true;
}

void AVLDupFreeThingArray(ThingRecord* array, uint32_t typeCode, int count,
                          AVLDupReleaseFunction release, void* callbackData) {
  if (array == nullptr || count <= 0) return;
  // Without a release function the blocks are left alone, but the records are still cleared below.
  if (release != nullptr && AVLDupIsTextType(typeCode)) {
    for (int i = 0; i < count; i++) {
      const char* block = AVLDupIsOutOfLine(&array[i]) ? AVLDupOutOfLinePointer(&array[i]) : nullptr;
      if (block != nullptr) release(callbackData, const_cast<char*>(block));
    }
  }
  // A zero marker means inline, so freeing the same array again releases nothing twice.
  memset(array, 0, sizeof(ThingRecord) * static_cast<size_t>(count));
}
