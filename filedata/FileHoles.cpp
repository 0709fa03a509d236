// Holes in a file's memory (see FileHoles.h). Every change keeps the
// collection's tiling whole at each step: a failure part way leaves adjacent
// holes or an unchanged block, never an entry whose memory is shorter or
// longer than the range it covers.
#include "filedata/FileHoles.h"

#include <cstring>

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// Largest block that filling a hole takes at once, so that reserving a large
// range does not ask the pool for one huge block.
constexpr uint64_t MAX_FILL_PIECE_BYTES = uint64_t(64) << 20;

ThingRecord OffsetKey(uint64_t offset) {
  ThingRecord key;
  memset(&key, 0, sizeof key);
  key.int64Value = static_cast<int64_t>(offset);
  return key;
}

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }
unsigned long long ULL(uint64_t value) { return static_cast<unsigned long long>(value); }

// The collection entry holding offset (below allocatedSize): its start, its
// end and its block (0 for a hole). False when the collection is broken.
bool FindEntry(FSO* file, uint64_t offset, uint64_t* start, uint64_t* end, uintptr_t* block) {
  const ThingRecord searchKey = OffsetKey(offset + 1);
  const ThingRecord* foundKey = &searchKey;
  *block = AVLDupFindPrevious(file->file.blockCollection, &foundKey);
  if (foundKey == &searchKey) return false;
  *start = static_cast<uint64_t>(foundKey->int64Value);
  const ThingRecord* nextKey = foundKey;
  AVLDupFindNext(file->file.blockCollection, &nextKey);
  *end = nextKey == foundKey ? file->file.allocatedSize : static_cast<uint64_t>(nextKey->int64Value);
  return *start <= offset && offset < *end;
}

// A file held in one block (or none) gets a collection holding that block.
bool EnsureCollection(DiskVolume* volume, FSO* file) {
  FileExtension& data = file->file;
  if (data.blockCollection != nullptr) return true;
  AVLDupTree* collection = AllocateVolumeTree(volume, B_INT64_TYPE);
  if (collection == nullptr) return false;
  if (data.singleBlock != nullptr) {
    const ThingRecord startKey = OffsetKey(0);
    if (AVLDupAdd(collection, &startKey, reinterpret_cast<uintptr_t>(data.singleBlock)) != 0) {
      AVLDupFreeTree(collection);
      return false;
    }
    data.singleBlock = nullptr;
  }
  data.blockCollection = collection;
  return true;
}

// Gives [from, to), which lies in hole entries, memory, piece by piece.
bool FillHolePart(DiskVolume* volume, FSO* file, uint64_t from, uint64_t to, OverwrittenRange overwritten) {
  FileExtension& data = file->file;
  while (from < to) {
    const uint64_t piece = Min(to - from, MAX_FILL_PIECE_BYTES);
    uint64_t holeStart = 0;
    uint64_t holeEnd = 0;
    uintptr_t existing = 0;
    if (!FindEntry(file, from, &holeStart, &holeEnd, &existing) || existing != 0) return false;
    uint8_t* block = static_cast<uint8_t*>(volume->poolAllocate(volume->poolHandle, piece));
    if (block == nullptr) return false;
    ClearAllButOverwritten(block, from, piece, overwritten);
    // The rest of the hole first: should the block not go in, two adjacent
    // holes remain, which is as good as one.
    if (from + piece < holeEnd) {
      const ThingRecord restKey = OffsetKey(from + piece);
      if (AVLDupAdd(data.blockCollection, &restKey, 0) != 0) {
        volume->poolFree(volume->poolHandle, block);
        return false;
      }
    }
    const ThingRecord key = OffsetKey(from);
    bool placed = holeStart == from
                      ? AVLDupChangeValueInPlace(data.blockCollection, &key, 0, reinterpret_cast<uintptr_t>(block))
                      : AVLDupAdd(data.blockCollection, &key, reinterpret_cast<uintptr_t>(block)) == 0;
    if (!placed) {
      volume->poolFree(volume->poolHandle, block);
      return false;
    }
    data.heldSize += piece;
    from += piece;
  }
  return true;
}

