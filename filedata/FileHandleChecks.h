// Shared pieces of the file operations: the argument tests every operation
// makes before it touches anything and the position clamp. Internal to
// filedata/ (the publication of a file's size is in FileOperations.h).
//
// Thread safety: the tests read only the records passed in.
#pragma once

#include <cstdint>

#include "filedata/FileCookie.h"
#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;

// True when node is acceptable to close, free_cookie, read and write: a fake
// symbolic link view (taken as it is, the cookie vouches for it) or an object
// that passes the stamp test. Other view codes are refused unread.
bool FileHandleNodeIsAcceptable(void* node);

// Applies the common tests of the cookie-taking operations in their fixed
// order (volume, node, cookie), printing "<operation>: ..." lines. 0, or the
// answer to give (-1 or B_BAD_VALUE).
status_t CheckFileHandleArguments(const char* operation, void* ns, void* node, void* cookie);

// A kernel position as a file offset: negative counts as 0, beyond
// MAX_FILE_POSITION as MAX_FILE_POSITION.
uint64_t ClampFilePosition(off_t position);

// Takes the cookie's semaphore; prints "<operation>: failed to aquire ..." on
// failure and answers the error.
status_t AcquireFileCookie(const char* operation, FileCookie* cookie, void* node);

// The opening of KOMU_read and KOMU_write: the argument tests, the cookie's
// semaphore, the closed test (-1) and, unless the node is a fake view, the
// object's read or write lock. 0 with all of it held (*objectLocked tells
// whether the object lock was taken); otherwise the answer, nothing held.
status_t BeginDataTransfer(const char* operation, void* ns, void* node, void* cookie, bool forWriting,
                           bool* objectLocked);
// Gives back what BeginDataTransfer took: the object lock, then the semaphore.
void EndDataTransfer(void* node, void* cookie, bool forWriting, bool objectLocked);
