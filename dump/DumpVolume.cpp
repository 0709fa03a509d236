// The volume's contents as dump records (see DumpVolume.h).
//
// Order, which the reader relies on (dump/FORMAT.md): HEAD; the user indices
// (so that every key is made as the objects come); every object but the QELT
// links, each directory before what it holds, each object's DATA and ATTR
// records right behind it; then the QELT links, target by target in the order
// of the target's extra parents, a link to a link after the link.
//
// The walk needs no stack of its own: it goes down through a directory's
// entries and comes back up through mainParent, finding the next entry after
// the one it came from, so a deep tree costs no recursion.
#include "dump/DumpVolume.h"

#include <cstring>

#include "attrindex/AttributeRecord.h"
#include "filedata/FileBlocks.h"
#include "kernel/DumpLayout.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"
#include "volume/VolumeOperations.h"

namespace {

// Links to links nest at most this deep; a deeper chain is reported.
constexpr int kMaxLinkChain = 64;

uint64_t IdOf(const FSO* fso) { return fso != nullptr ? VnodeIDOf(fso) : 0; }

bool IsStandardIndexName(const char* name) {
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++)
    if (strcmp(name, g_NamesOfStandardIndices[slot]) == 0) return true;
  return false;
}

struct EntryVisit {
  DumpRecordWriter* writer;
  DiskVolume* volume;
};

bool WriteIndexDefinition(ThingRecord* key, uintptr_t* value, void* data) {
  auto* visit = static_cast<EntryVisit*>(data);
  FSO* index = reinterpret_cast<FSO*>(*value);
  const char* name = AVLDupThingText(key);
  if (!IsValidFSO(index) || index->kind != FSO_KIND_INDEX) return true;
  DumpRecordWriter* writer = visit->writer;
  DumpBeginRecord(writer, dumplayout::kTagIndex);
  DumpPutU32(writer, index->index.indexType);
  DumpPutU32(writer, (index->index.multipleKeywords ? dumplayout::kIndexMultipleKeywords : 0) |
                         (IsStandardIndexName(name) ? dumplayout::kIndexStandard : 0));
  DumpPutU32(writer, index->mode);
  DumpPutU32(writer, index->uid);
  DumpPutU32(writer, index->gid);
  DumpPutU64(writer, static_cast<uint64_t>(index->accessDate));
  DumpPutU64(writer, static_cast<uint64_t>(ModificationDateOf(index)));
  DumpPutU64(writer, static_cast<uint64_t>(index->statusChangeDate));
  DumpPutU64(writer, static_cast<uint64_t>(index->creationDate));
  DumpPutName(writer, name);
  DumpEndRecord(writer);
  return writer->status == 0;
}

// One attribute, cut into pieces of at most kMaxRunBytes.
bool WriteAttribute(ThingRecord* key, uintptr_t* value, void* data) {
  auto* writer = static_cast<DumpRecordWriter*>(data);
  const auto* record = reinterpret_cast<const AttributeRecord*>(*value);
  const char* name = AVLDupThingText(key);
  uint32_t offset = 0;
  do {
    uint32_t piece = record->attrSize - offset;
    if (piece > dumplayout::kMaxRunBytes) piece = dumplayout::kMaxRunBytes;
    DumpBeginRecord(writer, dumplayout::kTagAttribute);
    DumpPutU32(writer, record->attrType);
    DumpPutU32(writer, record->attrSize);
    DumpPutU32(writer, offset);
    DumpPutName(writer, name);
    DumpPutBytes(writer, AttributeData(record) + offset, piece);
    DumpEndRecord(writer);
    offset += piece;
  } while (offset < record->attrSize && writer->status == 0);
  writer->attributeCount++;
  return writer->status == 0;
}

bool IsZeroPage(const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; i++)
    if (bytes[i] != 0) return false;
  return true;
}

