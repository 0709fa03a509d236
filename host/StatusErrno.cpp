// The status-to-errno table (see StatusErrno.h).
#include "host/StatusErrno.h"

#include <cerrno>

#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komuhost {

namespace {

// The platform numbers its POSIX errors from this base upwards; the file
// system answers a few of them directly.
constexpr status_t kPosixBase = static_cast<status_t>(0x80007000u);

struct StatusErrno {
  status_t status;
  int error;
};

// One line per status. Most codes have the one errno of the same meaning;
// the others say why they map as they do.
constexpr StatusErrno kTable[] = {
    {B_NO_MEMORY, ENOMEM},
    {B_IO_ERROR, EIO},
    {B_PERMISSION_DENIED, EACCES},
    {B_BAD_INDEX, EINVAL},          // an index number out of range: a bad argument
    {B_BAD_TYPE, EINVAL},           // a type code that does not fit the value or index
    {B_BAD_VALUE, EINVAL},
    {B_MISMATCHED_VALUES, EINVAL},
    {B_NAME_NOT_FOUND, ENOENT},
    {B_NAME_IN_USE, EEXIST},
    {B_TIMED_OUT, ETIMEDOUT},
    {B_INTERRUPTED, EINTR},
    {B_WOULD_BLOCK, EAGAIN},
    {B_CANCELED, ECANCELED},
    {B_NO_INIT, ENXIO},             // the volume is not (or no longer) there
    {B_BUSY, EBUSY},
    {B_NOT_ALLOWED, EPERM},         // owner or root only: EPERM, as chmod and chown answer
    {B_BAD_SEM_ID, EIO},            // a lock vanished under a request: the object is unusable
    {B_NO_MORE_SEMS, ENOMEM},       // no semaphore left for a new object or cookie
    {B_BAD_ADDRESS, EFAULT},
    {B_FILE_ERROR, EBADF},          // a handle or view that cannot do this (e.g. a link view's stat)
    {B_FILE_NOT_FOUND, ENOENT},
    {B_FILE_EXISTS, EEXIST},
    {B_ENTRY_NOT_FOUND, ENOENT},
    {B_NAME_TOO_LONG, ENAMETOOLONG},
    {B_NOT_A_DIRECTORY, ENOTDIR},
    {B_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
    {B_DEVICE_FULL, ENOSPC},
    {B_READ_ONLY_DEVICE, EROFS},
    {B_IS_A_DIRECTORY, EISDIR},
    {B_NO_MORE_FDS, EMFILE},
    {B_CROSS_DEVICE_LINK, EXDEV},
    {B_LINK_LIMIT, ELOOP},
    {B_BUSTED_PIPE, EPIPE},
    {B_UNSUPPORTED, ENOSYS},        // an empty slot: the operation is not offered
    {B_PARTITION_TOO_SMALL, ENOSPC},
    {kPosixBase + 1, E2BIG},
    {B_EDEADLK, EDEADLK},           // a write lock that could not be had after its retries
    {kPosixBase + 4, EFBIG},        // a position or size beyond what a file or attribute holds
    {kPosixBase + 5, EMLINK},
    {kPosixBase + 9, ENOSYS},
    {kPosixBase + 10, ENOTTY},      // an unknown ioctl command
    {kPosixBase + 17, ERANGE},
    {KOMU_INVALID_IOCTL, ENOTTY},   // a control code the volume does not know
};

}  // namespace

bool StatusHasErrno(status_t status, int* error) {
  if (status == B_OK) {
    *error = 0;
    return true;
  }
  for (const StatusErrno& entry : kTable) {
    if (entry.status == status) {
      *error = entry.error;
      return true;
    }
  }
  return false;
}

int ErrnoForAttributeStatus(status_t status, const char* operation) {
  return status == B_ENTRY_NOT_FOUND ? ENODATA : ErrnoForStatus(status, operation);
}

int ErrnoForStatus(status_t status, const char* operation) {
  int error = 0;
  if (StatusHasErrno(status, &error)) return error;
  kernel::dprintf("komufs: %s answered status %d (0x%08X), which has no errno; answering EIO.\n",
                  operation != nullptr ? operation : "?", static_cast<int>(status),
                  static_cast<unsigned>(status));
  return EIO;
}

}  // namespace komuhost
