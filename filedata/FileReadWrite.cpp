// Reading and writing file data: KOMU_read and KOMU_write.
//
// A write runs in five steps under the file's write lock:
//   1. where: start S (the end of the file in append mode), amount N, end E;
//      E never passes MAX_FILE_POSITION;
//   2. reservation: the memory the write adds (holes it fills, growth beyond
//      the file's memory; a far gap before it stays a hole) is reserved
//      against the volume's limit; a partial grant cuts the write
//      (B_DEVICE_FULL when nothing is left of it);
//   3. memory: an append takes at least MINIMUM_FILE_GROWTH more than the
//      file holds (in one block for a file that holds none), reserved too;
//   4. copy, piece by piece, publishing the size at most once per
//      SIZE_NOTIFY_INTERVAL;
//   5. settling: what was reserved and not taken as memory goes back.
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

// The refusals of steps 4 of reading and writing, for a cookie whose
// permission flag is clear or set on something that is not a file.
status_t RefuseUnusableHandle(const char* operation, const char* verb, const char* direction,
                              void* node, bool flagSet) {
  bool isView = ViewCodeOf(node) == VIEW_FAKE_SYMBOLIC_LINK;
  bool isFile = !isView && static_cast<FSO*>(node)->kind == FSO_KIND_FILE;
  if (!flagSet) {
    if (!isFile) {
      kernel::dprintf("%s: %s is not a file, can't %s it.\n", operation, FSOAsString(node), verb);
      return B_IS_A_DIRECTORY;
    }
    kernel::dprintf("%s: %s was not opened for %s.\n", operation, FSOAsString(node), direction);
    return B_PERMISSION_DENIED;
  }
  if (!isFile) {
    kernel::dprintf("%s: Bug!  %s is not a file.\n", operation, FSOAsString(node));
    return B_ERROR;
  }
  return B_OK;
}

unsigned long long ULL(uint64_t value) { return static_cast<unsigned long long>(value); }

// Copies [offset, offset + count) out of the file; holes read as zero.
size_t CopyFromFile(FSO* file, uint64_t offset, uint8_t* buffer, size_t count, status_t* status) {
  size_t copied = 0;
  while (copied < count) {
    uint64_t at = offset + copied;
    size_t piece = count - copied;
    if (at >= file->file.allocatedSize) {  // the hole up to the end
      memset(buffer + copied, 0, piece);
      copied += piece;
      break;
    }
    uint64_t available = 0;
    uint8_t* memory = GetFileBufferAtOffset(file, at, &available);
    if (available == 0) {
      kernel::dprintf("KOMU_read: Error while reading data for %s, at offset %llu.\n", FSOAsString(file), ULL(at));
      if (copied == 0) *status = B_IO_ERROR;
      break;
    }
    if (available < piece) piece = static_cast<size_t>(available);
    if (memory == nullptr) {
      memset(buffer + copied, 0, piece);
    } else {
      memcpy(buffer + copied, memory, piece);
    }
    copied += piece;
  }
  return copied;
}

// Step 4 of writing. Requires the write lock; answers the bytes copied.
uint64_t CopyIntoFile(DiskVolume* volume, FSO* file, uint64_t start, const uint8_t* buffer,
                      uint64_t amount, status_t* status) {
  uint64_t offset = start;
  uint64_t written = 0;
  while (written < amount) {
    uint64_t available = 0;
    uint8_t* memory = GetFileBufferAtOffset(file, offset, &available);
    if (memory == nullptr || available == 0) {
      kernel::dprintf("KOMU_write: No buffer available to write data for %s, at offset %llu (usually means out of memory).\n",
                      FSOAsString(file), ULL(offset));
      if (written == 0) *status = B_DEVICE_FULL;
      break;
    }
    uint64_t piece = amount - written < available ? amount - written : available;
    memcpy(memory, buffer + written, piece);
    written += piece;
    offset += piece;
    GrowFileSizeTo("KOMU_write", volume, file, offset);
  }
  return written;
}

