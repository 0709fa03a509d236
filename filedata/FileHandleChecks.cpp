// The argument tests, position clamp and size publication shared by the
// file operations.
#include "filedata/FileHandleChecks.h"

#include "attrindex/IndexMaintenance.h"
#include "filedata/FileOperations.h"
#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

// Admits calls on an open file handle and publishes the changes they make to a file's size and
// contents. BeginDataTransfer checks the arguments, takes the cookie's semaphore, then the
// object's lock, and EndDataTransfer undoes this in reverse. Growth goes through GrowFileSizeTo,
// which publishes at once or marks the change as pending, depending on the time since the last
// notification. The publishing functions take no lock themselves, so the file must already be
// locked by their caller.
bool FileHandleNodeIsAcceptable(void* node) {
  uintptr_t viewCode = ViewCodeOf(node);
  if (viewCode == VIEW_FAKE_SYMBOLIC_LINK) return true;
  // The view code is tested first, so IsValidFSO only gets a pointer that carries no view code.
  return viewCode == VIEW_OBJECT && IsValidFSO(static_cast<FSO*>(node));
}

status_t CheckFileHandleArguments(const char* operation, void* ns, void* node, void* cookie) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("%s: invalid input disk volume pointer $%X.\n", operation, Low32(volume));
    return B_ERROR;
  }
  if (!FileHandleNodeIsAcceptable(node)) {
    kernel::dprintf("%s: invalid input FSO pointer $%X.\n", operation, Low32(node));
    return B_ERROR;
  }
  FileCookie* fileCookie = static_cast<FileCookie*>(cookie);
  // The whole node value is compared, view code included: a cookie opened on an FSO is refused
  // when the call passes that FSO + 1.
  if (fileCookie == nullptr || fileCookie->node != node) {
    kernel::dprintf("%s: %s doesn't match cookie!\n", operation, FSOAsString(node));
    return B_BAD_VALUE;
  }
  return B_OK;
}

uint64_t ClampFilePosition(off_t position) {
  if (position < 0) return 0;
  return static_cast<uint64_t>(position);  // off_t never passes MAX_FILE_POSITION
}

status_t AcquireFileCookie(const char* operation, FileCookie* cookie, void* node) {
  // The wait can be interrupted by a signal, so a failure means the semaphore is not held and must
  // not be released.
  status_t status = kernel::acquire_sem_etc(cookie->semaphore, 1, B_CAN_INTERRUPT, 0);
  if (status != B_OK) {
    kernel::dprintf("%s: failed to aquire cookie semaphore for %s, semaphoreID is %d, error %d.\n",
                    operation, FSOAsString(node), static_cast<int>(cookie->semaphore),
                    static_cast<int>(status));
  }
  return status;
}

status_t BeginDataTransfer(const char* operation, void* ns, void* node, void* cookieArgument, bool forWriting,
                           bool* objectLocked) {
  *objectLocked = false;
  status_t status = CheckFileHandleArguments(operation, ns, node, cookieArgument);
  if (status != B_OK) return status;
  FileCookie* cookie = static_cast<FileCookie*>(cookieArgument);
  status = AcquireFileCookie(operation, cookie, node);
  if (status != B_OK) return status;
  // Tested only with the semaphore held, so a close using the same cookie cannot slip in between
  // this test and the transfer.
  if (!cookie->isOpen) {
    kernel::dprintf("%s: %s has been closed previously!\n", operation, FSOAsString(node));
    kernel::release_sem(cookie->semaphore);
    return B_ERROR;
  }
  if (ViewCodeOf(node) == VIEW_OBJECT) {
    FSO* fso = static_cast<FSO*>(node);
    status = forWriting ? WriteLock(fso) : ReadLock(fso);
    if (status != B_OK) {
      kernel::dprintf("%s: Unable to get %s lock on %s!\n", operation, forWriting ? "write" : "read",
                      FSOAsString(node));
      kernel::release_sem(cookie->semaphore);
      return status;
    }
    *objectLocked = true;
  }
  return B_OK;
}

// Both flags must be those of the matching BeginDataTransfer, since forWriting picks the kind of
// unlock.
void EndDataTransfer(void* node, void* cookieArgument, bool forWriting, bool objectLocked) {
  if (objectLocked) {
    FSO* fso = static_cast<FSO*>(node);
    if (forWriting) {
      WriteUnlock(fso);
    } else {
      ReadUnlock(fso);
    }
  }
  kernel::release_sem(static_cast<FileCookie*>(cookieArgument)->semaphore);
}

bool FileChangePending(const FSO* file) {
  // Any difference counts, shrinking too: 100 published and 40 now is pending. An overwrite that
  // keeps the size shows only in contentsChangePending.
  return file->file.publishedSize != file->file.dataSize || file->file.contentsChangePending != 0;
}

void PublishFileSizeAndContents(DiskVolume* volume, FSO* file) {
  // Taken before the index update, so that nothing the update does to publishedSize can affect the
  // choice below.
  bool sizeMoves = file->file.publishedSize != file->file.dataSize;
  UpdateSizeIndexWithNewFileSize(volume, file);
  bool overwritten = file->file.contentsChangePending != 0;
  file->file.contentsChangePending = 0;
  if (overwritten && !sizeMoves) ChangeFSODates(volume, file, DATE_MASK_MODIFICATION | DATE_MASK_STATUS_CHANGE, DATE_NOW);
}

void GrowFileSizeTo(const char* operation, DiskVolume* volume, FSO* file, uint64_t end) {
  FileExtension& data = file->file;
  // Never shrinks the file: an end of 50 in a file of 80 bytes changes nothing.
  if (end <= data.dataSize) return;
  data.dataSize = end;
  bigtime_t now = kernel::system_time();
  if (now < data.lastSizeNotifyTime + SIZE_NOTIFY_INTERVAL) {
    data.sizeChangePending = 1;
  } else {
    PublishFileSize(operation, volume, file, now);
  }
}

void PublishFileSize(const char* operation, DiskVolume* volume, FSO* file, bigtime_t now) {
  PublishFileSizeAndContents(volume, file);
  status_t status = kernel::notify_listener(B_STAT_CHANGED, volume->nsid, 0, 0, VnodeIDOf(file), nullptr);
  if (status != B_OK) {
    kernel::dprintf("%s: B_STAT_CHANGED notification for %s, error code %d.\n", operation,
                    FSOAsString(file), static_cast<int>(status));
  }
  // Set even when the notification failed, so a failure is logged but does not leave the size
  // pending.
  file->file.lastSizeNotifyTime = now;
  file->file.sizeChangePending = 0;
}