// Makes the gap from the end of the memory up to `start` a hole entry.
bool AddTailHole(DiskVolume* volume, FSO* file, uint64_t start) {
  FileExtension& data = file->file;
  const bool hadCollection = data.blockCollection != nullptr;
  if (!EnsureCollection(volume, file)) return false;
  const ThingRecord key = OffsetKey(data.allocatedSize);
  if (AVLDupAdd(data.blockCollection, &key, 0) != 0) {
    if (!hadCollection && data.allocatedSize == 0) DeallocateBlockCollection(volume, file);
    return false;
  }
  data.allocatedSize = start;
  return true;
}

// Replaces the block [blockStart, blockEnd) by copies of its parts outside
// [from, to) and a hole for [from, to). False, nothing changed, without
// the memory for the copies or the entries.
bool PunchBlockPart(DiskVolume* volume, FSO* file, uint64_t blockStart, uint64_t blockEnd, uintptr_t block,
                    uint64_t from, uint64_t to) {
  FileExtension& data = file->file;
  const uint8_t* memory = reinterpret_cast<const uint8_t*>(block);
  uint8_t* left = nullptr;
  uint8_t* right = nullptr;
  if (from > blockStart) {
    left = static_cast<uint8_t*>(volume->poolAllocate(volume->poolHandle, from - blockStart));
    if (left == nullptr) return false;
    memcpy(left, memory, from - blockStart);
  }
  if (to < blockEnd) {
    right = static_cast<uint8_t*>(volume->poolAllocate(volume->poolHandle, blockEnd - to));
    if (right == nullptr) {
      if (left != nullptr) volume->poolFree(volume->poolHandle, left);
      return false;
    }
    memcpy(right, memory + (to - blockStart), blockEnd - to);
  }
  const ThingRecord rightKey = OffsetKey(to);
  if (right != nullptr && AVLDupAdd(data.blockCollection, &rightKey, reinterpret_cast<uintptr_t>(right)) != 0) {
    volume->poolFree(volume->poolHandle, right);
    if (left != nullptr) volume->poolFree(volume->poolHandle, left);
    return false;
  }
  if (left != nullptr) {
    const ThingRecord holeKey = OffsetKey(from);
    if (AVLDupAdd(data.blockCollection, &holeKey, 0) != 0) {
      if (right != nullptr) {
        AVLDupDelete(data.blockCollection, &rightKey, reinterpret_cast<uintptr_t>(right));
        volume->poolFree(volume->poolHandle, right);
      }
      volume->poolFree(volume->poolHandle, left);
      return false;
    }
  }
  const ThingRecord blockKey = OffsetKey(blockStart);
  AVLDupChangeValueInPlace(data.blockCollection, &blockKey, block, reinterpret_cast<uintptr_t>(left));
  volume->poolFree(volume->poolHandle, reinterpret_cast<void*>(block));
  data.heldSize -= to - from;
  return true;
}

}  // namespace

uint64_t MemoryNeededForRange(FSO* file, uint64_t start, uint64_t end) {
  const FileExtension& data = file->file;
  if (end <= start) return 0;
  uint64_t need = 0;
  const uint64_t innerEnd = Min(end, data.allocatedSize);
  for (uint64_t offset = start; offset < innerEnd;) {
    uint64_t available = 0;
    const uint8_t* memory = GetFileBufferAtOffset(file, offset, &available);
    if (available == 0) break;  // reported by the lookup
    const uint64_t piece = Min(available, innerEnd - offset);
    if (memory == nullptr) need += piece;
    offset += piece;
  }
  if (end > data.allocatedSize) {
    const bool gapBecomesHole = start >= data.allocatedSize + SPARSE_GAP_BYTES;
    need += end - (gapBecomesHole ? start : data.allocatedSize);
  }
  return need;
}

bool FillFileRange(DiskVolume* volume, FSO* file, uint64_t start, uint64_t end, uint64_t memoryEnd,
                   OverwrittenRange overwritten) {
  FileExtension& data = file->file;
  if (end <= start) return true;
  const uint64_t innerEnd = Min(end, data.allocatedSize);
  for (uint64_t offset = start; offset < innerEnd;) {
    uint64_t available = 0;
    const uint8_t* memory = GetFileBufferAtOffset(file, offset, &available);
    if (available == 0) return false;
    const uint64_t piece = Min(available, innerEnd - offset);
    if (memory == nullptr && !FillHolePart(volume, file, offset, offset + piece, overwritten)) return false;
    offset += piece;
  }
  if (memoryEnd < end) memoryEnd = end;
  if (memoryEnd <= data.allocatedSize) return true;
  if (start >= data.allocatedSize + SPARSE_GAP_BYTES && !AddTailHole(volume, file, start)) return false;
  if (GiveFileItsFirstBlock(volume, file, memoryEnd, overwritten)) return true;
  return EnlargeFileTotalAllocation(volume, file, memoryEnd, overwritten);
}

