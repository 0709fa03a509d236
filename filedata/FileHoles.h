// Holes in a file's memory: what a range needs, filling a range with memory,
// punching it out again, and finding data and holes (FileBlocks.h describes
// the collection and its hole entries).
//
// Thread safety: the caller holds the file's write lock (the read lock for
// the two lookups).
#pragma once

#include "filedata/FileBlocks.h"

// A write that starts at least this far beyond the file's memory leaves a
// hole entry in between; a smaller gap is filled with zeroed memory, which
// keeps appends with small gaps in one block.
constexpr uint64_t SPARSE_GAP_BYTES = 4096;

// Bytes of new memory that FillFileRange(start, end) takes: the holes within
// [start, end) and the part beyond the file's memory (from the memory's end,
// or from start when the gap before it becomes a hole entry).
uint64_t MemoryNeededForRange(FSO* file, uint64_t start, uint64_t end);
// Gives every offset of [start, end) memory: fills the hole entries there,
// turns a gap of SPARSE_GAP_BYTES or more before start into a hole entry,
// and grows the memory to memoryEnd (at least end; more is slack beyond the
// write). The caller has reserved MemoryNeededForRange plus the slack. New
// memory is cleared but for `overwritten`. False when memory ran out on the
// way (what was added stays, counted in heldSize).
bool FillFileRange(DiskVolume* volume, FSO* file, uint64_t start, uint64_t end, uint64_t memoryEnd,
                   OverwrittenRange overwritten);
// Makes [start, end) a hole: blocks inside it are released, blocks reaching
// into it are replaced by copies of their remaining parts, and what is no
// longer held is given back to the volume. Where a copy cannot be made the
// range is cleared in place instead (it reads as zero either way).
void PunchFileRange(DiskVolume* volume, FSO* file, uint64_t start, uint64_t end);
// Turns the blocks lying wholly within [start, end) whose bytes are all zero
// back into holes (what a failed FillFileRange added reads as zero: this
// takes it away again without changing what the file reads). heldSize
// drops; the volume's total is the caller's.
void ReleaseZeroBlocks(DiskVolume* volume, FSO* file, uint64_t start, uint64_t end);
// Clears the memory within [start, end) (holes stay holes).
void ClearFileRange(FSO* file, uint64_t start, uint64_t end);
// The first offset at or after `offset` (and below dataSize) that holds data
// (wantHole false) or lies in a hole (wantHole true; dataSize counts as the
// start of the hole at the end). False when there is none: offset at or
// beyond dataSize, or no data after it.
bool FindFileDataOrHole(FSO* file, uint64_t offset, bool wantHole, uint64_t* found);
