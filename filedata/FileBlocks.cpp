// File memory blocks: finding, growing, packing and releasing the memory that
// holds a file's data (the reservations against the volume's limit are
// volume/VolumeLimits.h's).
//
// Collection keys are 'LLNG' things, so no block may reach past INT64_MAX
// (MAX_ADDRESSABLE_FILE_BYTES); every sum of an offset and a length is
// computed in 64 bits before it is compared with that bound.
#include "filedata/FileBlocks.h"

#include <cstring>

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// Largest allocatedSize a collection can describe: block start offsets are
// signed 64-bit keys, and a lookup uses the key offset + 1.
constexpr int64_t MAX_ADDRESSABLE_FILE_BYTES = INT64_MAX;

// Smallest chunk EnlargeFileTotalAllocation halves down to.
constexpr uint64_t MINIMUM_GROWTH_CHUNK = 64;

// The pool serves blocks of up to 64 KiB from its arenas, and blocks from
// 2 MiB up from mappings of their own, both in transparent huge pages; the
// blocks between come from the C heap in pages of 4 KiB, each of which a
// fork (a checkpoint) copies an entry for. So memory that grows a file by
// less than LARGEST_ARENA_BLOCK .. SMALLEST_MAPPED_BLOCK comes in blocks of
// LARGEST_ARENA_BLOCK: a file written in pieces of 1 MiB is held in blocks of
// 64 KiB, charged exactly what it holds.
constexpr uint64_t LARGEST_ARENA_BLOCK = 64 * 1024;
constexpr uint64_t SMALLEST_MAPPED_BLOCK = 2 * 1024 * 1024;

// The largest block that growth by `shortfall` takes at once.
uint64_t GrowthChunkFor(uint64_t shortfall) {
  return shortfall > LARGEST_ARENA_BLOCK && shortfall < SMALLEST_MAPPED_BLOCK ? LARGEST_ARENA_BLOCK : shortfall;
}

unsigned long long ULL(uint64_t value) { return static_cast<unsigned long long>(value); }
unsigned long long ULL(int64_t value) { return static_cast<unsigned long long>(value); }

ThingRecord OffsetKey(int64_t offset) {
  ThingRecord key;
  memset(&key, 0, sizeof key);
  key.int64Value = offset;
  return key;
}

}  // namespace

uint8_t* GetFileBufferAtOffset(FSO* file, uint64_t offset, uint64_t* available) {
  *available = 0;
  if (offset >= file->file.allocatedSize) return nullptr;

  if (file->file.blockCollection == nullptr) {
    if (file->file.singleBlock == nullptr) {
      // allocatedSize says there is memory but nothing holds it.
      kernel::dprintf("KOMU:GetFileBufferAtOffset Bug!  Unable to find block containing file offset %llu in %s!\n",
                      ULL(offset), FSOAsString(file));
      return nullptr;
    }
    *available = file->file.allocatedSize - offset;
    return static_cast<uint8_t*>(file->file.singleBlock) + offset;
  }

  // offset < allocatedSize <= MAX_ADDRESSABLE_FILE_BYTES, so offset + 1 fits a key.
  const ThingRecord searchKey = OffsetKey(int64_t(offset) + 1);
  const ThingRecord* foundKey = &searchKey;
  uintptr_t block = AVLDupFindPrevious(file->file.blockCollection, &foundKey);
  if (foundKey == &searchKey) {
    kernel::dprintf("KOMU:GetFileBufferAtOffset Bug!  Unable to find block containing file offset %llu in %s!\n",
                    ULL(offset), FSOAsString(file));
    return nullptr;
  }
  const int64_t blockStart = foundKey->int64Value;

  const ThingRecord* nextKey = foundKey;
  AVLDupFindNext(file->file.blockCollection, &nextKey);
  const int64_t blockEnd = (nextKey == foundKey) ? int64_t(file->file.allocatedSize) : int64_t(nextKey->int64Value);

  if (blockStart >= blockEnd) {
    kernel::dprintf(
        "KOMU:GetFileBufferAtOffset Bug!  Block at offset %llu doesn't come before block at offset %llu!  "
        "While looking for file offset %llu in %s.\n",
        ULL(blockStart), ULL(blockEnd), ULL(offset), FSOAsString(file));
    return nullptr;
  }
  if (int64_t(offset) < blockStart || int64_t(offset) >= blockEnd) {
    kernel::dprintf("KOMU:GetFileBufferAtOffset Bug!  Block at offset %llu doesn't contain file offset %llu in %s!\n",
                    ULL(blockStart), ULL(offset), FSOAsString(file));
    return nullptr;
  }
  *available = static_cast<uint64_t>(blockEnd - int64_t(offset));
  if (block == 0) return nullptr;  // a hole entry
  return reinterpret_cast<uint8_t*>(block) + (int64_t(offset) - blockStart);
}

