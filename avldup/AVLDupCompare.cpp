// The comparison functions of the type table: -1, 0 or +1.
#include <cstring>

#include "avldup/AVLDupInternal.h"
#include "avldup/AVLDupTree.h"

namespace {

template <typename T>
int CompareNumbers(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Reads the value at the start of a record. memcpy keeps the read free of
// aliasing and alignment assumptions; it compiles to one load.
template <typename T>
T ValueOf(const ThingRecord* thing) {
  T value;
  memcpy(&value, thing->bytes, sizeof(T));
  return value;
}

// The sign of a - b: 0 and -0 are equal, and a NaN on either side makes the
// difference NaN, which is neither negative nor positive, so it compares equal
// to anything. (With gradual underflow a - b is zero only when a equals b, so
// the sign of the difference is the outcome of the two tests below.)
int CompareBySignOfDifference(double a, double b) {
  double difference = a - b;
  return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

}  // namespace

int CompareInt8(const ThingRecord* a, const ThingRecord* b) {
  return CompareNumbers(ValueOf<int8_t>(a), ValueOf<int8_t>(b));
}
int CompareInt16(const ThingRecord* a, const ThingRecord* b) {
  return CompareNumbers(ValueOf<int16_t>(a), ValueOf<int16_t>(b));
}
int CompareInt32(const ThingRecord* a, const ThingRecord* b) {
  return CompareNumbers(ValueOf<int32_t>(a), ValueOf<int32_t>(b));
}
int CompareInt64(const ThingRecord* a, const ThingRecord* b) {
  return CompareNumbers(ValueOf<int64_t>(a), ValueOf<int64_t>(b));
}
int CompareUint8(const ThingRecord* a, const ThingRecord* b) {
  return CompareNumbers(ValueOf<uint8_t>(a), ValueOf<uint8_t>(b));
}
int CompareUint16(const ThingRecord* a, const ThingRecord* b) {
  return CompareNumbers(ValueOf<uint16_t>(a), ValueOf<uint16_t>(b));
}
int CompareUint32(const ThingRecord* a, const ThingRecord* b) {
  return CompareNumbers(ValueOf<uint32_t>(a), ValueOf<uint32_t>(b));
}
int CompareUint64(const ThingRecord* a, const ThingRecord* b) {
  return CompareNumbers(ValueOf<uint64_t>(a), ValueOf<uint64_t>(b));
}
int CompareFloat(const ThingRecord* a, const ThingRecord* b) {
  return CompareBySignOfDifference(ValueOf<float>(a), ValueOf<float>(b));
}
int CompareDouble(const ThingRecord* a, const ThingRecord* b) {
  return CompareBySignOfDifference(ValueOf<double>(a), ValueOf<double>(b));
}

// A side with no text sorts before every text, the empty one included; texts
// compare byte by byte as unsigned values, a proper prefix first.
int CompareString(const ThingRecord* a, const ThingRecord* b) {
  const char* textA = AVLDupTextOf(a);
  const char* textB = AVLDupTextOf(b);
  if (textA == nullptr || textB == nullptr) {
    return textA == textB ? 0 : (textA == nullptr ? -1 : 1);
  }
  int result = strcmp(textA, textB);  // compares as unsigned char
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// The order a tree keeps for 'FLOT' and 'DBLE' keys. CompareFloat and
// CompareDouble let a NaN equal everything, which is what matching a value
// against a query constant wants, but it is no order: with one NaN key among
// others a descent could take a different way each time the tree is
// rebalanced, and an entry could no longer be found or deleted (an index would
// keep an entry for an object already gone). Trees therefore sort every NaN
// after all numbers, equal to each other; between numbers the order is that of
// CompareFloat and CompareDouble, 0 and -0 included.
int AVLDupCompareFloatInTree(const ThingRecord* a, const ThingRecord* b) {
  float x = ValueOf<float>(a), y = ValueOf<float>(b);
  if (x != x || y != y) return (x != x) - (y != y);
  return CompareBySignOfDifference(x, y);
}

int AVLDupCompareDoubleInTree(const ThingRecord* a, const ThingRecord* b) {
  double x = ValueOf<double>(a), y = ValueOf<double>(b);
  if (x != x || y != y) return (x != x) - (y != y);
  return CompareBySignOfDifference(x, y);
}
