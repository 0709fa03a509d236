// Shrinking and growing a file to a size given by stat.
#include "namespace/StatSizeChange.h"

#include <cstring>

#include "filedata/FileBlocks.h"
#include "kernel/Kernel.h"
#include "namespace/StatOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// A block added to a file without a block collection, so that packing has a
// collection to pack (it leaves a single block alone).
constexpr uint32_t PACKING_SEED_BLOCK_SIZE = 100;

// Packing may fail for want of memory and leave the old bytes behind
// dataSize; they must read as zero when the file grows again.
void ZeroBytesPastData(FSO* file) {
  uint64_t offset = file->file.dataSize;
  while (offset < file->file.allocatedSize) {
    uint64_t available = 0;
    uint8_t* memory = GetFileBufferAtOffset(file, offset, &available);
    if (memory == nullptr || available == 0) return;  // reported by the lookup
    memset(memory, 0, available);
    offset += available;
  }
}

void ShrinkFile(DiskVolume* volume, FSO* file, uint64_t newSize) {
  FileExtension& data = file->file;
  GiveBackTotalFileSize(volume, static_cast<int64_t>(data.dataSize - newSize));
  data.dataSize = newSize;
  // Without the seed block (no memory for it), packing leaves the block as
  // it is; the bytes past the new end are cleared below either way.
  if (data.blockCollection == nullptr) AddMemoryToFile(volume, file, PACKING_SEED_BLOCK_SIZE);
  PackFileMemory(volume, file);
  ZeroBytesPastData(file);
}

status_t GrowFile(DiskVolume* volume, FSO* file, uint64_t newSize) {
  FileExtension& data = file->file;
  uint64_t oldSize = data.dataSize;
  int64_t wanted = static_cast<int64_t>(newSize - oldSize);  // at most MAX_WSTAT_FILE_SIZE
  int64_t granted = ReserveTotalFileSize(volume, wanted);
  if (granted < wanted) {
    kernel::dprintf("KOMU_wstat: Unable to reserve space to grow file by %llu bytes (only got %llu) when changing size from %llu to %llu.  For %s.\n",
                    static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(granted),
                    static_cast<unsigned long long>(oldSize), static_cast<unsigned long long>(newSize), FSOAsString(file));
    GiveBackTotalFileSize(volume, granted);
    return B_DEVICE_FULL;
  }
  if (!EnlargeFileTotalAllocation(volume, file, newSize)) {
    kernel::dprintf("KOMU_wstat: Unable to allocate enough space to change size of %s to %llu.\n", FSOAsString(file),
                    static_cast<unsigned long long>(newSize));
    PackFileMemory(volume, file);  // gives back what the attempt added
    GiveBackTotalFileSize(volume, granted);
    return B_DEVICE_FULL;
  }
  data.dataSize = newSize;
  return B_OK;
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
  if (newSize > file->file.dataSize) return GrowFile(volume, file, newSize);
  return B_OK;
}