void FlushRun(DumpRecordWriter* writer, const uint8_t* start, uint64_t offset, uint32_t length) {
  if (length == 0) return;
  DumpBeginRecord(writer, dumplayout::kTagData);
  DumpPutU64(writer, offset);
  DumpPutBytes(writer, start, length);
  DumpEndRecord(writer);
  writer->dataBytes += length;
}

// GetFileBufferAtOffset with 64-bit offsets, whatever width the file
// layer's offsets have: nullptr with *available > 0 is a hole of that many
// bytes, nullptr with *available 0 the end of the file's memory (what lies
// beyond, up to the size, reads as zeros).
template <typename Offset>
uint8_t* BufferAt(uint8_t* (*find)(FSO*, Offset, Offset*), FSO* file, uint64_t offset, uint64_t* available) {
  Offset found = 0;
  uint8_t* bytes = find(file, static_cast<Offset>(offset), &found);
  *available = found;
  return bytes;
}

// The file's bytes in runs of at most kMaxRunBytes, leaving out its holes and
// every aligned page of zeros: the reader leaves those as holes.
void WriteFileData(DumpRecordWriter* writer, FSO* file) {
  const uint64_t size = file->file.dataSize;
  uint64_t offset = 0;
  while (offset < size && writer->status == 0) {
    uint64_t available = 0;
    uint8_t* bytes = BufferAt(GetFileBufferAtOffset, file, offset, &available);
    if (bytes == nullptr) {
      if (available == 0) return;  // no memory from here on: the rest is a hole
      offset += available;
      continue;
    }
    if (available > size - offset) available = size - offset;
    const uint8_t* runStart = bytes;
    uint64_t runOffset = offset;
    uint32_t runLength = 0;
    uint64_t done = 0;
    while (done < available && writer->status == 0) {
      uint64_t page = dumplayout::kHolePageBytes - (offset + done) % dumplayout::kHolePageBytes;
      if (page > available - done) page = available - done;
      if (IsZeroPage(bytes + done, static_cast<uint32_t>(page))) {
        FlushRun(writer, runStart, runOffset, runLength);
        runLength = 0;
      } else {
        if (runLength == 0) {
          runStart = bytes + done;
          runOffset = offset + done;
        }
        runLength += static_cast<uint32_t>(page);
        if (runLength >= dumplayout::kMaxRunBytes) {
          FlushRun(writer, runStart, runOffset, runLength);
          runLength = 0;
        }
      }
      done += page;
    }
    FlushRun(writer, runStart, runOffset, runLength);
    offset += available;
  }
}

