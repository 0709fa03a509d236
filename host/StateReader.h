// Reading a volume's dump (the state file; layout in dump/FORMAT.md and
// kernel/DumpLayout.h) record by record, plain or zlib-compressed, checking
// everything a dump promises before a record is handed on: the preamble
// (magic, byte order, version), each record's frame and crc32, the order of
// the records, that every id a record names was defined before and is of the
// right kind, the data runs and attribute pieces, the counts and whole-file
// checksum of END, and that nothing follows END.
//
// A DumpSink receives the decoded records in file order; the loader
// (StateLoader.h) builds a volume from them, the offline check only counts.
// The first problem ends the read: ReadDump answers false with one line
// naming the file, the byte offset (of the file when plain, of the
// uncompressed data when compressed) and what was wrong. A sink that refuses
// a record ends it the same way, with its own reason at that record's offset.
//
// Thread safety: one read belongs to one thread; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace komuhost {

struct DumpHead {
  uint32_t version = 0;
  uint64_t rootId = 0;
  int64_t maxTotalFileSize = 0;
  int64_t maxObjectCount = 0;  // 0: no limit
  uint32_t flags = 0;          // dumplayout::kVolumeReadOnly
  std::string name;            // the volume's name
  bool compressed = false;     // the file is one zlib stream
};

struct DumpIndex {
  uint32_t type = 0;
  uint32_t flags = 0;  // dumplayout::kIndexMultipleKeywords
  uint32_t mode = 0, uid = 0, gid = 0;
  int64_t accessDate = 0, modificationDate = 0, statusChangeDate = 0, creationDate = 0;  // microseconds
  std::string name;
};

struct DumpObject {
  uint64_t id = 0;
  uint64_t parent = 0;  // 0 for the root
  uint8_t kind = 0;     // dumplayout::ObjectKind
  uint32_t mode = 0, uid = 0, gid = 0;
  int64_t accessDate = 0, modificationDate = 0, statusChangeDate = 0, creationDate = 0;  // microseconds
  std::string name;      // "" for the root
  uint64_t size = 0;     // files
  std::string linkText;  // symbolic links
  uint64_t target = 0;   // QELT links
};

struct DumpData {  // one run of the last object's bytes (a file)
  uint64_t offset = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

struct DumpAttribute {  // one piece of an attribute of the last object
  uint32_t type = 0;
  uint32_t size = 0;    // the whole value's
  uint32_t offset = 0;  // of this piece
  std::string name;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

struct DumpTotals {
  uint64_t objects = 0, records = 0, dataBytes = 0, attributes = 0;
  uint64_t indices = 0;  // user indices (the standard ones not counted)
};

class DumpSink {
 public:
  virtual ~DumpSink() = default;
  // Each answers "" to go on, or why the record cannot be taken.
  virtual std::string Head(const DumpHead&) { return ""; }
  virtual std::string Index(const DumpIndex&) { return ""; }
  virtual std::string Object(const DumpObject&) { return ""; }
  virtual std::string Data(const DumpData&) { return ""; }
  virtual std::string Attribute(const DumpAttribute&) { return ""; }
  // After END checked out.
  virtual std::string End(const DumpTotals&) { return ""; }
};

// true when the whole file was read and every record taken; otherwise false
// with *error one line: "PATH: byte N: what".
bool ReadDump(const std::string& path, DumpSink* sink, std::string* error, DumpTotals* totals = nullptr,
              DumpHead* head = nullptr);

}  // namespace komuhost
