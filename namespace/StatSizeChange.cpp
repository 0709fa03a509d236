// Shrinking and growing a file to a size given by stat.
#include "namespace/StatSizeChange.h"

#include <cstring>

#include "filedata/FileBlocks.h"
#include "kernel/Kernel.h"
#include "namespace/StatOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// Packing may fail for want of memory and leave the old bytes behind
// dataSize; they must read as zero when the file grows again.
void ZeroBytesPastData(FSO* file) {
  uint64_t offset = file->file.dataSize;
  while (offset < file->file.allocatedSize) {
    uint64_t available = 0;
    uint8_t* memory = GetFileBufferAtOffset(file, offset, &available);
    if (available == 0) return;  // reported by the lookup
    if (memory != nullptr) memset(memory, 0, available);
    offset += available;
  }
}

// Memory past the new end goes back at once; what is left is packed.
void ShrinkFile(DiskVolume* volume, FSO* file, uint64_t newSize) {
  FileExtension& data = file->file;
  data.dataSize = newSize;
  data.keepsMemoryPastEnd = 0;
  const uint64_t heldBefore = data.heldSize;
  TrimFileCollection(volume, file, newSize);
  GiveBackTotalFileSize(volume, static_cast<int64_t>(heldBefore - data.heldSize));
  PackFileMemory(volume, file);
  ZeroBytesPastData(file);
}

}  // namespace

status_t ChangeFileSizeLocked(DiskVolume* volume, FSO* file, int64_t requested) {
  if (requested < 0) requested = 0;
  if (requested > MAX_WSTAT_FILE_SIZE) requested = MAX_WSTAT_FILE_SIZE;
  uint64_t newSize = static_cast<uint64_t>(requested);
  if (newSize < file->file.dataSize) {
    ShrinkFile(volume, file, newSize);
    return B_OK;
  }
  // Growing adds a hole at the end: no memory, nothing to reserve.
  file->file.dataSize = newSize;
  return B_OK;
}
