// Volume information: the kernel's fs_info record, read by KOMU_rfsstat and
// changed (volume name, read-only state) by KOMU_wfsstat (fs_entry slots 35
// and 36). The volume's capacity is its limit on file data, counted in blocks
// of one byte; the volume name is the root directory's TrueName.
//
// Thread safety: both hold the root directory's lock (read for rfsstat,
// write for wfsstat) while they read or replace the root's TrueName; the old
// name is freed only after kernel::WaitForUnlockedReaders, for the readers
// that take no lock (diagnostic texts, true paths).
// totalFileSize is read without a lock, so the free count is a snapshot.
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

// The kernel's volume information record: 480 bytes, little-endian, no padding.
struct __attribute__((packed)) fs_info {
  int32_t dev;               // 0: the volume's nsid
  int64_t root;              // 4: the root's VNodeID
  uint32_t flags;            // 12: FS_INFO_FLAGS, plus B_FS_IS_READONLY
  int64_t block_size;        // 16: 1
  int64_t io_size;           // 24: FS_INFO_IO_SIZE
  int64_t total_blocks;      // 32: maxTotalFileSize
  int64_t free_blocks;       // 40: maxTotalFileSize - totalFileSize, in 32 bits; may be negative
  int64_t total_nodes;       // 48: -1, no limit
  int64_t free_nodes;        // 56: -1
  char device_name[128];     // 64: "" (no device)
  char volume_name[256];     // 192: the root's TrueName
  char fsh_name[32];         // 448: FS_INFO_HANDLER_NAME
};
static_assert(sizeof(fs_info) == 480, "the kernel's fs_info record is 480 bytes");
static_assert(offsetof(fs_info, device_name) == 64 && offsetof(fs_info, fsh_name) == 448, "fs_info layout");

constexpr uint32_t B_FS_IS_READONLY = 0x1;
constexpr uint32_t B_FS_IS_PERSISTENT = 0x4;
constexpr uint32_t B_FS_HAS_MIME = 0x10000;
constexpr uint32_t B_FS_HAS_ATTR = 0x20000;
constexpr uint32_t B_FS_HAS_QUERY = 0x40000;
// What every volume offers (0x70004).
constexpr uint32_t FS_INFO_FLAGS = B_FS_IS_PERSISTENT | B_FS_HAS_MIME | B_FS_HAS_ATTR | B_FS_HAS_QUERY;
constexpr int64_t FS_INFO_IO_SIZE = 262144;
extern const char g_FileSystemHandlerName[];  // "KOMUv0"

// Mask bits of KOMU_wfsstat; other bits are ignored.
constexpr uint32_t WFSSTAT_NAME = 0x1;       // volume_name becomes the volume name
constexpr uint32_t WFSSTAT_READONLY = 0x2;   // bit 0 of flags becomes the read-only state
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