// Clears the new block that will hold file offsets [blockStart, blockStart +
// bytes), except the part the caller overwrites at once.
void ClearAllButOverwritten(uint8_t* block, uint64_t blockStart, uint64_t bytes, OverwrittenRange overwritten) {
  uint64_t blockEnd = uint64_t(blockStart) + bytes;
  uint64_t keepFrom = overwritten.start > blockStart ? overwritten.start : blockStart;
  uint64_t keepTo = overwritten.end < blockEnd ? overwritten.end : blockEnd;
  if (keepFrom >= keepTo) {
    memset(block, 0, bytes);
    return;
  }
  memset(block, 0, size_t(keepFrom - blockStart));
  memset(block + (keepTo - blockStart), 0, size_t(blockEnd - keepTo));
}


bool AddMemoryToFile(DiskVolume* volume, FSO* file, uint64_t bytes, OverwrittenRange overwritten) {
  // A block that would reach past the largest key cannot be found again.
  if (bytes == 0 || bytes > uint64_t(MAX_ADDRESSABLE_FILE_BYTES) - file->file.allocatedSize) {
    kernel::dprintf("KOMU:AddMemoryToFile Bad input parameters!\n");
    return false;
  }

  void* newBlock = volume->poolAllocate(volume->poolHandle, bytes);
  if (newBlock == nullptr) {
    kernel::dprintf("KOMU:AddMemoryToFile Out of memory while allocating %llu bytes to be added to %s.\n", ULL(bytes),
                    FSOAsString(file));
    return false;
  }
  ClearAllButOverwritten(static_cast<uint8_t*>(newBlock), file->file.allocatedSize, bytes, overwritten);

  if (file->file.blockCollection == nullptr) {
    AVLDupTree* collection =
        AllocateVolumeTree(volume, B_INT64_TYPE);
    if (collection == nullptr) {
      kernel::dprintf("KOMU:AddMemoryToFile Unable to create blocks collection AVL tree for %s, out of memory?\n",
                      FSOAsString(file));
      volume->poolFree(volume->poolHandle, newBlock);
      return false;
    }
    file->file.blockCollection = collection;
    if (file->file.singleBlock != nullptr) {
      const ThingRecord startKey = OffsetKey(0);
      if (AVLDupAdd(collection, &startKey, reinterpret_cast<uintptr_t>(file->file.singleBlock)) != 0) {
        kernel::dprintf("KOMU:AddMemoryToFile Unable to add original block to AVL tree for %s, out of memory?\n",
                        FSOAsString(file));
        AVLDupFreeTree(collection);
        file->file.blockCollection = nullptr;
        volume->poolFree(volume->poolHandle, newBlock);
        return false;
      }
      file->file.singleBlock = nullptr;
    }
  }

  const ThingRecord key = OffsetKey(file->file.allocatedSize);
  if (AVLDupAdd(file->file.blockCollection, &key, reinterpret_cast<uintptr_t>(newBlock)) != 0) {
    kernel::dprintf("KOMU:AddMemoryToFile Unable to add new block to AVL tree for %s, out of memory?\n",
                    FSOAsString(file));
    volume->poolFree(volume->poolHandle, newBlock);
    return false;
  }
  file->file.allocatedSize += bytes;
  file->file.heldSize += bytes;
  return true;
}

