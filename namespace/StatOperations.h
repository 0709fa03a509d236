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
//   3. A size change gives back or reserves exactly the difference against the
//      volume's limit; a failed growth leaves dataSize, the file's memory and
//      totalFileSize as they were. Bytes past dataSize always read as zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/KernelTypes.h"

// The kernel's stat record: 60 bytes, little-endian, no padding. The field
// names drop the usual st_ prefix, which the C library defines as macros for
// some of them.
struct __attribute__((packed)) komu_stat {
  int32_t dev;       // 0: the volume's nsid
  int64_t ino;       // 4: the node as passed, view code included
  uint32_t mode;     // 12: type and permission bits
  int32_t nlink;     // 16: main parent (1) plus QELT links; 0 for a view
  uint32_t uid;      // 20
  uint32_t gid;      // 24
  int64_t size;      // 28: GetUserFileSize
  int32_t rdev;      // 36: 0
  int32_t blksize;   // 40: STAT_BLOCK_SIZE
  int32_t atime;     // 44: seconds since 1970 (low 32 bits of the quotient)
  int32_t mtime;     // 48
  int32_t ctime;     // 52
  int32_t crtime;    // 56
};
static_assert(sizeof(komu_stat) == 60, "the kernel's stat record is 60 bytes");
static_assert(offsetof(komu_stat, size) == 28 && offsetof(komu_stat, crtime) == 56, "stat layout");

// st_blksize: the best transfer size (256 KiB, as the volume's io_size).
constexpr int32_t STAT_BLOCK_SIZE = 0x40000;
// Mode shown by a fake symbolic link view: S_IFLNK and rwx for everybody.
constexpr uint32_t FAKE_SYMBOLIC_LINK_MODE = 0xA1FF;
// On a read-only volume the low byte of a mode is ANDed with this: it clears
// the three write bits (0x80 owner, 0x10 group, 0x02 others) and nothing else.
constexpr uint32_t READ_ONLY_MODE_LOW_BYTE_MASK = 0x6D;
// Largest size wstat sets: the largest a write can reach (MAX_FILE_POSITION).
constexpr int64_t MAX_WSTAT_FILE_SIZE = 0x70000000;

// The kernel's change mask of KOMU_wstat; other bits are ignored.
constexpr uint32_t WSTAT_MODE = 0x01;    // low 12 bits of mode
constexpr uint32_t WSTAT_UID = 0x02;
constexpr uint32_t WSTAT_GID = 0x04;
constexpr uint32_t WSTAT_SIZE = 0x08;    // files only
constexpr uint32_t WSTAT_ATIME = 0x10;
constexpr uint32_t WSTAT_MTIME = 0x20;   // moves the object in last_modified
constexpr uint32_t WSTAT_CRTIME = 0x40;

// ---- Vnode operations (fs_entry slots 28, 29) ------------------------------------
// Fills all 60 bytes of *st for node (an object or its fake symbolic link
// view), after catching a file's size up. 0; -1 for a missing record, an
// invalid volume or node; ReadLock's status.
int KOMU_rstat(void* ns, void* node, komu_stat* st);
// Changes what mask selects, taking the values from *st (times in seconds).
// 0; -1 (invalid volume, node or missing record); B_FILE_ERROR (a fake view);
// B_READ_ONLY_DEVICE; WriteLock's status; B_NOT_ALLOWED (mode, gid and times:
// not owner or root; uid: not root); for a size: PermissionAllowed's status,
// B_IS_A_DIRECTORY (not a file) or B_DEVICE_FULL (growth not reserved or no
// memory; the size stays).
int KOMU_wstat(void* ns, void* node, const komu_stat* st, uint32_t mask);

// ---- Extension of the fs_entry interface: precise dates and sizes -----------------
// Not slots of fs_entry and unknown to the platform's kernel: two calls for a
// host that serves programs expecting sub-second dates, dates before 1970 or
// after 2038, and 64-bit sizes (the Linux daemon). They take the same
// arguments first, make the same tests in the same order, take the same locks
// and send the same notifications as KOMU_rstat and KOMU_wstat, whose paths
// they share.

// An object's four dates as stored and its size, read together.
struct komu_precise_stat {
  int64_t accessDate;        // microseconds since 1970-01-01 UTC, signed
  int64_t modificationDate;
  int64_t statusChangeDate;
  int64_t creationDate;
  uint64_t size;             // GetUserFileSize, after the size catch-up
};

// KOMU_rstat that also (or, with st nullptr, only) fills *precise, from the
// same reading under the same lock, so that the record, the dates and the
// size agree. -1 when precise is nullptr; otherwise KOMU_rstat's answers.
int KOMU_rstat_precise(void* ns, void* node, komu_stat* st, komu_precise_stat* precise);

// Dates for KOMU_wstat_precise, in microseconds since 1970-01-01 UTC.
struct komu_precise_times {
  int64_t accessDate;        // read with WSTAT_ATIME
  int64_t modificationDate;  // read with WSTAT_MTIME
  int64_t creationDate;      // read with WSTAT_CRTIME
};
// Extra mask bits of KOMU_wstat_precise: set the access or modification date
// to the current time. Allowed to the owner, root, and anybody with write
// permission on the object (as setting both times to now is on POSIX
// systems); a refusal answers PermissionAllowed's status. Each implies its
// date's WSTAT_ bit and wins over the value in *times.
constexpr uint32_t KOMU_WSTAT_ATIME_NOW = 0x1000;
constexpr uint32_t KOMU_WSTAT_MTIME_NOW = 0x2000;

// KOMU_wstat with the three settable dates taken from *times at full
// precision instead of the record's seconds. st is read only for WSTAT_MODE,
// WSTAT_UID, WSTAT_GID and WSTAT_SIZE and may be nullptr without them; times
// is read only for WSTAT_ATIME, WSTAT_MTIME and WSTAT_CRTIME and may be
// nullptr without them. A record needed and missing answers -1. Otherwise the
// answers, rules, order, index upkeep and notification of KOMU_wstat, with
// one difference: a modification date this call sets stands. KOMU_wstat ends
// by publishing the file's size, which dates the file now whenever the size
// moves, also when it was only left pending by earlier writes; here the size
// is published and then the date asked for is put back, so that a program
// restoring a file's times right after writing it (as copying and unpacking
// tools do) keeps them.
int KOMU_wstat_precise(void* ns, void* node, const komu_stat* st, uint32_t mask,
                       const komu_precise_times* times);
