// The memory that holds a file's data: one block, or a collection of entries
// found by file offset through an AVLDup tree ('LLNG' key = start offset,
// value = block, or 0 for a hole that holds no memory), grown within the
// volume's limit and packed back into one block when the kernel lets the
// file go.
//
// Thread safety: callers hold the file's read lock (finding memory) or write
// lock (everything else); the volume's totalFileSize is changed only with
// kernel::atomic_add64.
//
// Invariants (file extension, volume/FSO.h):
//   1. At most one of singleBlock and blockCollection is set; an empty file
//      with no memory has neither and allocatedSize 0.
//   2. The entries of a collection tile 0..allocatedSize-1 without gaps; an
//      entry reaches to the next key (the last to allocatedSize).
//   3. Offsets in a hole entry, and from allocatedSize up to dataSize, are
//      holes: they hold no memory and read as zero. Bytes of memory past
//      dataSize read as zero too.
//   4. heldSize is the sum of the lengths of the blocks (not of the holes),
//      and it is this file's share of the volume's totalFileSize: every byte
//      of memory is reserved before it is taken. The functions here that add
//      or release memory change heldSize; the callers reserve beforehand and
//      give back afterwards (PackFileMemory, DeallocateFileContents and
//      PunchFileRange settle the volume's total themselves).
//   5. allocatedSize <= INT64_MAX: block starts are signed 64-bit keys, so
//      AddMemoryToFile refuses a block that would reach past it.
#pragma once

#include "avldup/AVLDupTree.h"
#include "kernel/KernelTypes.h"
#include "volume/VolumeLimits.h"  // ReserveTotalFileSize

struct DiskVolume;
struct FSO;

// Address of the byte at `offset` and, in *available, the bytes that follow
// it in the same block (itself included). nullptr with *available > 0: the
// offset lies in a hole entry of that many more bytes. nullptr with
// *available 0: at or beyond allocatedSize, or the collection is broken.
uint8_t* GetFileBufferAtOffset(FSO* file, uint64_t offset, uint64_t* available);
// File offsets [start, end) that the caller writes at once into whatever
// memory the file has after growing, so that new memory there need not be
// cleared first; every other new byte is cleared (invariant 3).
struct OverwrittenRange {
  uint64_t start = 0;
  uint64_t end = 0;
};
// Clears a new block that will hold file offsets [blockStart, blockStart +
// bytes), except the part the caller overwrites at once.
void ClearAllButOverwritten(uint8_t* block, uint64_t blockStart, uint64_t bytes, OverwrittenRange overwritten);
bool AddMemoryToFile(DiskVolume* volume, FSO* file, uint64_t bytes, OverwrittenRange overwritten = {});
// Grows allocatedSize to exactly wantedAllocatedSize with new blocks (never
// beyond it, so that the caller's reservation covers every byte).
bool EnlargeFileTotalAllocation(DiskVolume* volume, FSO* file, uint64_t wantedAllocatedSize,
                                OverwrittenRange overwritten = {});
// Leaves a file without holes in one block of exactly its size (or none), a
// file with holes with its holes and no memory past its end; what is no
// longer held goes back to the volume. Memory past the end stays when
// keepsMemoryPastEnd is set.
void PackFileMemory(DiskVolume* volume, FSO* file);
// PackFileMemory for a file of at most PACK_AT_CLOSE_MAX_BYTES; for a handle
// that could write, as it is freed (the write lock held). Larger files wait
// for their vnode's release, so that a close never copies much.
void PackSmallFileMemory(DiskVolume* volume, FSO* file);
// A file without memory gets one block of `bytes` in place of a collection,
// cleared but for the overwritten range. False when the file has memory,
// when growth would take `bytes` in blocks of 64 KiB (above 64 KiB and below
// 2 MiB, see FileBlocks.cpp) or the pool has no such block. The write lock is held.
bool GiveFileItsFirstBlock(DiskVolume* volume, FSO* file, uint64_t bytes, OverwrittenRange overwritten);
// Releases every block and gives heldSize back to the volume; the file ends
// empty (dataSize and allocatedSize 0).
void DeallocateFileContents(DiskVolume* volume, FSO* file);
// Releases every block and the tree and clears blockCollection; heldSize and
// the volume's total are the caller's.
void DeallocateBlockCollection(DiskVolume* volume, FSO* file);
// Releases a collection's entries from the end while they are holes or start
// at or beyond keepEnd (an entry beginning before keepEnd stays whole),
// lowering allocatedSize and heldSize; the volume's total is the caller's.
void TrimFileCollection(DiskVolume* volume, FSO* file, uint64_t keepEnd);
bool DeallocateOneBlock(ThingRecord* key, uintptr_t* value, void* volume);
