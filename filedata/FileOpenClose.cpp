// Opening, closing and freeing file handles: KOMU_open, KOMU_close and
// KOMU_free_cookie.
#include <cstdio>

#include "attrindex/IndexMaintenance.h"
#include "filedata/FileBlocks.h"
#include "filedata/FileCookie.h"
#include "filedata/FileHandleChecks.h"
#include "filedata/FileOperations.h"
#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

constexpr int READ_ACCESS = 4;
constexpr int WRITE_ACCESS = 2;
// Write access or truncation asks for write permission.
constexpr int MODE_BITS_NEEDING_WRITE = KOMU_O_TRUNC | KOMU_O_ACCMODE;

// Write-only skips the read test, and read-write needs both permissions. A read-only open with
// truncation needs both too, since the truncation bit alone triggers the write test, yet its
// cookie still gets canWrite 0.
status_t CheckOpenPermissions(DiskVolume* volume, FSO* fso, int openMode) {
  if ((openMode & MODE_BITS_NEEDING_WRITE) != 0) {
    status_t status = PermissionAllowed(volume, fso, WRITE_ACCESS);
    if (status != B_OK) {
      kernel::dprintf("KOMU_open %s doesn't have required write access permission for contents (need the w flag).\n",
                      FSOAsString(fso));
      return status;
    }
  }
  if ((openMode & KOMU_O_ACCMODE) != KOMU_O_WRONLY) {
    status_t status = PermissionAllowed(volume, fso, READ_ACCESS);
    if (status != B_OK) {
      kernel::dprintf("KOMU_open %s doesn't have required read access permission for contents (need the r flag).\n",
                      FSOAsString(fso));
      return status;
    }
  }
  return B_OK;
}

// `truncate` must be the value that chose the lock in KOMU_open, or the wrong kind of lock is
// released.
void UnlockAfterOpen(FSO* fso, bool truncate) {
  if (truncate) {
    WriteUnlock(fso);
  } else {
    ReadUnlock(fso);
  }
}

// Makes the cookie and its semaphore; nullptr after a message and with
// *status set when either fails (nothing stays allocated).
FileCookie* MakeFileCookie(DiskVolume* volume, FSO* fso, void* node, status_t* status) {
  FileCookie* cookie = static_cast<FileCookie*>(volume->poolAllocate(volume->poolHandle, sizeof(FileCookie)));
  if (cookie == nullptr) {
    kernel::dprintf("KOMU_open: unable to create cookie when opening %s, out of memory.\n", FSOAsString(node));
    *status = B_NO_MEMORY;
    return nullptr;
  }
  char name[FILE_COOKIE_SEMAPHORE_NAME_LENGTH + 1];
  snprintf(name, sizeof(name), "FileCookie %s", fso->trueName != nullptr ? fso->trueName : "");
  sem_id semaphore = kernel::create_sem(1, name);
  if (semaphore < 0) {
    kernel::dprintf("KOMU_open: Unable to create semaphore for cookie for %s, error code %d!\n",
                    FSOAsString(node), static_cast<int>(semaphore));
    volume->poolFree(volume->poolHandle, cookie);
    *status = semaphore;
    return nullptr;
  }
  cookie->node = node;
  cookie->semaphore = semaphore;
  cookie->isOpen = 1;
  cookie->canRead = 0;
  cookie->canWrite = 0;
  cookie->appendMode = 0;
  cookie->keepAccessDate = 0;
  return cookie;
}

// Requires the file's write lock: publishes the access date after reads and
// the size after truncation or writes whose notification was held back.
void PublishWhatTheHandleLeftPending(DiskVolume* volume, FSO* file) {
  if (file->file.accessDatePending) {
    ChangeFSODates(volume, file, DATE_MASK_ACCESS, DATE_NOW);
    file->file.accessDatePending = 0;
  }
  if (file->file.sizeChangePending || file->file.contentsChangePending != 0) {
    PublishFileSize("KOMU_free_cookie", volume, file, kernel::system_time());
  }
}

}  // namespace

int KOMU_open(void* ns, void* node, int openMode, void** cookieOut) {
  return OpenFileCookie(ns, node, openMode, true, cookieOut);
}