// The OBJ record of any object, then its data and attributes.
bool WriteObject(DumpRecordWriter* writer, FSO* fso, bool isRoot) {
  uint8_t kind;
  switch (fso->kind) {
    case FSO_KIND_FILE: kind = dumplayout::kKindFile; break;
    case FSO_KIND_DIRECTORY: kind = dumplayout::kKindDirectory; break;
    case FSO_KIND_SYMBOLIC_LINK: kind = dumplayout::kKindSymbolicLink; break;
    case FSO_KIND_QELT_LINK: kind = dumplayout::kKindQELTLink; break;
    default:
      kernel::dprintf("KOMU:DumpFileSystem: Bug!  %s of kind %d in a directory.\n", FSOAsString(fso),
                      static_cast<int>(fso->kind));
      writer->status = -1;
      return false;
  }
  DumpBeginRecord(writer, dumplayout::kTagObject);
  DumpPutU64(writer, IdOf(fso));
  DumpPutU64(writer, isRoot ? 0 : IdOf(fso->mainParent));
  DumpPutU8(writer, kind);
  DumpPutU32(writer, fso->mode);
  DumpPutU32(writer, fso->uid);
  DumpPutU32(writer, fso->gid);
  DumpPutU64(writer, static_cast<uint64_t>(fso->accessDate));
  DumpPutU64(writer, static_cast<uint64_t>(fso->modificationDate));
  DumpPutU64(writer, static_cast<uint64_t>(fso->statusChangeDate));
  DumpPutU64(writer, static_cast<uint64_t>(fso->creationDate));
  DumpPutName(writer, isRoot ? "" : fso->trueName);
  if (fso->kind == FSO_KIND_FILE) {
    DumpPutU64(writer, fso->file.dataSize);
  } else if (fso->kind == FSO_KIND_SYMBOLIC_LINK) {
    size_t length = fso->symlink.linkPath != nullptr ? strlen(fso->symlink.linkPath) : 0;
    if (length > dumplayout::kMaxLinkTextBytes) {
      kernel::dprintf("KOMU:DumpFileSystem: The link text of %s is longer than %u bytes.\n", FSOAsString(fso),
                      dumplayout::kMaxLinkTextBytes);
      writer->status = B_BAD_VALUE;
      return false;
    }
    DumpPutU32(writer, static_cast<uint32_t>(length));
    DumpPutBytes(writer, fso->symlink.linkPath, length);
  } else if (fso->kind == FSO_KIND_QELT_LINK) {
    DumpPutU64(writer, IdOf(fso->qelt.target));
  }
  DumpEndRecord(writer);
  writer->objectCount++;
  if (fso->kind == FSO_KIND_FILE) WriteFileData(writer, fso);
  if (fso->attributes != nullptr && writer->status == 0)
    AVLDupIterate(fso->attributes, true, nullptr, 0, 0, false, nullptr, 0, 0, false, WriteAttribute, writer);
  return writer->status == 0;
}

bool TakeFirst(ThingRecord* /*key*/, uintptr_t* value, void* data) {
  *static_cast<FSO**>(data) = reinterpret_cast<FSO*>(*value);
  return false;  // one is enough
}

// The entry of directory after the name `after` (the first one when nullptr).
FSO* NextEntry(FSO* directory, const char* after) {
  if (directory->directory.entries == nullptr) return nullptr;
  FSO* next = nullptr;
  ThingRecord key;
  if (after != nullptr) AVLDupSetOutOfLineText(&key, after);
  AVLDupIterate(directory->directory.entries, true, after != nullptr ? &key : nullptr, 1, 0, false, nullptr, 0, 0,
                false, TakeFirst, &next);
  return next;
}

// Calls visit for every entry below the root but ".Indices", a directory
// before its entries, in the order of the entries trees, without recursion
// (a directory's place is found again through its main parent and name).
// false as soon as visit answers false, or on an entry whose main parent is
// not the directory that holds it (writer->status is then set).
bool WalkEntries(DumpRecordWriter* writer, DiskVolume* volume, bool (*visit)(DumpRecordWriter*, FSO*, void*),
                 void* context) {
  FSO* root = volume->rootDirectory;
  FSO* directory = root;
  const char* after = nullptr;
  for (;;) {
    FSO* child = NextEntry(directory, after);
    if (child == nullptr) {
      if (directory == root) return true;
      after = directory->trueName;
      directory = directory->mainParent;
      continue;
    }
    after = child->trueName;
    if (child == volume->indicesDirectory) continue;
    if (!IsValidFSO(child) || child->mainParent != directory) {
      kernel::dprintf("KOMU:DumpFileSystem: Bug!  %s is an entry of %s, which is not its main parent.\n",
                      FSOAsString(child), FSOAsString(directory));
      writer->status = -1;
      return false;
    }
    if (!visit(writer, child, context)) return false;
    if (child->kind == FSO_KIND_DIRECTORY) {
      directory = child;
      after = nullptr;
    }
  }
}

// Pass one's visit: the object, unless it is a QELT link, which is counted.
bool WriteEntry(DumpRecordWriter* writer, FSO* object, void* links) {
  if (object->kind != FSO_KIND_QELT_LINK) return WriteObject(writer, object, false);
  (*static_cast<uint64_t*>(links))++;
  return true;
}

