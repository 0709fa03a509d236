// Volume information: the kernel's fs_info record, read by KOMU_rfsstat and
// changed (volume name, read-only state) by KOMU_wfsstat (fs_entry slots 35
// and 36). The volume's capacity is its limit on file data, counted in blocks
// of one byte (file data and attributes fill it); its nodes are its objects,
// counted against the object limit when it has one; the volume name is the
// root directory's TrueName.
//
// Thread safety: both hold the root directory's lock (read for rfsstat,
// write for wfsstat) while they read or replace the root's TrueName; the old
// name is freed only after kernel::WaitForUnlockedReaders, for the readers
// that take no lock (diagnostic texts, true paths).
// totalFileSize and the object count are read without a lock, so the free
// counts are snapshots.
//
// Invariants:
//   1. rfsstat writes all 480 bytes: every byte that no field below claims
//      is 0xFF, as are the bytes behind each text's NUL.
//   2. A failed wfsstat changes nothing: a bad name also leaves the
//      read-only state alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/KernelTypes.h"
#include "volume/HostFacing.h"  // fs_info, B_FS_ flags, WFSSTAT_ mask

// What every volume offers (0x70004).
constexpr uint32_t FS_INFO_FLAGS = B_FS_IS_PERSISTENT | B_FS_HAS_MIME | B_FS_HAS_ATTR | B_FS_HAS_QUERY;
constexpr int64_t FS_INFO_IO_SIZE = 262144;
extern const char g_FileSystemHandlerName[];  // "KOMUv0"

// A volume name is 1 to this many bytes; its NUL must lie within volume_name.
constexpr size_t MAX_VOLUME_NAME_LENGTH = 255;

// Fills *info. 0; -1 for an invalid volume, a missing record or an invalid
// root; ReadLock's status.
int KOMU_rfsstat(void* ns, fs_info* info);
// Changes what mask selects, the name first. Only root and the owner of the
// root directory may (B_NOT_ALLOWED otherwise). 0 (also for no known bit);
// -1 as for KOMU_rfsstat; WriteLock's status; B_NAME_TOO_LONG for a name of
// 0 or more than MAX_VOLUME_NAME_LENGTH bytes; B_BAD_VALUE for a name that
// would change what true paths lead to (one holding '/' or made only of
// periods); B_NO_MEMORY.
int KOMU_wfsstat(void* ns, fs_info* info, uint32_t mask);
