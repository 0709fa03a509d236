// The memory that holds a file's data: one block, or a collection of blocks
// found by file offset through an AVLDup tree ('LLNG' key = start offset,
// value = block), grown within the volume's total-size limit and packed back
// into one block when the kernel lets the file go.
//
// Thread safety: callers hold the file's read lock (finding memory) or write
// lock (everything else); the volume's totalFileSize is changed only with
// kernel::atomic_add.
//
// Invariants (file extension, volume/FSO.h):
//   1. At most one of singleBlock and blockCollection is set; an empty file
//      with no memory has neither and allocatedSize 0.
//   2. The blocks of a collection tile 0..allocatedSize-1 without gaps.
//   3. dataSize <= allocatedSize; bytes past dataSize read as zero.
//   4. dataSize is this file's share of the volume's totalFileSize.
//   5. allocatedSize <= INT64_MAX: block starts are signed 64-bit keys, so
//      AddMemoryToFile refuses a block that would reach past it.
//   6. The committed sum of reservations never passes maxTotalFileSize.
#pragma once

#include "avldup/AVLDupTree.h"
#include "kernel/KernelTypes.h"
#include "volume/VolumeLimits.h"  // ReserveTotalFileSize

struct DiskVolume;
struct FSO;

// Address of the byte at `offset` and, in *available, the bytes that follow
// it in the same block (itself included); nullptr at or beyond allocatedSize.
uint8_t* GetFileBufferAtOffset(FSO* file, uint64_t offset, uint64_t* available);
// File offsets [start, end) that the caller writes at once into whatever
// memory the file has after growing, so that new memory there need not be
// cleared first; every other new byte is cleared (invariant 3).
struct OverwrittenRange {
  uint64_t start = 0;
  uint64_t end = 0;
};
bool AddMemoryToFile(DiskVolume* volume, FSO* file, uint64_t bytes, OverwrittenRange overwritten = {});
bool EnlargeFileTotalAllocation(DiskVolume* volume, FSO* file, uint64_t wantedAllocatedSize,
                                OverwrittenRange overwritten = {});
void PackFileMemory(DiskVolume* volume, FSO* file);
// Leaves a file of at most PACK_AT_CLOSE_MAX_BYTES in one block of exactly
// its size, also one held in a single block with slack behind its data; for
// a handle that could write, as it is freed (the write lock held). Larger
// files wait for their vnode's release, so that a close never copies much.
void PackSmallFileMemory(DiskVolume* volume, FSO* file);
// A file without memory gets one block of `bytes` in place of a collection,
// cleared but for the overwritten range. False when the file has memory or
// the pool has no such block. The write lock is held.
bool GiveFileItsFirstBlock(DiskVolume* volume, FSO* file, uint64_t bytes, OverwrittenRange overwritten);
void DeallocateFileContents(DiskVolume* volume, FSO* file);
void DeallocateBlockCollection(DiskVolume* volume, FSO* file);
bool DeallocateOneBlock(ThingRecord* key, uintptr_t* value, void* volume);