// The longest write from start, of at most amount bytes, whose new memory
// fits in `granted` bytes (the need only grows with the length).
uint64_t LongestWriteWithin(FSO* file, uint64_t start, uint64_t amount, uint64_t granted) {
  uint64_t fits = 0;
  uint64_t tooLong = amount;
  while (tooLong - fits > 1) {
    uint64_t middle = fits + (tooLong - fits) / 2;
    if (MemoryNeededForRange(file, start, start + middle) <= granted) {
      fits = middle;
    } else {
      tooLong = middle;
    }
  }
  return fits;
}

// A write that changed data but not the size dates the file as a growing
// write does: with the next publication of the size, at once when none was
// made for SIZE_NOTIFY_INTERVAL, and at the latest when a stat asks or the
// handle is released; so the last_modified index is kept up no more often
// than for a growing file, and stat shows the date.
void NoteContentsChange(DiskVolume* volume, FSO* file) {
  FileExtension& data = file->file;
  data.contentsChangePending = 1;
  bigtime_t now = kernel::system_time();
  if (now >= data.lastSizeNotifyTime + SIZE_NOTIFY_INTERVAL) PublishFileSize("KOMU_write", volume, file, now);
}

// Steps 1 to 5 of writing for a file whose write lock is held. *length is
// the amount asked on entry and the amount written on return.
status_t WriteLocked(DiskVolume* volume, FSO* file, FileCookie* cookie, off_t position,
                     const uint8_t* buffer, size_t* length) {
  FileExtension& data = file->file;
  uint64_t asked = *length;
  *length = 0;

  uint64_t start = cookie->appendMode ? data.dataSize : ClampFilePosition(position);
  if (start > MAX_FILE_POSITION) start = MAX_FILE_POSITION;
  // No file grows beyond MAX_FILE_POSITION, so S + N fits 64 bits.
  uint64_t room = MAX_FILE_POSITION - start;
  uint64_t amount = asked > room ? room : asked;
  if (amount < asked) {
    kernel::dprintf("KOMU_write: Had to reduce requested amount to write from %llu to %llu because the maximum file size of %llu bytes would be exceeded.  For writing at offset %llu in %s.\n",
                    ULL(asked), ULL(amount), ULL(MAX_FILE_POSITION), ULL(start), FSOAsString(file));
    if (amount == 0) return B_DEVICE_FULL;
  }
  uint64_t end = start + amount;

  // A zero-length write changes nothing and needs nothing.
  if (amount == 0) return B_OK;

  // Reservation: every byte of memory the write adds.
  uint64_t need = MemoryNeededForRange(file, start, end);
  int64_t reserved = ReserveTotalFileSize(volume, static_cast<int64_t>(need));
  if (static_cast<uint64_t>(reserved) < need) {
    uint64_t granted = static_cast<uint64_t>(reserved);
    uint64_t cutAmount = LongestWriteWithin(file, start, amount, granted);
    kernel::dprintf("KOMU_write: Had to reduce requested amount to write from %llu to %llu because the maximum total file size limit would be exceeded (was only able to reserve %llu bytes, not the full %llu needed).  For writing at offset %llu in %s.\n",
                    ULL(amount), ULL(cutAmount), ULL(granted), ULL(need), ULL(start), FSOAsString(file));
    amount = cutAmount;
    end = start + amount;
    need = MemoryNeededForRange(file, start, end);
    GiveBackTotalFileSize(volume, reserved - static_cast<int64_t>(need));
    reserved = static_cast<int64_t>(need);
    if (amount == 0) return B_DEVICE_FULL;
  }

  // Memory: an append asks for at least MINIMUM_FILE_GROWTH more than the
  // file holds, as far as the limit allows (the slack is reserved too), so
  // that appending in small pieces does not allocate every time. The
  // answer is not checked: the copy finds out how far the memory goes. It
  // fills [start, end) as far as that, so new memory there is not cleared.
  uint64_t memoryEnd = end;
  if (end > data.allocatedSize && start < data.allocatedSize + SPARSE_GAP_BYTES) {
    uint64_t atLeast = data.allocatedSize + MINIMUM_FILE_GROWTH;
    if (atLeast > end && atLeast <= MAX_FILE_POSITION) {
      int64_t slack = ReserveTotalFileSize(volume, static_cast<int64_t>(atLeast - end));
      reserved += slack;
      memoryEnd = end + static_cast<uint64_t>(slack);
    }
  }
  const uint64_t heldBefore = data.heldSize;
  if (need > 0 || memoryEnd > end) FillFileRange(volume, file, start, end, memoryEnd, OverwrittenRange{start, end});

  status_t status = B_OK;
  const uint64_t sizeBefore = data.dataSize;
  *length = CopyIntoFile(volume, file, start, buffer, amount, &status);
  if (*length > 0 && data.dataSize == sizeBefore) NoteContentsChange(volume, file);

  // Settling: what was reserved and not taken goes back.
  const uint64_t taken = data.heldSize - heldBefore;
  if (taken > static_cast<uint64_t>(reserved)) {
    kernel::dprintf("KOMU_write: Bug!  Took %llu bytes of memory, expected at most %llu, for %s.\n", ULL(taken),
                    ULL(reserved), FSOAsString(file));
  } else if (taken < static_cast<uint64_t>(reserved)) {
    kernel::dprintf("KOMU_write: Returning %llu bytes of oddly unused file size (had reserved %llu) to global total for %s.\n",
                    ULL(static_cast<uint64_t>(reserved) - taken), ULL(reserved), FSOAsString(file));
    GiveBackTotalFileSize(volume, reserved - static_cast<int64_t>(taken));
  }
  return status;
}

}  // namespace

