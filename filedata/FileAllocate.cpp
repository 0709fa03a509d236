// Reserving, punching and zeroing ranges of a file (KOMU_allocate) and
// finding its holes and data (KOMU_seek_hole_or_data).
#include <cstring>

#include "filedata/FileBlocks.h"
#include "filedata/FileCookie.h"
#include "filedata/FileHandleChecks.h"
#include "filedata/FileHoles.h"
#include "filedata/FileOperations.h"
#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

unsigned long long ULL(uint64_t value) { return static_cast<unsigned long long>(value); }

// The view code is tested first, so a node that is no volume object is never read as an FSO.
bool IsFileNode(void* node) {
  return ViewCodeOf(node) == VIEW_OBJECT && static_cast<FSO*>(node)->kind == FSO_KIND_FILE;
}

// Memory for every hole of [start, end), reserved as a whole first; with
// clear, what the range holds already is cleared once the room is had.
status_t ReserveRange(DiskVolume* volume, FSO* file, uint64_t start, uint64_t end, bool keepSize, bool clear) {
  FileExtension& data = file->file;
  // The range is filled whole, without turning a gap before it into memory.
  const uint64_t need = MemoryNeededForRange(file, start, end);
  // The whole need is charged to the volume's limit before any block is allocated, so a request
  // that doesn't fit ends here with the file untouched.
  if (!ReserveTotalFileSizeExactly(volume, static_cast<int64_t>(need))) {
    kernel::dprintf("KOMU_allocate: %llu bytes for [%llu, %llu) of %s do not fit under the volume's limit.\n",
                    ULL(need), ULL(start), ULL(end), FSOAsString(file));
    return B_DEVICE_FULL;
  }
  const uint64_t heldBefore = data.heldSize;
  // No write follows to fill the new blocks, so the empty range leaves no part of them out of the
  // clearing.
  const bool filled = FillFileRange(volume, file, start, end, end, OverwrittenRange{});
  // A partial fill is taken back: the answer is an error, so nothing stays.
  if (!filled) ReleaseZeroBlocks(volume, file, start, end);
  // The charge is settled by what heldSize really did. With need 12288 and heldSize back at its
  // old value after a failed fill, taken is 0 and all 12288 go back. If the release also freed
  // zero blocks held before the call, say 8192 down to 4096, the next check returns those 4096
  // too, since they were charged earlier.
  const uint64_t taken = data.heldSize > heldBefore ? data.heldSize - heldBefore : 0;
  if (taken < need) GiveBackTotalFileSize(volume, static_cast<int64_t>(need - taken));
  if (data.heldSize < heldBefore) GiveBackTotalFileSize(volume, static_cast<int64_t>(heldBefore - data.heldSize));
  if (!filled) {
    kernel::dprintf("KOMU_allocate: Out of memory while reserving [%llu, %llu) of %s.\n", ULL(start), ULL(end),
                    FSOAsString(file));
    return B_NO_MEMORY;
  }
  // Clearing waits until the fill has succeeded, because both error returns above must not wipe
  // the range's old data.
  if (clear) ClearFileRange(file, start, end);  // new memory is clear already
  if (keepSize) {
    // Without this mark PackFileMemory would cut the memory back to dataSize and the reservation
    // would be lost. A range ending within dataSize needs no mark.
    if (end > data.dataSize) data.keepsMemoryPastEnd = 1;
  } else {
    GrowFileSizeTo("KOMU_allocate", volume, file, end);
  }
  return B_OK;
}

status_t AllocateLocked(DiskVolume* volume, FSO* file, int mode, uint64_t start, uint64_t end) {
  const bool keepSize = (mode & KOMU_ALLOCATE_KEEP_SIZE) != 0;
  // The keep-size bit is masked off so that it combines with each mode; punching ignores it. Any
  // other extra bit ends in the default case.
  switch (mode & ~KOMU_ALLOCATE_KEEP_SIZE) {
    case KOMU_ALLOCATE_RESERVE:
      return ReserveRange(volume, file, start, end, keepSize, false);
    case KOMU_ALLOCATE_PUNCH:
      PunchFileRange(volume, file, start, end);
      return B_OK;
    case KOMU_ALLOCATE_ZERO:
      return ReserveRange(volume, file, start, end, keepSize, true);
    default:
      kernel::dprintf("KOMU_allocate: Unknown mode %d for %s.\n", mode, FSOAsString(file));
      return B_BAD_VALUE;
  }
}

}  // namespace

int KOMU_allocate(void* ns, void* node, void* cookieArgument, int mode, off_t offset, off_t length) {
  bool locked = false;
  status_t status = BeginDataTransfer("KOMU_allocate", ns, node, cookieArgument, true, &locked);
  // Only a transfer that began is ended: from here on every outcome sets status and falls through
  // to EndDataTransfer, which gets the same write flag and locked value.
  if (status != B_OK) return status;
  FileCookie* cookie = static_cast<FileCookie*>(cookieArgument);
  if (!IsFileNode(node)) {
    kernel::dprintf("KOMU_allocate: %s is not a file.\n", FSOAsString(node));
    status = B_IS_A_DIRECTORY;
  } else if (!cookie->canWrite) {
    kernel::dprintf("KOMU_allocate: %s was not opened for writing.\n", FSOAsString(node));
    // Comparing length with the room left keeps the end within MAX_FILE_POSITION: 100 bytes before
    // that limit, a length of 100 passes and 101 is refused.
    status = B_PERMISSION_DENIED;
  } else if (offset < 0 || length <= 0 || static_cast<uint64_t>(length) > MAX_FILE_POSITION - uint64_t(offset)) {
    kernel::dprintf("KOMU_allocate: Bad range at %lld of %lld bytes for %s.\n", static_cast<long long>(offset),
                    static_cast<long long>(length), FSOAsString(node));
    status = B_BAD_VALUE;
  } else {
    const uint64_t start = static_cast<uint64_t>(offset);
    status = AllocateLocked(static_cast<DiskVolume*>(ns), static_cast<FSO*>(node), mode, start,
                            start + static_cast<uint64_t>(length));
  }
  EndDataTransfer(node, cookieArgument, true, locked);
  return status;
}

// The position is both input and answer. A negative start or a fruitless search gives -1 with
// status B_OK, so callers must check both; on an error status it keeps its old value.
int KOMU_seek_hole_or_data(void* ns, void* node, void* cookieArgument, bool hole, off_t* position) {
  if (position == nullptr) return B_BAD_VALUE;
  bool locked = false;
  status_t status = BeginDataTransfer("KOMU_seek_hole_or_data", ns, node, cookieArgument, false, &locked);
  if (status != B_OK) return status;
  if (!IsFileNode(node)) {
    status = B_IS_A_DIRECTORY;
  } else {
    uint64_t found = 0;
    // The sign test comes first, so a negative position is never cast to a huge unsigned offset.
    const bool any = *position >= 0 &&
                     FindFileDataOrHole(static_cast<FSO*>(node), static_cast<uint64_t>(*position), hole, &found);
    *position = any ? static_cast<off_t>(found) : -1;
  }
  EndDataTransfer(node, cookieArgument, false, locked);
  return status;
}