void PunchFileRange(DiskVolume* volume, FSO* file, uint64_t start, uint64_t end) {
  FileExtension& data = file->file;
  if (end > data.allocatedSize) end = data.allocatedSize;
  if (start >= end) return;
  const uint64_t heldBefore = data.heldSize;
  if (data.blockCollection == nullptr && start == 0 && end == data.allocatedSize) {
    if (data.singleBlock != nullptr) volume->poolFree(volume->poolHandle, data.singleBlock);
    data.singleBlock = nullptr;
    data.allocatedSize = 0;
    data.heldSize = 0;
  } else if (!EnsureCollection(volume, file)) {
    kernel::dprintf("KOMU:PunchFileRange Out of memory for the collection of %s, clearing [%llu, %llu) in place.\n",
                    FSOAsString(file), ULL(start), ULL(end));
    ClearFileRange(file, start, end);
  } else {
    for (uint64_t offset = start; offset < end;) {
      uint64_t blockStart = 0;
      uint64_t blockEnd = 0;
      uintptr_t block = 0;
      if (!FindEntry(file, offset, &blockStart, &blockEnd, &block)) break;
      const uint64_t to = Min(blockEnd, end);
      if (block != 0 && !PunchBlockPart(volume, file, blockStart, blockEnd, block, offset, to)) {
        kernel::dprintf("KOMU:PunchFileRange Out of memory while punching %s, clearing [%llu, %llu) in place.\n",
                        FSOAsString(file), ULL(offset), ULL(to));
        ClearFileRange(file, offset, to);
      }
      offset = to;
    }
    // Holes at the end need no entries.
    TrimFileCollection(volume, file, data.allocatedSize);
  }
  if (data.heldSize < heldBefore) GiveBackTotalFileSize(volume, static_cast<int64_t>(heldBefore - data.heldSize));
}

void ReleaseZeroBlocks(DiskVolume* volume, FSO* file, uint64_t start, uint64_t end) {
  FileExtension& data = file->file;
  if (data.blockCollection == nullptr) return;
  end = Min(end, data.allocatedSize);
  for (uint64_t offset = start; offset < end;) {
    uint64_t blockStart = 0;
    uint64_t blockEnd = 0;
    uintptr_t block = 0;
    if (!FindEntry(file, offset, &blockStart, &blockEnd, &block)) return;
    const uint8_t* memory = reinterpret_cast<const uint8_t*>(block);
    const uint64_t length = blockEnd - blockStart;
    bool zero = block != 0 && blockStart >= start && blockEnd <= end;
    for (uint64_t i = 0; zero && i < length; i++) zero = memory[i] == 0;
    const ThingRecord key = OffsetKey(blockStart);
    if (zero && AVLDupChangeValueInPlace(data.blockCollection, &key, block, 0)) {
      volume->poolFree(volume->poolHandle, reinterpret_cast<void*>(block));
      data.heldSize -= length;
    }
    offset = blockEnd;
  }
  TrimFileCollection(volume, file, data.allocatedSize);
}

void ClearFileRange(FSO* file, uint64_t start, uint64_t end) {
  end = Min(end, file->file.allocatedSize);
  for (uint64_t offset = start; offset < end;) {
    uint64_t available = 0;
    uint8_t* memory = GetFileBufferAtOffset(file, offset, &available);
    if (available == 0) return;
    const uint64_t piece = Min(available, end - offset);
    if (memory != nullptr) memset(memory, 0, piece);
    offset += piece;
  }
}

bool FindFileDataOrHole(FSO* file, uint64_t offset, bool wantHole, uint64_t* found) {
  const FileExtension& data = file->file;
  const uint64_t size = data.dataSize;
  if (offset >= size) return false;
  while (offset < size && offset < data.allocatedSize) {
    uint64_t available = 0;
    const uint8_t* memory = GetFileBufferAtOffset(file, offset, &available);
    if (available == 0) break;  // reported by the lookup; counts as a hole
    if ((memory == nullptr) == wantHole) {
      *found = offset;
      return true;
    }
    offset += available;
  }
  // What is left is the hole up to and at the end of the file.
  if (!wantHole) return false;
  *found = offset < size ? offset : size;
  return true;
}
