// Reading and writing file data: KOMU_read and KOMU_write.
//
// A write runs in five steps under the file's write lock:
//   1. where: start S (the end of the file in append mode), amount N, end E;
//      E never passes MAX_FILE_POSITION;
//   2. reservation: the bytes beyond dataSize are reserved against the
//      volume's limit; a partial grant cuts the write (B_DEVICE_FULL when
//      nothing is left of it);
//   3. memory: at least MINIMUM_FILE_GROWTH more than the file holds (in
//      one block for a file that holds none);
//   4. copy, piece by piece, publishing the size at most once per
//      SIZE_NOTIFY_INTERVAL;
//   5. settling: what was reserved and not written goes back.
#include <cstring>

#include "filedata/FileBlocks.h"
#include "filedata/FileCookie.h"
#include "filedata/FileHandleChecks.h"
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

size_t CopyFromFile(FSO* file, uint32_t offset, uint8_t* buffer, size_t count, status_t* status) {
  size_t copied = 0;
  while (copied < count) {
    uint32_t available = 0;
    uint32_t at = offset + static_cast<uint32_t>(copied);
    uint8_t* memory = GetFileBufferAtOffset(file, at, &available);
    if (memory == nullptr || available == 0) {
      kernel::dprintf("KOMU_read: Error while reading data for %s, at offset %u.\n", FSOAsString(file), at);
      if (copied == 0) *status = B_IO_ERROR;
      break;
    }
    size_t piece = count - copied < available ? count - copied : available;
    memcpy(buffer + copied, memory, piece);
    copied += piece;
  }
  return copied;
}

// Step 4 of writing. Requires the write lock; answers the bytes copied.
size_t CopyIntoFile(DiskVolume* volume, FSO* file, uint32_t start, const uint8_t* buffer,
                    uint32_t amount, status_t* status) {
  FileExtension& data = file->file;
  uint32_t offset = start;
  uint32_t written = 0;
  while (written < amount) {
    uint32_t available = 0;
    uint8_t* memory = GetFileBufferAtOffset(file, offset, &available);
    if (memory == nullptr || available == 0) {
      kernel::dprintf("KOMU_write: No buffer available to write data for %s, at offset %u (usually means out of memory).\n",
                      FSOAsString(file), offset);
      if (written == 0) *status = B_DEVICE_FULL;
      break;
    }
    uint32_t piece = amount - written < available ? amount - written : available;
    memcpy(memory, buffer + written, piece);
    written += piece;
    offset += piece;
    if (offset > data.dataSize) {
      data.dataSize = offset;
      bigtime_t now = kernel::system_time();
      if (now < data.lastSizeNotifyTime + SIZE_NOTIFY_INTERVAL) {
        data.sizeChangePending = 1;
      } else {
        PublishFileSize("KOMU_write", volume, file, now);
      }
    }
  }
  return written;
}

// Steps 1 to 5 of writing for a file whose write lock is held. *length is
// the amount asked on entry and the amount written on return.
status_t WriteLocked(DiskVolume* volume, FSO* file, FileCookie* cookie, off_t position,
                     const uint8_t* buffer, size_t* length) {
  FileExtension& data = file->file;
  size_t asked = *length;
  *length = 0;

  uint32_t start = cookie->appendMode ? data.dataSize : ClampFilePosition(position);
  if (start > MAX_FILE_POSITION) start = MAX_FILE_POSITION;  // an append to an oversized file
  // No file grows beyond MAX_FILE_POSITION, so S + N needs no more than
  // 32 bits and the need below fits the signed reservation.
  uint32_t room = MAX_FILE_POSITION - start;
  uint32_t amount = asked > room ? room : static_cast<uint32_t>(asked);
  if (amount < asked) {
    kernel::dprintf("KOMU_write: Had to reduce requested amount to write from %lu to %lu because the maximum file size of %lu bytes would be exceeded.  For writing at offset %lu in %s.\n",
                    static_cast<unsigned long>(asked), static_cast<unsigned long>(amount),
                    static_cast<unsigned long>(MAX_FILE_POSITION), static_cast<unsigned long>(start),
                    FSOAsString(file));
    if (amount == 0) return B_DEVICE_FULL;
  }
  uint32_t end = start + amount;

  int32_t reserved = 0;
  if (end > data.dataSize) {
    uint32_t need = end - data.dataSize;
    reserved = ReserveTotalFileSize(volume, static_cast<int32_t>(need));
    uint32_t granted = static_cast<uint32_t>(reserved);
    if (granted < need) {
      uint32_t shortfall = need - granted;
      uint32_t cutAmount = shortfall >= amount ? 0 : amount - shortfall;
      kernel::dprintf("KOMU_write: Had to reduce requested amount to write from %u to %lu because the maximum total file size limit would be exceeded (was only able to reserve %lu bytes, not the full %lu needed).  For writing at offset %lu in %s.\n",
                      amount, static_cast<unsigned long>(cutAmount), static_cast<unsigned long>(granted),
                      static_cast<unsigned long>(need), static_cast<unsigned long>(start), FSOAsString(file));
      amount = cutAmount;
      end = start + amount;
      if (amount == 0) {
        if (reserved > 0) kernel::atomic_add(&volume->totalFileSize, -reserved);
        return B_DEVICE_FULL;
      }
    }
  }

  // A zero-length write needs no memory: its reservation only goes back.
  // A file's first memory is one block rather than a collection, so that a
  // file written once has nothing to pack later.
  if (amount > 0 && end > data.allocatedSize) {
    uint64_t atLeast = static_cast<uint64_t>(data.allocatedSize) + MINIMUM_FILE_GROWTH;
    uint64_t wanted = end > atLeast ? end : atLeast;
    if (wanted > UINT32_MAX) wanted = UINT32_MAX;
    // Not checked: the copy finds out how far the memory goes. It fills
    // [start, end) as far as that, so new memory there is not cleared first.
    OverwrittenRange written{start, end};
    if (!GiveFileItsFirstBlock(volume, file, static_cast<uint32_t>(wanted), written))
      EnlargeFileTotalAllocation(volume, file, static_cast<uint32_t>(wanted), written);
  }

  status_t status = B_OK;
  *length = CopyIntoFile(volume, file, start, buffer, amount, &status);

  if (reserved > 0) {
    if (data.dataSize > end) {
      kernel::dprintf("KOMU_write: Bug!  File size is %lu, expected it to only grow to %lu, for %s.\n",
                      static_cast<unsigned long>(data.dataSize), static_cast<unsigned long>(end),
                      FSOAsString(file));
    } else if (data.dataSize < end) {
      uint32_t unused = end - data.dataSize;
      kernel::dprintf("KOMU_write: Returning %lu bytes of oddly unused file size (had reserved %lu) to global total for %s.\n",
                      static_cast<unsigned long>(unused), static_cast<unsigned long>(reserved),
                      FSOAsString(file));
      kernel::atomic_add(&volume->totalFileSize, -static_cast<int32_t>(unused));
    }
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
    uint32_t offset = ClampFilePosition(position);
    uint32_t dataSize = file->file.dataSize;
    if (offset < dataSize) {
      size_t count = asked < dataSize - offset ? asked : dataSize - offset;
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
