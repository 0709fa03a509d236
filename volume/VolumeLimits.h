// The volume's two limits on what its users may make it hold:
//   - bytes: file data, attribute values (with their names) and a fixed
//     allowance per object are reserved against maxTotalFileSize in the one
//     counter totalFileSize, so that the free space volume information
//     reports covers them all;
//   - objects: every object record the volume allocates (files, directories,
//     symbolic links, QELT links, indices, the root included) takes one slot
//     of objectCount, limited by maxObjectCount (0: no limit), and with it
//     OBJECT_ALLOWANCE_BYTES of the byte limit.
//
// Thread safety: no lock. totalFileSize changes only with kernel::atomic_add;
// objectCount only with the atomic compare-and-swap in TakeObjectSlot and the
// atomic subtraction in GiveBackObjectSlot; maxObjectCount is stored and read
// atomically, so a host may change it while the volume is in use.
//
// Invariants:
//   1. objectCount is the number of object records allocated from the pool
//      and not yet freed (a dead record kept until unmount still counts: its
//      memory is still held).
//   2. objectCount never passes a non-zero maxObjectCount through
//      TakeObjectSlot; a limit lowered below it only refuses new objects.
//   3. totalFileSize is the sum of every file's held bytes, for every
//      attribute AttributeChargeBytes of its name and value size, and
//      OBJECT_ALLOWANCE_BYTES for every object slot taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "volume/HostFacing.h"  // MAX_VOLUME_LIMIT, OBJECT_ALLOWANCE_BYTES

struct DiskVolume;

// ---- Bytes -----------------------------------------------------------------------
// Bytes reserved against maxTotalFileSize, from 0 to `wanted` (as much as
// fits); the caller gives back what it does not use.
int64_t ReserveTotalFileSize(DiskVolume* volume, int64_t wanted);
// All of `bytes` or nothing: true with the bytes reserved, false with nothing
// reserved. 0 bytes always fit; more than a volume can count never do.
bool ReserveTotalFileSizeExactly(DiskVolume* volume, int64_t bytes);
// Gives back bytes that a reservation granted (0 or more).
void GiveBackTotalFileSize(DiskVolume* volume, int64_t bytes);

// What an attribute holds against the data limit: its value's bytes and its
// name's (without the NUL).
inline int64_t AttributeChargeBytes(size_t nameLength, uint32_t valueSize) {
  return static_cast<int64_t>(nameLength) + static_cast<int64_t>(valueSize);
}

// ---- Objects ---------------------------------------------------------------------

// One more object: true with the slot and its allowance taken, false
// (nothing taken) when the object limit is reached or the allowance does not
// fit in the data limit.
bool TakeObjectSlot(DiskVolume* volume);
// Gives back the slot of an object record being freed, and its allowance.
void GiveBackObjectSlot(DiskVolume* volume);
int64_t ObjectCountOf(const DiskVolume* volume);
int64_t MaxObjectCountOf(const DiskVolume* volume);  // 0: no limit
void SetMaxObjectCount(DiskVolume* volume, int64_t limit);