// Pass one: every object but the QELT links, a directory before its entries.
// *links counts the QELT links passed by.
bool WriteTree(DumpRecordWriter* writer, DiskVolume* volume, uint64_t* links) {
  if (!WriteObject(writer, volume->rootDirectory, true)) return false;
  return WalkEntries(writer, volume, WriteEntry, links);
}

// The QELT links to target, in the order of its extra parents, and the links
// to each of them after it.
bool WriteLinksTo(DumpRecordWriter* writer, FSO* target, int depth, uint64_t* links) {
  FSO** parents = target->extraParents;
  if (parents == nullptr) return true;
  if (depth > kMaxLinkChain) {
    kernel::dprintf("KOMU:DumpFileSystem: QELT links to %s nest deeper than %d.\n", FSOAsString(target),
                    kMaxLinkChain);
    writer->status = B_BAD_VALUE;
    return false;
  }
  for (FSO** link = parents; *link != nullptr; link++) {
    if (!WriteObject(writer, *link, false)) return false;
    (*links)++;
    if (!WriteLinksTo(writer, *link, depth + 1, links)) return false;
  }
  return true;
}

// Pass two's visit: the links to the object (a QELT link's own come with its target's).
bool WriteLinksOfEntry(DumpRecordWriter* writer, FSO* object, void* links) {
  if (object->kind == FSO_KIND_QELT_LINK) return true;
  return WriteLinksTo(writer, object, 0, static_cast<uint64_t*>(links));
}

// Pass two: the walk of pass one again, writing the links to each object.
bool WriteLinks(DumpRecordWriter* writer, DiskVolume* volume, uint64_t* links) {
  if (!WriteLinksTo(writer, volume->rootDirectory, 0, links)) return false;
  return WalkEntries(writer, volume, WriteLinksOfEntry, links);
}

void WriteHead(DumpRecordWriter* writer, DiskVolume* volume) {
  uint32_t version = dumplayout::kVersion, mark = dumplayout::kByteOrderMark;
  DumpPutRaw(writer, dumplayout::kMagic, sizeof dumplayout::kMagic);
  DumpPutRaw(writer, &version, sizeof version);
  DumpPutRaw(writer, &mark, sizeof mark);
  DumpBeginRecord(writer, dumplayout::kTagHead);
  DumpPutU64(writer, IdOf(volume->rootDirectory));
  DumpPutU64(writer, static_cast<uint64_t>(MaxTotalFileSizeOf(volume)));
  DumpPutU64(writer, static_cast<uint64_t>(__atomic_load_n(&volume->maxObjectCount, __ATOMIC_RELAXED)));
  DumpPutU32(writer, VolumeIsReadOnly(volume) ? dumplayout::kVolumeReadOnly : 0);
  DumpPutName(writer, volume->rootDirectory->trueName);
  DumpEndRecord(writer);
}

}  // namespace

int DumpVolumeContents(DumpRecordWriter* writer, DiskVolume* volume) {
  WriteHead(writer, volume);
  FSO* indices = volume->indicesDirectory;
  if (IsValidFSO(indices) && indices->directory.entries != nullptr && writer->status == 0) {
    EntryVisit visit{writer, volume};
    AVLDupIterate(indices->directory.entries, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
                  WriteIndexDefinition, &visit);
  }
  uint64_t linksSeen = 0, linksWritten = 0;
  if (writer->status == 0 && WriteTree(writer, volume, &linksSeen)) WriteLinks(writer, volume, &linksWritten);
  if (writer->status == 0 && linksSeen != linksWritten) {
    kernel::dprintf("KOMU:DumpFileSystem: Bug!  %llu QELT links in directories, %llu among extra parents.\n",
                    static_cast<unsigned long long>(linksSeen), static_cast<unsigned long long>(linksWritten));
    writer->status = -1;
  }
  if (writer->status != 0) return writer->status;
  return DumpFinish(writer);
}
