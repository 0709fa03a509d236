// Open files, reading and writing: the kernel's file operations on a volume
// (fs_entry slots 19 to 23 and 26) and the control commands of KOMU_ioctl.
//
// Thread safety:
//   - Any number of threads may call at once. A call made with a cookie takes
//     the cookie's semaphore first, then the object's lock (read lock for
//     KOMU_read, write lock for KOMU_write for the whole call, so a reader
//     sees a write completely or not at all).
//   - KOMU_open holds the object's lock (a write lock when truncating) only
//     while it tests permissions and truncates.
//   - KOMU_free_cookie takes no cookie semaphore and takes the file's write
//     lock for the deferred size and access-date updates.
//   - KOMU_ioctl takes no lock; maxTotalFileSize is one aligned word.
//   - totalFileSize is changed only with kernel::atomic_add.
//
// Invariants:
//   1. A file's dataSize is always current (reads use it); publishedSize, the
//      size index and B_STAT_CHANGED follow it at most once per
//      SIZE_NOTIFY_INTERVAL while a handle writes, and at the latest when the
//      handle's cookie is freed (sizeChangePending marks the gap).
//   2. After every write the file's share of totalFileSize equals dataSize:
//      whatever was reserved and not written is given back.
//   3. File offsets are unsigned 64-bit; positions from the kernel are clamped
//      to 0..MAX_FILE_POSITION and no write ends beyond MAX_FILE_POSITION.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/KernelTypes.h"
#include "volume/HostFacing.h"  // open modes, MAX_FILE_POSITION, control codes

struct DiskVolume;
struct FSO;

// A growing file publishes its size at most once per this many microseconds
// of kernel time.
constexpr bigtime_t SIZE_NOTIFY_INTERVAL = 2000000;
// A write that needs memory asks for at least this much more than it holds,
// so that appending in small pieces does not allocate every time.
constexpr uint32_t MINIMUM_FILE_GROWTH = 2048;

// ---- Vnode operations (fs_entry slots 19, 20, 21, 22, 23, 26) ------------------
// Every operation answers -1 for an invalid volume or node; the cookie-taking
// ones answer B_BAD_VALUE for a missing cookie or one made for another node.

// Opens node (a file, any other object, or a fake symbolic link view). 0 and
// a new cookie in *cookie, owned by the caller until KOMU_free_cookie; or a
// status (lock, permission, B_NO_MEMORY, semaphore creation) and nothing made.
int KOMU_open(void* ns, void* node, int openMode, void** cookie);
// KOMU_open with the permission test left out when checkPermissions is
// false: for a file its creator has just made, which the creator may open
// with the access it asked whatever the file's mode.
int OpenFileCookie(void* ns, void* node, int openMode, bool checkPermissions, void** cookie);
// Marks the cookie closed; B_FILE_ERROR when it was closed already.
int KOMU_close(void* ns, void* node, void* cookie);
// Publishes what the handle left pending (access date, size) and destroys the
// cookie. Answers 0 once the cookie is valid; the cookie is gone afterwards.
int KOMU_free_cookie(void* ns, void* node, void* cookie);
// Copies from the file at position into buffer; *length comes back as the
// number of bytes copied (0 on every failure).
int KOMU_read(void* ns, void* node, void* cookie, off_t position, void* buffer, size_t* length);
// Copies buffer into the file at position (at the end in append mode);
// *length comes back as the number of bytes written. A partial write answers
// 0 with the shorter length; B_DEVICE_FULL when nothing could be written.
int KOMU_write(void* ns, void* node, void* cookie, off_t position, const void* buffer,
               size_t* length);
// The control commands above. The buffer length is not used.
int KOMU_ioctl(void* ns, void* node, void* cookie, int command, void* buffer, size_t length);

// ---- Publishing a file's size (also used by stat) -----------------------------------
// Requires the file's write lock. Brings publishedSize and the size index up
// to dataSize, sends B_STAT_CHANGED (a failure is only reported, by
// operation), records now as the last notification time and clears
// sizeChangePending.
void PublishFileSize(const char* operation, DiskVolume* volume, FSO* file, bigtime_t now);
// Requires the file's write lock. Grows dataSize to end (nothing when it is
// not larger) and publishes the size, or, within SIZE_NOTIFY_INTERVAL of the
// last notification, marks it pending.
void GrowFileSizeTo(const char* operation, DiskVolume* volume, FSO* file, uint64_t end);
// Requires the file's write lock. The size index follows dataSize
// (UpdateSizeIndexWithNewFileSize, which dates the file now when the size
// moves); a write that changed data but not the size, not yet shown in the
// dates (contentsChangePending), sets the modification and status-change
// dates to now just the same, moving the file in last_modified.
void PublishFileSizeAndContents(DiskVolume* volume, FSO* file);
// Whether the file's size or contents changed since its dates were last
// brought up to date.
bool FileChangePending(const FSO* file);

// For a cookie that KOMU_open made but that was never handed to the kernel
// (a creation that failed after opening): deletes its semaphore and gives it
// back to the pool without publishing anything. Nothing for nullptr.
void DiscardUnusedFileCookie(DiskVolume* volume, void* cookie);