bool EnlargeFileTotalAllocation(DiskVolume* volume, FSO* file, uint64_t wantedAllocatedSize,
                                OverwrittenRange overwritten) {
  const uint64_t target = wantedAllocatedSize;
  if (target <= file->file.allocatedSize) return true;

  if (target <= uint64_t(MAX_ADDRESSABLE_FILE_BYTES)) {
    const uint64_t shortfall = target - file->file.allocatedSize;
    uint64_t chunk = GrowthChunkFor(shortfall);
    uint64_t floor = chunk / 16;
    if (floor < MINIMUM_GROWTH_CHUNK) floor = MINIMUM_GROWTH_CHUNK;

    while (file->file.allocatedSize < target) {
        // The last block is cut to the target: the caller reserved exactly that.
      uint64_t thisChunk = chunk;
      if (thisChunk > target - file->file.allocatedSize) thisChunk = target - file->file.allocatedSize;
      if (AddMemoryToFile(volume, file, thisChunk, overwritten)) continue;
      kernel::dprintf("KOMU:EnlargeFileTotalAllocation while expanding %s to %llu bytes, allocation of %llu bytes failed.\n",
                      FSOAsString(file), ULL(target), ULL(thisChunk));
      chunk >>= 1;
      if (chunk < floor) break;
    }
    if (file->file.allocatedSize >= target) return true;
  }

  kernel::dprintf(
      "KOMU:EnlargeFileTotalAllocation wasn't able to allocate memory for requested file total of %llu (got %llu now) "
      "for %s.\n",
      ULL(target), ULL(file->file.allocatedSize), FSOAsString(file));
  return false;
}

namespace {

bool IsHoleEntry(ThingRecord* /*key*/, uintptr_t* value, void* found) {
  if (*value != 0) return true;
  *static_cast<bool*>(found) = true;
  return false;
}

bool CollectionHasHoleEntries(FSO* file) {
  bool found = false;
  AVLDupIterate(file->file.blockCollection, true, nullptr, 0, 0, false, nullptr, 0, 0, false, IsHoleEntry, &found);
  return found;
}

}  // namespace

// No collection is left once it is empty.
void TrimFileCollection(DiskVolume* volume, FSO* file, uint64_t keepEnd) {
  FileExtension& data = file->file;
  if (data.blockCollection == nullptr) return;
  while (data.allocatedSize > 0) {
    const ThingRecord searchKey = OffsetKey(static_cast<int64_t>(data.allocatedSize));
    const ThingRecord* lastKey = &searchKey;
    uintptr_t block = AVLDupFindPrevious(data.blockCollection, &lastKey);
    if (lastKey == &searchKey) break;  // reported by the lookups that need it
    const int64_t start = lastKey->int64Value;
    if (block != 0 && uint64_t(start) < keepEnd) break;
    const ThingRecord key = *lastKey;
    if (!AVLDupDelete(data.blockCollection, &key, block)) break;
    if (block != 0) {
      volume->poolFree(volume->poolHandle, reinterpret_cast<void*>(block));
      data.heldSize -= data.allocatedSize - uint64_t(start);
    }
    data.allocatedSize = uint64_t(start);
  }
  if (data.allocatedSize == 0) DeallocateBlockCollection(volume, file);
}

namespace {

// Copies the data of a collection without holes into one block of exactly
// `bytes` (nullptr for 0); false without the memory, nothing changed.
bool GatherIntoOneBlock(DiskVolume* volume, FSO* file, uint64_t bytes, uint8_t** gathered) {
  *gathered = nullptr;
  if (bytes == 0) return true;
  uint8_t* packed = static_cast<uint8_t*>(volume->poolAllocate(volume->poolHandle, bytes));
  if (packed == nullptr) {
    kernel::dprintf("KOMU:PackFileMemory Out of memory while allocating %llu bytes, leaving %s unpacked.\n", ULL(bytes),
                    FSOAsString(file));
    return false;
  }
  uint64_t copied = 0;
  while (copied < bytes) {
    uint64_t available = 0;
    const uint8_t* source = GetFileBufferAtOffset(file, copied, &available);
    if (source == nullptr || available == 0) break;
    const uint64_t missing = bytes - copied;
    const uint64_t piece = available < missing ? available : missing;
    memcpy(packed + copied, source, piece);
    copied += piece;
  }
  if (copied < bytes) memset(packed + copied, 0, bytes - copied);
  *gathered = packed;
  return true;
}

}  // namespace

