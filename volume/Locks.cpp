// Readers-writer locks on object semaphores and on the live query list
// semaphore. A reader takes one unit, a writer all LOCK_CAPACITY units; a
// reader converting to a writer asks for the remaining units on top of its own.
#include "volume/Locks.h"

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// One attempt of a write lock or a conversion waits this long.
constexpr bigtime_t WRITE_ATTEMPT_TIMEOUT = 3000000;
// Timeouts tolerated before giving up: the fourth one ends the wait, so there
// are at most four attempts and three pauses.
constexpr int MAX_TOLERATED_TIMEOUTS = 3;
// A reader with the give-up flag waits this long.
constexpr bigtime_t IMPATIENT_READ_TIMEOUT = 500000;

// The semaphore of a lockable object, or -1 for a missing or dead record.
sem_id SemaphoreOf(const FSO* fso) { return IsValidFSO(fso) ? fso->semaphoreID : -1; }

// The retry loop shared by WriteLock and ConvertReadLockToWriteLock. Answers
// 0, B_TIMED_OUT after the last tolerated timeout, or the kernel's error.
status_t AcquireWithRetries(sem_id semaphore, int32_t units) {
  int timeouts = 0;
  uint32_t seed = 0;
  for (;;) {
    const status_t status =
        kernel::acquire_sem_etc(semaphore, units, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT, WRITE_ATTEMPT_TIMEOUT);
    if (status != B_TIMED_OUT) return status;
    if (++timeouts > MAX_TOLERATED_TIMEOUTS) return B_TIMED_OUT;
    RandomDelay(&seed);
  }
}

}  // namespace

status_t ReadLock(FSO* fso, bool giveUpAfterHalfSecond) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ReadLock can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status =
      giveUpAfterHalfSecond
          ? kernel::acquire_sem_etc(semaphore, READER_UNITS, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT,
                                    IMPATIENT_READ_TIMEOUT)
          : kernel::acquire_sem_etc(semaphore, READER_UNITS, B_CAN_INTERRUPT, 0);
  if (status == B_OK) return B_OK;
  kernel::dprintf("KOMU:ReadLock failed to aquire semaphore for %s, semaphoreID is %d, error %d.\n",
                  FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(status));
  return status == B_TIMED_OUT ? B_EDEADLK : status;
}

status_t ReadUnlock(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ReadUnlock can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = kernel::release_sem(semaphore);
  if (status == B_OK) return B_OK;
  kernel::dprintf("KOMU:ReadUnlock failed to release semaphore for %s, semaphoreID is %d, error %d.\n",
                  FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

status_t WriteLock(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:WriteLock can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = AcquireWithRetries(semaphore, WRITER_UNITS);
  if (status == B_OK) return B_OK;
  if (status == B_TIMED_OUT) {
    kernel::dprintf(
        "KOMU:WriteLock timed out too many times, maybe there is a real deadlock?  Failed to aquire semaphore for "
        "%s, semaphoreID is %d, returning error %d (EDEADLK).\n",
        FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(B_EDEADLK));
    return B_EDEADLK;
  }
  kernel::dprintf("KOMU:WriteLock failed to aquire semaphore for %s, semaphoreID is %d, error %d.\n",
                  FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

status_t WriteUnlock(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:WriteUnlock can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = kernel::release_sem_etc(semaphore, WRITER_UNITS, 0);
  if (status == B_OK) return B_OK;
  kernel::dprintf("KOMU:WriteUnlock failed to release semaphore for %s, semaphoreID is %d, error %d.\n",
                  FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

status_t ConvertReadLockToWriteLock(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ConvertReadLockToWriteLock can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = AcquireWithRetries(semaphore, WRITER_UNITS - READER_UNITS);
  if (status == B_OK) return B_OK;
  if (status == B_TIMED_OUT) {
    kernel::dprintf(
        "KOMU:ConvertReadLockToWriteLock timed out too many times, maybe there is a real deadlock?  Failed to "
        "convert semaphore for %s, semaphoreID is %d, returning error %d (EDEADLK).\n",
        FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(B_EDEADLK));
    return B_EDEADLK;
  }
  kernel::dprintf("KOMU:ConvertReadLockToWriteLock failed to convert lock for %s, semaphoreID is %d, error %d.\n",
                  FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

// ---- Live query list ---------------------------------------------------------

namespace {

sem_id LiveQuerySemaphoreOf(const DiskVolume* volume) {
  return IsValidVolume(volume) ? volume->liveQueryListSemaphoreID : -1;
}

}  // namespace

status_t ReadLockLiveQueryList(DiskVolume* volume) {
  const sem_id semaphore = LiveQuerySemaphoreOf(volume);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ReadLockLiveQueryList: liveQueryListSemaphoreID is %d.\n", static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = kernel::acquire_sem_etc(semaphore, READER_UNITS, B_CAN_INTERRUPT, 0);
  if (status == B_OK) return B_OK;
  kernel::dprintf("KOMU:ReadLockLiveQueryList: Failed to aquire semaphore, error %d.\n", static_cast<int>(status));
  return status;
}

status_t ReadUnlockLiveQueryList(DiskVolume* volume) {
  const sem_id semaphore = LiveQuerySemaphoreOf(volume);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ReadUnlockLiveQueryList: liveQueryListSemaphoreID is %d.\n", static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = kernel::release_sem(semaphore);
  if (status == B_OK) return B_OK;
  kernel::dprintf("KOMU:ReadUnlockLiveQueryList: Failed to release semaphore, semaphoreID is %d, error %d.\n",
                  static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

status_t WriteLockLiveQueryList(DiskVolume* volume) {
  const sem_id semaphore = LiveQuerySemaphoreOf(volume);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:WriteLockLiveQueryList: SemaphoreID is %d.\n", static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = kernel::acquire_sem_etc(semaphore, WRITER_UNITS, B_CAN_INTERRUPT, 0);
  if (status == B_OK) return B_OK;
  kernel::dprintf(
      "KOMU:WriteLockLiveQueryList: failed to aquire semaphore, liveQueryListSemaphoreID is %d, error %d.\n",
      static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

status_t WriteUnlockLiveQueryList(DiskVolume* volume) {
  const sem_id semaphore = LiveQuerySemaphoreOf(volume);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:WriteUnlockLiveQueryList: SemaphoreID is %d.\n", static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = kernel::release_sem_etc(semaphore, WRITER_UNITS, 0);
  if (status == B_OK) return B_OK;
  kernel::dprintf(
      "KOMU:WriteUnlockLiveQueryList: failed to release semaphore, liveQueryListSemaphoreID is %d, error %d.\n",
      static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}
