// The attribute record: the value of one attribute of an object, as the
// object's attribute tree holds it and as index maintenance and the query
// matcher read it.
//
// Layout (one block from the volume's pool; virtual attributes and tests build
// the same layout on the stack):
//
//   offset | width      | field    | meaning
//   0      | 4          | attrSize | number of data bytes, at most MAX_ATTRIBUTE_SIZE
//   4      | 4          | attrType | type code of the value, 0 for an untyped value
//   8      | attrSize   | data     | the value in its type's layout; a text value
//          |            |          | is stored as written, its NUL only if written
//
// The data has no alignment beyond 4 bytes: read numbers out of it with
// memcpy, never through a cast pointer.
//
// Thread safety: a record is guarded by the lock of the object that owns it
// (read lock to read, write lock to replace). The helpers below take no lock.
//
// Invariants:
//   1. A pool record is exactly AttributeRecordBytes(attrSize) bytes long.
//   2. attrSize <= MAX_ATTRIBUTE_SIZE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct AttributeRecord {
  uint32_t attrSize;  // bytes of data that follow the header
  uint32_t attrType;  // type code of the value (avldup/AVLDupTree.h)
};
static_assert(sizeof(AttributeRecord) == 8, "the data starts 8 bytes into the record");
// Releasing a record reads the value's size from its first word to give back
// what the attribute held against the data limit (volume/FSO.h).
static_assert(offsetof(AttributeRecord, attrSize) == 0, "the value's size is the record's first word");

// Largest value an attribute may hold: positions and lengths of attribute
// reads and writes stay below this, so their sums never overflow 32 bits.
constexpr uint32_t MAX_ATTRIBUTE_SIZE = 0x70000000;

// Size of a record holding dataSize bytes of data.
inline size_t AttributeRecordBytes(uint32_t dataSize) { return sizeof(AttributeRecord) + dataSize; }

inline uint8_t* AttributeData(AttributeRecord* record) {
  return reinterpret_cast<uint8_t*>(record) + sizeof(AttributeRecord);
}
inline const uint8_t* AttributeData(const AttributeRecord* record) {
  return reinterpret_cast<const uint8_t*>(record) + sizeof(AttributeRecord);
}

// A record with room for a short value, built on the stack: the virtual
// attributes (name, size, last_modified) are handed to index maintenance this
// way. 256 bytes hold the longest name (255 bytes) with its NUL.
constexpr size_t STACK_ATTRIBUTE_DATA_SIZE = 256;
struct StackAttributeRecord {
  AttributeRecord header;
  uint8_t data[STACK_ATTRIBUTE_DATA_SIZE];  // directly behind the header, as in a pool record
};
static_assert(offsetof(StackAttributeRecord, data) == sizeof(AttributeRecord),
              "the stack record has the pool record's layout");

// Fills a stack record with type and a copy of dataSize bytes (at most
// STACK_ATTRIBUTE_DATA_SIZE) and answers its header.
inline AttributeRecord* FillStackAttributeRecord(StackAttributeRecord* record, uint32_t type,
                                                 const void* data, uint32_t dataSize) {
  if (dataSize > STACK_ATTRIBUTE_DATA_SIZE) dataSize = STACK_ATTRIBUTE_DATA_SIZE;
  record->header.attrSize = dataSize;
  record->header.attrType = type;
  if (dataSize > 0) memcpy(record->data, data, dataSize);
  return &record->header;
}