void PackFileMemory(DiskVolume* volume, FSO* file) {
  FileExtension& data = file->file;
  const uint64_t heldBefore = data.heldSize;
  // Memory up to keepEnd stays; a tail hole (dataSize beyond the memory) is
  // never filled.
  uint64_t keepEnd = data.dataSize < data.allocatedSize ? data.dataSize : data.allocatedSize;
  if (data.keepsMemoryPastEnd) keepEnd = data.allocatedSize;

  if (data.blockCollection == nullptr) {
    // A single block is cut to its data when it holds slack past it.
    if (data.singleBlock == nullptr || data.allocatedSize == keepEnd) return;
    uint8_t* exact = nullptr;
    if (keepEnd > 0) {
      exact = static_cast<uint8_t*>(volume->poolAllocate(volume->poolHandle, keepEnd));
      if (exact == nullptr) {  // the slack stays; it reads as zero
        kernel::dprintf("KOMU:PackFileMemory Out of memory while allocating %llu bytes, leaving %s unpacked.\n",
                        ULL(keepEnd), FSOAsString(file));
        return;
      }
      memcpy(exact, data.singleBlock, keepEnd);
    }
    volume->poolFree(volume->poolHandle, data.singleBlock);
    data.singleBlock = exact;
    data.allocatedSize = keepEnd;
    data.heldSize = keepEnd;
    GiveBackTotalFileSize(volume, static_cast<int64_t>(heldBefore - data.heldSize));
    return;
  }

  if (data.singleBlock != nullptr) {
    // Not in the collection's accounting; freeing it could free a block the
    // collection still holds, so it is only forgotten.
    kernel::dprintf("KOMU:PackFileMemory Bug!  The %s already has a single block $%X.  Throwing it away...\n",
                    FSOAsString(file), Low32(data.singleBlock));
    data.singleBlock = nullptr;
  }

  if (CollectionHasHoleEntries(file)) {
    // Gathering would fill the holes: only what lies past the end goes.
    TrimFileCollection(volume, file, keepEnd);
  } else {
    uint8_t* packed = nullptr;
    if (!GatherIntoOneBlock(volume, file, keepEnd, &packed)) return;
    DeallocateBlockCollection(volume, file);
    data.singleBlock = packed;
    data.allocatedSize = keepEnd;
    data.heldSize = keepEnd;
  }
  if (data.heldSize < heldBefore) GiveBackTotalFileSize(volume, static_cast<int64_t>(heldBefore - data.heldSize));
}

namespace {

// Largest file packed when a writing handle is freed: the copy that packing
// makes stays small, also for a file that is opened, appended to and closed
// again and again.
constexpr uint64_t PACK_AT_CLOSE_MAX_BYTES = 64 * 1024;

}  // namespace

void PackSmallFileMemory(DiskVolume* volume, FSO* file) {
  if (file->file.dataSize > PACK_AT_CLOSE_MAX_BYTES || file->file.allocatedSize > PACK_AT_CLOSE_MAX_BYTES) return;
  PackFileMemory(volume, file);
}

bool GiveFileItsFirstBlock(DiskVolume* volume, FSO* file, uint64_t bytes, OverwrittenRange overwritten) {
  FileExtension& data = file->file;
  if (bytes == 0 || data.allocatedSize != 0 || data.singleBlock != nullptr || data.blockCollection != nullptr ||
      int64_t(bytes) > MAX_ADDRESSABLE_FILE_BYTES || GrowthChunkFor(bytes) != bytes)
    return false;
  uint8_t* block = static_cast<uint8_t*>(volume->poolAllocate(volume->poolHandle, bytes));
  if (block == nullptr) return false;  // the caller falls back to growing in chunks
  ClearAllButOverwritten(block, 0, bytes, overwritten);
  data.singleBlock = block;
  data.allocatedSize = bytes;
  data.heldSize = bytes;
  return true;
}

void DeallocateFileContents(DiskVolume* volume, FSO* file) {
  FileExtension& data = file->file;
  DeallocateBlockCollection(volume, file);
  if (data.singleBlock != nullptr) {
    volume->poolFree(volume->poolHandle, data.singleBlock);
    data.singleBlock = nullptr;
  }
  GiveBackTotalFileSize(volume, static_cast<int64_t>(data.heldSize));
  data.heldSize = 0;
  data.dataSize = 0;
  data.allocatedSize = 0;
  data.keepsMemoryPastEnd = 0;
}

void DeallocateBlockCollection(DiskVolume* volume, FSO* file) {
  if (file->file.blockCollection == nullptr) return;
  AVLDupIterate(file->file.blockCollection, true, nullptr, 0, 0, false, nullptr, 0, 0, false, DeallocateOneBlock,
                volume);
  AVLDupFreeTree(file->file.blockCollection);
  file->file.blockCollection = nullptr;
}

bool DeallocateOneBlock(ThingRecord* /*key*/, uintptr_t* value, void* volumeData) {
  DiskVolume* volume = static_cast<DiskVolume*>(volumeData);
  void* block = reinterpret_cast<void*>(*value);
  if (block != nullptr) volume->poolFree(volume->poolHandle, block);
  *value = 0;
  return true;
}