int OpenFileCookie(void* ns, void* node, int openMode, bool checkPermissions, void** cookieOut) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_open: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  bool isView = false;
  FSO* fso = ValidFSOOfNode(node, &isView);
  if (fso == nullptr) {
    kernel::dprintf("KOMU_open: invalid input FSO $%X.\n", Low32(node));
    return B_ERROR;
  }
  if (cookieOut == nullptr) {
    kernel::dprintf("KOMU_open: NULL cookie pointer for %s, kernel bug!\n", FSOAsString(node));
    return B_ERROR;
  }

  // A view has no lock and no permissions of its own; it is only ever a
  // handle for close and ioctl.
  bool truncate = (openMode & KOMU_O_TRUNC) != 0;
  if (!isView) {
    status_t status = truncate ? WriteLock(fso) : ReadLock(fso);
    if (status != B_OK) {
      if (truncate) {
        kernel::dprintf("KOMU_open: unable to get write lock for %s.\n", FSOAsString(fso));
      } else {
        kernel::dprintf("KOMU_open unable to get read lock for %s.\n", FSOAsString(fso));
      }
      return status;
    }
    status = checkPermissions ? CheckOpenPermissions(volume, fso, openMode) : B_OK;
    if (status != B_OK) {
      UnlockAfterOpen(fso, truncate);
      return status;
    }
  }

  status_t status = B_OK;
  FileCookie* cookie = MakeFileCookie(volume, fso, node, &status);
  if (cookie == nullptr) {
    if (!isView) UnlockAfterOpen(fso, truncate);
    return status;
  }
  // A special file's handle neither reads nor writes: its kernel gives it
  // its behaviour, and the volume keeps no data for it.
  bool isRealFile = !isView && fso->kind == FSO_KIND_FILE && !IsSpecialFile(fso);
  if (isRealFile) {
    int accessMode = openMode & KOMU_O_ACCMODE;
    cookie->canRead = accessMode != KOMU_O_WRONLY;
    cookie->canWrite = accessMode != KOMU_O_RDONLY;
    cookie->appendMode = (openMode & KOMU_O_APPEND) != 0;
    cookie->keepAccessDate = (openMode & KOMU_O_NOATIME) != 0;
    if (truncate) {
      // The size index and B_STAT_CHANGED follow when the handle is freed,
      // at a write after the throttle interval, or at a stat.
      DeallocateFileContents(volume, fso);
      fso->file.sizeChangePending = 1;
    }
  }
  *cookieOut = cookie;
  if (!isView) UnlockAfterOpen(fso, truncate);
  return B_OK;
}

int KOMU_close(void* ns, void* node, void* cookieArgument) {
  status_t status = CheckFileHandleArguments("KOMU_close", ns, node, cookieArgument);
  if (status != B_OK) return status;
  FileCookie* cookie = static_cast<FileCookie*>(cookieArgument);
  // KOMU_read and KOMU_write hold this semaphore throughout, so a close waits for a running
  // transfer to end. If the wait is interrupted, the cookie stays open.
  status = AcquireFileCookie("KOMU_close", cookie, node);
  if (status != B_OK) return status;
  if (!cookie->isOpen) {
    kernel::dprintf("KOMU_close: %s was closed earlier, no further operations allowed.\n", FSOAsString(node));
    status = B_FILE_ERROR;
  } else {
    // Closing only bars further transfers. Pending dates and sizes, packing and the cookie's
    // memory are left to KOMU_free_cookie.
    cookie->isOpen = 0;
  }
  kernel::release_sem(cookie->semaphore);
  return status;
}

int KOMU_free_cookie(void* ns, void* node, void* cookieArgument) {
  status_t status = CheckFileHandleArguments("KOMU_free_cookie", ns, node, cookieArgument);
  if (status != B_OK) return status;
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  FileCookie* cookie = static_cast<FileCookie*>(cookieArgument);
  // Only reported: the cookie is destroyed even when it was not closed.
  if (cookie->isOpen) {
    kernel::dprintf("KOMU_free_cookie: Bug!  %s is still open, should be closed!\n", FSOAsString(node));
  }

  // For a view this pointer is off by the view code. It is dereferenced only after the ViewCodeOf
  // test below has passed, so that test must stay first in the condition.
  FSO* fso = static_cast<FSO*>(node);
  bool locked = false;
  if (ViewCodeOf(node) == VIEW_OBJECT && fso->kind == FSO_KIND_FILE) {
    // Without the lock the cookie still goes, but the pending flags stay set on the file, where a
    // later handle's release can publish them.
    if (WriteLock(fso) != B_OK) {
      kernel::dprintf("KOMU_free_cookie: Unable to get write lock on %s, so won't send B_STAT_CHANGED notification or update \"size\" index.\n",
                      FSOAsString(fso));
    } else {
      locked = true;
      // Runs for read-only handles too, since they leave access dates behind; packing is kept to
      // handles that could write.
      PublishWhatTheHandleLeftPending(volume, fso);
      // What this handle wrote may have left slack in a collection; the
      // vnode may stay cached long after, so small files are packed now.
      if (cookie->canWrite) PackSmallFileMemory(volume, fso);
    }
  }

  // Reached on each path once the arguments are accepted, lock or no lock, so the cookie does not
  // outlive this call.
  kernel::delete_sem(cookie->semaphore);
  cookie->semaphore = -1;
  cookie->node = nullptr;
  volume->poolFree(volume->poolHandle, cookie);
  // Uses the local `fso` and `locked`, because the cookie has already gone back to the pool.
  if (locked) WriteUnlock(fso);
  return B_OK;
}

// Takes no lock and does not look at isOpen, which is still 1 here. If the open truncated the
// file, sizeChangePending stays set on it for a later publication.
void DiscardUnusedFileCookie(DiskVolume* volume, void* cookieArgument) {
  FileCookie* cookie = static_cast<FileCookie*>(cookieArgument);
  if (cookie == nullptr) return;
  kernel::delete_sem(cookie->semaphore);
  cookie->semaphore = -1;
  cookie->node = nullptr;
  volume->poolFree(volume->poolHandle, cookie);
}
