// Framing the dump's records (see DumpRecords.h).
#include "dump/DumpRecords.h"

#include <zlib.h>

#include <cstring>

#include "kernel/DumpLayout.h"
#include "kernel/Kernel.h"

namespace {

// Copies bytes into the input buffer, letting CompressSome make room.
void Stream(DumpRecordWriter* writer, const uint8_t* bytes, size_t length) {
  DumpState* state = writer->state;
  while (length > 0 && writer->status == 0) {
    int32_t room = DUMP_BUFFER_SIZE - state->inputCount;
    // A full buffer holds 262144 bytes, above the 131072 threshold, so CompressSome has work to
    // do. If it answers 0, at most 131072 bytes remain and the next turn has room; otherwise the
    // status ends the loop.
    if (room == 0) {
      writer->status = CompressSome(state, false);
      continue;
    }
    size_t amount = length < static_cast<size_t>(room) ? length : static_cast<size_t>(room);
    memcpy(state->inputBuffer + state->inputCount, bytes, amount);
    state->inputCount += static_cast<int32_t>(amount);
    bytes += amount;
    length -= amount;
  }
}

}  // namespace

bool DumpRecordWriterStart(DumpRecordWriter* writer, DumpState* state) {
  memset(writer, 0, sizeof *writer);
  writer->state = state;
  writer->fileChecksum = static_cast<uint32_t>(crc32(0, nullptr, 0));
  // A record is built whole here before it is streamed, because its length and checksum are known
  // only at the end.
  writer->record = static_cast<uint8_t*>(kernel::malloc(dumplayout::kMaxPayloadBytes + dumplayout::kRecordFrameBytes));
  if (writer->record == nullptr) {
    // The record buffer is the third of the buffers that feed the compression.
    kernel::dprintf("KOMU:DumpFileSystem: Unable to allocate memory for compression buffers.\n");
    writer->status = B_NO_MEMORY;
    return false;
  }
  return true;
}

void DumpRecordWriterRelease(DumpRecordWriter* writer) {
  kernel::free(writer->record);
  writer->record = nullptr;
}

// For bytes outside any record. They go straight to the stream, so a call between DumpBeginRecord
// and DumpEndRecord would place them ahead of that record.
void DumpPutRaw(DumpRecordWriter* writer, const void* bytes, size_t length) {
  if (writer->status != 0) return;
  writer->fileChecksum =
      static_cast<uint32_t>(crc32(writer->fileChecksum, static_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
  Stream(writer, static_cast<const uint8_t*>(bytes), length);
}

void DumpBeginRecord(DumpRecordWriter* writer, uint32_t tag) {
  writer->tag = tag;
  writer->payloadLength = 0;
}

void DumpPutBytes(DumpRecordWriter* writer, const void* bytes, size_t length) {
  // The first failure sticks and turns later puts into no-ops, so callers can write a whole record
  // and look at status once.
  if (writer->status != 0) return;
  // payloadLength never exceeds the maximum, so this subtraction cannot wrap, whereas adding a
  // huge length to payloadLength could.
  if (length > dumplayout::kMaxPayloadBytes - writer->payloadLength) {
    kernel::dprintf("KOMU:DumpFileSystem: Bug!  A record of tag $%X grew past %u bytes.\n", writer->tag,
                    dumplayout::kMaxPayloadBytes);
    writer->status = -1;
    return;
  }
  // The first 8 bytes stay free for the tag and length, which DumpEndRecord fills in.
  memcpy(writer->record + 8 + writer->payloadLength, bytes, length);
  writer->payloadLength += static_cast<uint32_t>(length);
}

void DumpPutU8(DumpRecordWriter* writer, uint8_t value) { DumpPutBytes(writer, &value, sizeof value); }
void DumpPutU16(DumpRecordWriter* writer, uint16_t value) { DumpPutBytes(writer, &value, sizeof value); }
void DumpPutU32(DumpRecordWriter* writer, uint32_t value) { DumpPutBytes(writer, &value, sizeof value); }
void DumpPutU64(DumpRecordWriter* writer, uint64_t value) { DumpPutBytes(writer, &value, sizeof value); }

void DumpPutName(DumpRecordWriter* writer, const char* name) {
  size_t length = name != nullptr ? strlen(name) : 0;
  if (length > 0xFFFF) length = 0xFFFF;  // names are at most 255 bytes; this only bounds a damaged one
  // The length goes first and no NUL is stored: "abc" takes 5 bytes.
  DumpPutU16(writer, static_cast<uint16_t>(length));
  DumpPutBytes(writer, name, length);
}

void DumpEndRecord(DumpRecordWriter* writer) {
  if (writer->status != 0) return;
  memcpy(writer->record, &writer->tag, 4);
  memcpy(writer->record + 4, &writer->payloadLength, 4);
  // With a 10-byte payload, framed is 18: the checksum covers bytes 0 to 17, is stored at 18, and
  // 22 bytes are streamed.
  size_t framed = 8 + writer->payloadLength;
  uint32_t checksum = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), writer->record, static_cast<uInt>(framed)));
  memcpy(writer->record + framed, &checksum, 4);
  // The record's crc covers its bytes; chaining the crcs covers the file
  // without reading every byte twice.
  writer->fileChecksum = static_cast<uint32_t>(crc32(writer->fileChecksum, writer->record + framed, 4));
  Stream(writer, writer->record, framed + 4);
  writer->recordCount++;
}

int DumpFinish(DumpRecordWriter* writer) {
  uint32_t wholeFile = writer->fileChecksum;  // of the preamble and the crcs of the records before END
  DumpBeginRecord(writer, dumplayout::kTagEnd);
  DumpPutU64(writer, writer->objectCount);
  // Read before DumpEndRecord counts the END record, so the stored number leaves END out.
  DumpPutU64(writer, writer->recordCount);
  DumpPutU64(writer, writer->dataBytes);
  DumpPutU64(writer, writer->attributeCount);
  DumpPutU32(writer, wholeFile);
  DumpEndRecord(writer);
  // Finishing ends the zlib stream and empties both buffers into the file, so nothing may be put
  // after it. An earlier failure skips it and is returned as it stands.
  if (writer->status == 0) writer->status = CompressSome(writer->state, true);
  return writer->status;
}
