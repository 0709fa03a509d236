// Changing a file's size through its stat (KOMU_wstat), the one size change
// that can shrink a file. Internal to namespace/.
#pragma once

#include <cstdint>

#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;

// Requires the file's write lock. Sets dataSize to requested, limited to
// 0..MAX_WSTAT_FILE_SIZE: a shrink gives the difference back to the volume
// and packs the data into one block; a growth reserves the difference within
// the volume's limit and adds zeroed memory. publishedSize and the size index
// are left to the caller. 0, or B_DEVICE_FULL (reported) with dataSize, the
// file's data and the volume's total as they were.
status_t ChangeFileSizeLocked(DiskVolume* volume, FSO* file, int64_t requested);
