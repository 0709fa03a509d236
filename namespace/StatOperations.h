// Stat: the kernel's stat record of an object (fs_entry slots 28 and 29), and
// an extension of the fs_entry interface for hosts that need dates and sizes
// the 60-byte record cannot carry.
//
// The size an object shows is GetUserFileSize (volume/FSO.h), the same number
// the size index and queries use. A file's dataSize may run ahead of its
// publishedSize while it is written; a stat brings them together (the size
// catch-up): the file moves in the size index, its modification and status
// change dates become now, and node monitors get one B_STAT_CHANGED.
//
// Thread safety:
//   - KOMU_rstat holds the object's read lock while it reads the fields. To
//     catch a size up it gives the read lock back and takes the write lock
//     (then re-reads everything under it): two stats converting a shared read
//     lock would each wait for the other's unit. If the write lock cannot be
//     had, the read lock is taken again and the old size is shown.
//   - A fake symbolic link view is read without a lock: it shows the viewed
//     object's owner, group and dates.
//   - KOMU_wstat holds the object's write lock throughout, including its
//     notification and its size-index update. Index locks follow the order of
//     attrindex/IndexMaintenance.h.
//   - totalFileSize changes only by atomic_add, so size changes of different
//     files need no common lock.
//
// Invariants:
//   1. After a KOMU_rstat that got the write lock and after every KOMU_wstat
//      that changed anything, a file's publishedSize equals its dataSize.
//   2. A refused KOMU_wstat keeps the changes of the mask bits handled before
//      the refusal (in the order mode, uid, gid, size, atime, mtime, crtime)
//      and announces them with one B_STAT_CHANGED.
//   3. A shrink gives back the memory past the new end; a growth adds a hole
//      and reserves nothing. Bytes past dataSize always read as zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/KernelTypes.h"
#include "volume/HostFacing.h"  // komu_stat, the WSTAT_ mask and the precise extension

// st_blksize: the best transfer size (256 KiB, as the volume's io_size).
constexpr int32_t STAT_BLOCK_SIZE = 0x40000;
// Mode shown by a fake symbolic link view: S_IFLNK and rwx for everybody.
constexpr uint32_t FAKE_SYMBOLIC_LINK_MODE = 0xA1FF;
// On a read-only volume the low byte of a mode is ANDed with this: it clears
// the three write bits (0x80 owner, 0x10 group, 0x02 others) and nothing else.
constexpr uint32_t READ_ONLY_MODE_LOW_BYTE_MASK = 0x6D;
// Largest size wstat sets: the largest a write can reach (MAX_FILE_POSITION).
constexpr int64_t MAX_WSTAT_FILE_SIZE = static_cast<int64_t>(MAX_FILE_POSITION);

// ---- Vnode operations (fs_entry slots 28, 29) ------------------------------------
// Fills all 60 bytes of *st for node (an object or its fake symbolic link
// view), after catching a file's size up. 0; -1 for a missing record, an
// invalid volume or node; ReadLock's status.
int KOMU_rstat(void* ns, void* node, komu_stat* st);
// Changes what mask selects, taking the values from *st (times in seconds).
// 0; -1 (invalid volume, node or missing record); B_FILE_ERROR (a fake view);
// B_READ_ONLY_DEVICE; WriteLock's status; B_NOT_ALLOWED (mode, gid and times:
// not owner or root; uid: not root); for a size: PermissionAllowed's status,
// B_IS_A_DIRECTORY (not a file).
int KOMU_wstat(void* ns, void* node, const komu_stat* st, uint32_t mask);

// The precise extension, KOMU_rstat_precise and KOMU_wstat_precise, is declared
// with its records in volume/HostFacing.h, since hosts call it directly.
