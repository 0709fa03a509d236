// Changing a file's size through its stat (KOMU_wstat), the one size change
// that can shrink a file. Internal to namespace/.
#pragma once

#include <cstdint>

#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;

// Requires the file's write lock. Sets dataSize to requested, limited to
// 0..MAX_WSTAT_FILE_SIZE: a shrink releases the memory past the new end
// (giving it back to the volume) and packs the rest; a growth only adds a
// hole at the end, which holds no memory and reads as zero. publishedSize
// and the size index are left to the caller. Answers 0.
status_t ChangeFileSizeLocked(DiskVolume* volume, FSO* file, int64_t requested);
