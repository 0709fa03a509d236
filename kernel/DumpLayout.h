// The layout of a volume's dump (the state file), shared by its writer in the
// core (dump/) and its reader on the host side (host/StateReader.h). It lives
// in kernel/ because that is the one folder both sides include; it holds
// constants and record shapes only and depends on nothing. dump/FORMAT.md
// documents the format; change the two together.
//
//   preamble | 16 bytes: magic "KOMUDUMP", format version, byte-order mark
//   record*  | tag (4) | payload length (4) | payload | crc32 (4)
//
// Every number is in the writing machine's byte order, which the byte-order
// mark tells; a record's crc32 (zlib's) covers tag, length and payload, and
// END's whole-file checksum is the crc32 of the preamble and of every
// record's crc32 in order.
#pragma once

#include <cstdint>

namespace dumplayout {

constexpr char kMagic[8] = {'K', 'O', 'M', 'U', 'D', 'U', 'M', 'P'};
constexpr uint32_t kVersion = 1;                // the version this build writes and reads
constexpr uint32_t kByteOrderMark = 0x01020304;  // read back swapped on a machine of the other order
constexpr uint32_t kPreambleBytes = 16;          // magic, version, byte-order mark

constexpr uint32_t MakeTag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(d));
}
constexpr uint32_t kTagHead = MakeTag('H', 'E', 'A', 'D');    // the volume's settings, first
constexpr uint32_t kTagIndex = MakeTag('I', 'N', 'D', 'X');   // one user index's definition
constexpr uint32_t kTagObject = MakeTag('O', 'B', 'J', ' ');  // one object
constexpr uint32_t kTagData = MakeTag('D', 'A', 'T', 'A');    // one run of the last file's bytes
constexpr uint32_t kTagAttribute = MakeTag('A', 'T', 'T', 'R');  // one piece of the last object's attribute
constexpr uint32_t kTagEnd = MakeTag('E', 'N', 'D', ' ');     // counts and the whole-file checksum, last

constexpr uint32_t kRecordFrameBytes = 12;  // tag, length, crc32
// The longest payload a record may have: data runs and attribute pieces are
// cut to kMaxRunBytes, names are at most 255 bytes and link texts at most
// kMaxLinkTextBytes, so a reader never holds more than this of one record and
// a damaged length is told before anything is allocated for it.
constexpr uint32_t kMaxRunBytes = 65536;
constexpr uint32_t kMaxLinkTextBytes = 65536;
constexpr uint32_t kMaxPayloadBytes = kMaxRunBytes + 1024;
// Data runs leave out every aligned page of zeros of this size: a hole stays a hole.
constexpr uint32_t kHolePageBytes = 4096;

// Object kinds as the dump numbers them (the core's FSO kinds, fixed here).
enum ObjectKind : uint8_t { kKindFile = 0, kKindDirectory = 1, kKindSymbolicLink = 2, kKindQELTLink = 3 };

// Index definition flags: text values split into words; one of the standard
// indices every volume has (name, size, last_modified), whose record only
// carries its owner, mode and dates.
constexpr uint32_t kIndexMultipleKeywords = 0x1;
constexpr uint32_t kIndexStandard = 0x2;
// Volume flag of the HEAD record.
constexpr uint32_t kVolumeReadOnly = 0x1;

}  // namespace dumplayout
