// Text to thing, for every type code.
#include <cstring>

#include "avldup/AVLDupInternal.h"
#include "avldup/AVLDupTree.h"

namespace {

// ASCII case folding only: the words are English and French, and the locale
// must not change which texts match.
bool EqualIgnoringAsciiCase(const char* a, const char* b) {
  // The two terminators must meet at the same position, so only whole words match: "yes" equals
  // "Yes", but "Yes " fails when its space meets the NUL.
  for (;; a++, b++) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Texts that match no word fall through to the number reader, which answers 0 when it finds no
// digits. So "2" and "-1" give 1, while "maybe", "0.5" and the empty text give 0.
uint8_t ReadBool(const char* text) {
  static const char* const g_TrueWords[] = {"Yes", "Oui", "True", "T", "Y"};
  static const char* const g_FalseWords[] = {"No", "Non", "False", "F", "N"};
  for (const char* word : g_TrueWords)
    if (EqualIgnoringAsciiCase(text, word)) return 1;
  for (const char* word : g_FalseWords)
    if (EqualIgnoringAsciiCase(text, word)) return 0;
  return ReadSignedDecimal32(text) != 0 ? 1 : 0;
}

// Callers clamp in the 32-bit type before narrowing; "200" read as an int8 becomes 127, where a
// bare cast would give -56. low must not exceed high.
template <typename T>
T Clamp(T value, T low, T high) {
  return value < low ? low : (value > high ? high : value);
}

}  // namespace

// The record is zeroed before the text is read, so text must not point into *thing. Every failure
// with a non-null thing leaves it all zero. The callbacks matter only to the two text types.
bool AVLDupConvertStringToThing(const char* text, ThingRecord* thing, uint32_t typeCode,
                                AVLDupAllocateFunction allocate, AVLDupReleaseFunction release,
                                void* callbackData) {
  if (thing == nullptr) return false;
  memset(thing, 0, sizeof(*thing));
  if (text == nullptr) return false;
  switch (typeCode) {
    case B_BOOL_TYPE:
      thing->uint8Value = ReadBool(text);
      return true;
    case B_INT8_TYPE:
      thing->int8Value = int8_t(Clamp<int32_t>(ReadSignedDecimal32(text), -128, 127));
      return true;
    case B_CHAR_TYPE:
      thing->uint8Value = uint8_t(text[0]);
      return true;
    case B_STRING_TYPE:
    case B_MIME_STRING_TYPE: {
      // source merely borrows the caller's text, whatever its length, and so is never released.
      // The copy decides the placement: seven bytes or fewer go inline, longer texts into an
      // allocated block.
      ThingRecord source;
      memset(&source, 0, sizeof(source));
      AVLDupSetOutOfLineText(&source, text);
      if (AVLDupCopyThingArray(thing, &source, typeCode, 1, allocate, release, callbackData)) {
        return true;
      }
      memset(thing, 0, sizeof(*thing));
      return false;
    }
    case B_DOUBLE_TYPE:
      thing->doubleValue = ReadDouble(text);
      return true;
    case B_FLOAT_TYPE:
      thing->floatValue = float(ReadDouble(text));
      return true;
    case B_INT64_TYPE:
    case B_OFF_T_TYPE:
      thing->int64Value = ReadSignedDecimal64(text);
      return true;
    case B_INT32_TYPE:
    case B_SSIZE_T_TYPE:
      thing->int32Value = ReadSignedDecimal32(text);
      return true;
    case B_INT16_TYPE:
      thing->int16Value = int16_t(Clamp<int32_t>(ReadSignedDecimal32(text), -32768, 32767));
      return true;
    case B_SIZE_T_TYPE:
    case B_UINT32_TYPE:
      thing->uint32Value = ReadUnsignedDecimal32(text);
      return true;
    case B_TIME_TYPE:
      thing->int32Value = ConvertStringToTimeType(text);
      return true;
    case B_UINT8_TYPE:
      // A minus sign wraps within 32 bits before the clamp: "-1" reads as 4294967295 and ends as
      // 255, not 0.
      thing->uint8Value = uint8_t(Clamp<uint32_t>(ReadUnsignedDecimal32(text), 0, 255));
      return true;
    case B_UINT16_TYPE:
      thing->uint16Value = uint16_t(Clamp<uint32_t>(ReadUnsignedDecimal32(text), 0, 65535));
      return true;
    case B_UINT64_TYPE:
      thing->uint64Value = ReadUnsignedDecimal64(text);
      return true;
    default:
      return false;
  }
}
