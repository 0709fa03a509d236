// Records of the dump (kernel/DumpLayout.h, dump/FORMAT.md), put together one
// at a time and handed to the streaming writer (CompressSome).
//
// A DumpRecordWriter owns one record buffer (kernel heap) that the payload is
// built in; DumpEndRecord frames it (tag, length, crc32), adds it to the
// running whole-file checksum and copies it into the writer's input buffer,
// which CompressSome empties whenever it is full.
//
// Thread safety: one writer belongs to one thread. It reads nothing of the
// volume itself.
//
// Invariants:
//   1. payloadLength <= dumplayout::kMaxPayloadBytes; a Put that would pass it
//      sets `failed` and writes nothing more.
//   2. fileChecksum is the crc32 of the preamble followed by the stored crc32
//      of every record written so far (dump/FORMAT.md).
//   3. After the first failure (a write error, an overlong record) every call
//      does nothing and `status` keeps the first failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dump/Dump.h"

struct DumpRecordWriter {
  DumpState* state;         // the stream the records go into
  uint8_t* record;          // frame + payload buffer, kernel heap, kMaxPayloadBytes + frame
  uint32_t tag;             // of the record being built
  uint32_t payloadLength;   // bytes of payload built so far
  uint32_t fileChecksum;    // crc32 of the preamble and the records' crcs so far
  uint64_t recordCount;     // records written (the END record not counted)
  uint64_t objectCount;     // OBJ records written
  uint64_t dataBytes;       // bytes of file data in DATA records
  uint64_t attributeCount;  // attributes written (pieces of one attribute count once)
  int status;               // 0, or the first failure
};

// Takes the record buffer; false (after a message, status B_NO_MEMORY) when
// the heap has none. DumpRecordWriterRelease gives it back.
bool DumpRecordWriterStart(DumpRecordWriter* writer, DumpState* state);
void DumpRecordWriterRelease(DumpRecordWriter* writer);

// Bytes straight into the stream, outside any record (the preamble).
void DumpPutRaw(DumpRecordWriter* writer, const void* bytes, size_t length);

void DumpBeginRecord(DumpRecordWriter* writer, uint32_t tag);
void DumpPutBytes(DumpRecordWriter* writer, const void* bytes, size_t length);
void DumpPutU8(DumpRecordWriter* writer, uint8_t value);
void DumpPutU16(DumpRecordWriter* writer, uint16_t value);
void DumpPutU32(DumpRecordWriter* writer, uint32_t value);
void DumpPutU64(DumpRecordWriter* writer, uint64_t value);
// A name: its length in 16 bits, then its bytes (no NUL).
void DumpPutName(DumpRecordWriter* writer, const char* name);
void DumpEndRecord(DumpRecordWriter* writer);

// The END record (counts and the whole-file checksum), then CompressSome's
// finish. The writer's status.
int DumpFinish(DumpRecordWriter* writer);