int KOMU_read(void* ns, void* node, void* cookieArgument, off_t position, void* buffer, size_t* length) {
  if (length == nullptr) {
    kernel::dprintf("KOMU_read: NULL length pointer for %s, kernel bug!\n", FSOAsString(node));
    return B_ERROR;
  }
  size_t asked = *length;
  *length = 0;
  bool locked = false;
  status_t status = BeginDataTransfer("KOMU_read", ns, node, cookieArgument, false, &locked);
  if (status != B_OK) return status;
  FileCookie* cookie = static_cast<FileCookie*>(cookieArgument);
  status = RefuseUnusableHandle("KOMU_read", "read from", "reading", node, cookie->canRead);
  if (status == B_OK && asked > 0 && buffer == nullptr) {
    kernel::dprintf("KOMU_read: NULL buffer for %lu bytes from %s.\n", static_cast<unsigned long>(asked),
                    FSOAsString(node));
    status = B_BAD_ADDRESS;
  }
  if (status == B_OK) {
    FSO* file = static_cast<FSO*>(node);
    uint64_t offset = ClampFilePosition(position);
    uint64_t dataSize = file->file.dataSize;
    if (offset < dataSize) {
      size_t count = asked < dataSize - offset ? asked : static_cast<size_t>(dataSize - offset);
      *length = CopyFromFile(file, offset, static_cast<uint8_t*>(buffer), count, &status);
    }
    // Readers share the lock, so the flag is set atomically; it is read and
    // cleared under the write lock.
    if (!cookie->keepAccessDate) __atomic_store_n(&file->file.accessDatePending, 1, __ATOMIC_RELAXED);
  }
  EndDataTransfer(node, cookieArgument, false, locked);
  return status;
}

int KOMU_write(void* ns, void* node, void* cookieArgument, off_t position, const void* buffer,
               size_t* length) {
  if (length == nullptr) {
    kernel::dprintf("KOMU_write: NULL length pointer for %s, kernel bug!\n", FSOAsString(node));
    return B_ERROR;
  }
  size_t asked = *length;
  *length = 0;
  bool locked = false;
  status_t status = BeginDataTransfer("KOMU_write", ns, node, cookieArgument, true, &locked);
  if (status != B_OK) return status;
  FileCookie* cookie = static_cast<FileCookie*>(cookieArgument);
  status = RefuseUnusableHandle("KOMU_write", "write to", "writing", node, cookie->canWrite);
  if (status == B_OK && asked > 0 && buffer == nullptr) {
    kernel::dprintf("KOMU_write: NULL buffer for %lu bytes to %s.\n", static_cast<unsigned long>(asked),
                    FSOAsString(node));
    status = B_BAD_ADDRESS;
  }
  if (status == B_OK) {
    *length = asked;
    status = WriteLocked(static_cast<DiskVolume*>(ns), static_cast<FSO*>(node), cookie, position,
                         static_cast<const uint8_t*>(buffer), length);
  }
  EndDataTransfer(node, cookieArgument, true, locked);
  return status;
}
