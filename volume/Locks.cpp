// Readers-writer locks on object semaphores and on the live query list
// semaphore. A reader takes one unit, a writer all LOCK_CAPACITY units; a
// reader converting to a writer asks for the remaining units on top of its own.
#include "volume/Locks.h"

#include "avldup/AVLDupTree.h"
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
// Tries of WriteLockTryingFirst before it queues: with a yield between tries,
// about a millisecond.
constexpr int BUSY_LOCK_TRIES = 2000;

// The semaphore of a lockable object, or -1 for a missing or dead record.
sem_id SemaphoreOf(const FSO* fso) { return IsValidFSO(fso) ? fso->semaphoreID : -1; }

// A lockRank of 0 is read as LOCK_RANK_OBJECT, so a record whose rank was never set counts as an
// ordinary object. The gate's rank is also 0, so no object can be given it through this field.
int32_t RankOf(const FSO* fso) { return fso->lockRank != 0 ? static_cast<int32_t>(fso->lockRank) : LOCK_RANK_OBJECT; }
// The address as a number serves as the checker's key and as the sort key in WriteLockTwo.
// Comparing integers gives a definite order, which the language does not promise for < on pointers
// to unrelated objects.
uintptr_t KeyOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A reader of an index whose key tree is sharded also shares the tree's
// shards (avldup/AVLDupTree.h): upkeep changes the tree under the index's
// read lock (ReadLockForUpkeep), and a reader relies on the tree standing
// still for as long as it holds the read lock, as it did when every change
// took the write lock.
AVLDupTree* ShardedKeysOf(const FSO* fso) {
  if (!IsValidFSO(fso) || fso->kind != FSO_KIND_INDEX || !AVLDupIsSharded(fso->index.keyTree)) return nullptr;
  return fso->index.keyTree;
}

// Acquires units of an object's semaphore as the checker wants it told.
status_t AcquireChecked(const FSO* fso, sem_id semaphore, kernel::LockMode mode, uint32_t flags,
                        status_t (*acquire)(sem_id, int32_t, bigtime_t), int32_t units, bigtime_t timeout) {
  // The checker hears of the request before the wait starts, because a thread stuck in acquire
  // could no longer tell it anything.
  kernel::LockCheckBeforeAcquire(semaphore, RankOf(fso), KeyOf(fso), mode, flags);
  const status_t status = acquire(semaphore, units, timeout);
  // Only a success is recorded. A failed acquire holds no units, so the checker must not believe
  // that the thread has the lock.
  if (status == B_OK) kernel::LockCheckAcquired(semaphore, RankOf(fso), KeyOf(fso), mode, flags);
  return status;
}

// The retry loop shared by WriteLock and ConvertReadLockToWriteLock. Answers
// 0, B_TIMED_OUT after the last tolerated timeout, or the kernel's error.
// extraFlags: B_AHEAD_OF_WAITERS for a conversion, else 0.
status_t AcquireWithRetries(sem_id semaphore, int32_t units, uint32_t extraFlags) {
  // Both variables live across all attempts. The seed starts at 0 so that the first pause seeds it
  // from the clock and stack; later pauses advance it, which makes it unlikely that two colliding
  // threads keep pausing for equal times.
  int timeouts = 0;
  uint32_t seed = 0;
  for (;;) {
    const status_t status = kernel::acquire_sem_etc(
        semaphore, units, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT | extraFlags, WRITE_ATTEMPT_TIMEOUT);
    // Only a timeout is worth another attempt. Success, an interrupting signal and a bad semaphore
    // all leave the loop at once.
    if (status != B_TIMED_OUT) return status;
    // Timeouts 1, 2 and 3 go on to a pause and the fourth returns without one. The worst case is
    // four waits of 3 seconds plus three pauses of 4 to about 10 seconds, so roughly 24 to 42
    // seconds.
    if (++timeouts > MAX_TOLERATED_TIMEOUTS) return B_TIMED_OUT;
    // The thread is not queued while it sleeps, so others can take free units, but it keeps every
    // lock it held before the call, including a converter's own read unit.
    RandomDelay(&seed);
  }
}

status_t AcquireOnce(sem_id semaphore, int32_t units, bigtime_t timeout) {
  // A thread reading an object it reads already (an ordered phase allows it)
  // goes ahead of the queue: a writer queued before it waits for the unit
  // the thread holds, and would never be served while it waited behind it.
  const uint32_t ahead = kernel::ThreadHoldsLock(semaphore) ? B_AHEAD_OF_WAITERS : 0;
  // A timeout of 0 means no limit here: without B_RELATIVE_TIMEOUT the last argument is not used
  // as a time. AcquireIfFree passes the same 0 with the flag and gets the opposite, no wait at
  // all.
  return timeout > 0
             ? kernel::acquire_sem_etc(semaphore, units, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT | ahead, timeout)
             : kernel::acquire_sem_etc(semaphore, units, B_CAN_INTERRUPT | ahead, 0);
}

// Fits the retry loop to the signature AcquireChecked expects. The timeout is ignored, so the 0
// that WriteLock passes is neither a try nor an endless wait.
status_t AcquireForWriting(sem_id semaphore, int32_t units, bigtime_t) {
  return AcquireWithRetries(semaphore, units, 0);
}

// A timeout of 0: only units that are free now, and only with no one queued.
status_t AcquireIfFree(sem_id semaphore, int32_t units, bigtime_t) {
  return kernel::acquire_sem_etc(semaphore, units, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT, 0);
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
      AcquireChecked(fso, semaphore, kernel::LOCK_MODE_READ,
                     giveUpAfterHalfSecond ? kernel::LOCK_FLAG_TRY : kernel::LOCK_FLAG_NONE, AcquireOnce,
                     READER_UNITS, giveUpAfterHalfSecond ? IMPATIENT_READ_TIMEOUT : 0);
  if (status == B_OK) {
    if (AVLDupTree* keys = ShardedKeysOf(fso)) AVLDupHoldShards(keys);
    return B_OK;
  }
  kernel::dprintf("KOMU:ReadLock failed to aquire semaphore for %s, semaphoreID is %d, error %d.\n",
                  FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(status));
  return status == B_TIMED_OUT ? B_EDEADLK : status;
}

status_t ReadUnlockAfterUpkeep(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ReadUnlockAfterUpkeep can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = kernel::release_sem(semaphore);
  if (status == B_OK) {
    kernel::LockCheckReleased(semaphore);
    return B_OK;
  }
  kernel::dprintf("KOMU:ReadUnlockAfterUpkeep failed to release semaphore for %s, semaphoreID is %d, error %d.\n",
                  FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

status_t ReadUnlock(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ReadUnlock can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  if (AVLDupTree* keys = ShardedKeysOf(fso)) AVLDupReleaseShards(keys);
  const status_t status = kernel::release_sem(semaphore);
  if (status == B_OK) {
    kernel::LockCheckReleased(semaphore);
    return B_OK;
  }
  kernel::dprintf("KOMU:ReadUnlock failed to release semaphore for %s, semaphoreID is %d, error %d.\n",
                  FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

// Not for a thread that already reads the object: with its own unit out at most 999 are free, so
// the request for 1000 would run through every attempt and fail. Such a thread uses
// ConvertReadLockToWriteLock.
status_t WriteLock(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:WriteLock can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = AcquireChecked(fso, semaphore, kernel::LOCK_MODE_WRITE, kernel::LOCK_FLAG_NONE,
                                         AcquireForWriting, WRITER_UNITS, 0);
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

status_t ReadLockForUpkeep(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ReadLockForUpkeep can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  // Waits as a writer waits: a holder of the write lock that does not let go
  // ends the wait with B_EDEADLK, instead of a hang.
  const status_t status = AcquireChecked(fso, semaphore, kernel::LOCK_MODE_READ, kernel::LOCK_FLAG_NONE,
                                         AcquireForWriting, READER_UNITS, 0);
  if (status == B_OK) return B_OK;
  kernel::dprintf("KOMU:ReadLockForUpkeep failed to aquire semaphore for %s, semaphoreID is %d, error %d.\n",
                  FSOAsString(fso), static_cast<int>(semaphore), static_cast<int>(status));
  return status == B_TIMED_OUT ? B_EDEADLK : status;
}

// Prints nothing on failure, because WriteLockTryingFirst may call it 2000 times in a row and a
// busy lock is an expected answer.
status_t TryWriteLock(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) return B_BAD_SEM_ID;
  return AcquireChecked(fso, semaphore, kernel::LOCK_MODE_WRITE, kernel::LOCK_FLAG_TRY, AcquireIfFree,
                        WRITER_UNITS, 0);
}

// Between tries the thread holds no unit of this object and has no place in the queue, so a failed
// try costs other threads nothing but processor time.
status_t WriteLockTryingFirst(FSO* fso) {
  for (int attempt = 0; attempt < BUSY_LOCK_TRIES; attempt++) {
    const status_t status = TryWriteLock(fso);
    if (status == B_OK) return B_OK;
    if (status != B_TIMED_OUT) break;  // WriteLock below says what is wrong
    kernel::yield_cpu();
  }
  // Reached after 2000 busy tries, or at once after any other error. This call is reported to the
  // checker without the try flag, so callers must keep the lock order even though the tries are
  // exempt from it.
  return WriteLock(fso);
}

status_t WriteUnlock(FSO* fso) {
  const sem_id semaphore = SemaphoreOf(fso);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:WriteUnlock can't work with %s, semaphoreID is %d.\n", FSOAsString(fso),
                    static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  // All units go back in one call. It must follow a successful write lock or conversion: a thread
  // holding only a read unit would raise 999 free units to 1999, enough for a writer and 999
  // readers at the same time.
  const status_t status = kernel::release_sem_etc(semaphore, WRITER_UNITS, 0);
  if (status == B_OK) {
    kernel::LockCheckReleased(semaphore);
    return B_OK;
  }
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
  kernel::LockCheckBeforeConvert(semaphore);
  // The shards are given back first: upkeep holding the read lock may wait
  // for one of them, and must finish before the write lock can be had.
  AVLDupTree* keys = ShardedKeysOf(fso);
  if (keys != nullptr) AVLDupReleaseShards(keys);
  // Ahead of the queue: a writer queued before us waits for our reader's
  // unit, and would never be served while we waited behind it.
  const status_t status = AcquireWithRetries(semaphore, WRITER_UNITS - READER_UNITS, B_AHEAD_OF_WAITERS);
  if (status == B_OK) {
    kernel::LockCheckConverted(semaphore);
    return B_OK;
  }
  if (keys != nullptr) AVLDupHoldShards(keys);  // only the read lock is held, as before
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

// ---- Two objects ---------------------------------------------------------------

status_t WriteLockTwo(FSO* a, FSO* b, FSO** failed) {
  if (failed != nullptr) *failed = nullptr;
  // Locking one object twice would make the second request wait for the thread's own 1000 units
  // until it failed, so equal pointers take a single lock.
  if (a == b || b == nullptr) {
    status_t status = WriteLock(a);
    if (status != B_OK && failed != nullptr) *failed = a;
    return status;
  }
  // Calls with (x, y) and (y, x) both start at the lower address, so neither can hold one object
  // while waiting for the other in the opposite order. With a at 0x2000 and b at 0x1000, b goes
  // first. A null a sorts first and fails before b is touched; *failed is then nullptr, so callers
  // must test the status.
  bool aFirst = KeyOf(a) < KeyOf(b);  // the ordered phase's order
  FSO* first = aFirst ? a : b;
  FSO* second = aFirst ? b : a;
  // Both objects may have the same rank, which is allowed only inside a phase. It therefore has to
  // open before the first lock and be closed on the failure paths too.
  kernel::BeginOrderedLockPhase();
  status_t status = WriteLock(first);
  if (status == B_OK) {
    status = WriteLock(second);
    if (status != B_OK) {
      WriteUnlock(first);
      // From here on first names the object that could not be locked, which is what the common
      // exit below stores in *failed.
      first = second;
    }
  }
  // The phase covers only the taking of the locks. On success both are still held after it ends.
  kernel::EndOrderedLockPhase();
  if (status != B_OK && failed != nullptr) *failed = first;
  return status;
}

status_t WriteUnlockTwo(FSO* a, FSO* b) {
  // The same test as in WriteLockTwo, so that as many locks are given back as were taken.
  if (a == b || b == nullptr) return WriteUnlock(a);
  status_t first = WriteUnlock(b);
  // Runs even when b could not be unlocked; stopping early would leave a locked for good.
  status_t second = WriteUnlock(a);
  return first != B_OK ? first : second;
}

// ---- Conversion gate ---------------------------------------------------------

status_t EnterConversionGate(DiskVolume* volume) {
  // An invalid volume and one whose gate was deleted at unmount both end up as -1 here, so no
  // semaphore call is made for either.
  const sem_id semaphore = IsValidVolume(volume) ? volume->renameSemaphoreID : -1;
  if (semaphore < 0) {
    kernel::dprintf("KOMU:EnterConversionGate: renameSemaphoreID is %d.\n", static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  // Reported as a write lock because the semaphore is created with a single unit: one holder shuts
  // out everyone else.
  kernel::LockCheckBeforeAcquire(semaphore, LOCK_RANK_CONVERSION_GATE, KeyOf(volume), kernel::LOCK_MODE_WRITE,
                                 kernel::LOCK_FLAG_NONE);
  // There is no time limit, but a signal can still end the wait with an error. The caller is then
  // not behind the gate and must neither convert nor leave it.
  const status_t status = kernel::acquire_sem_etc(semaphore, 1, B_CAN_INTERRUPT, 0);
  if (status == B_OK) {
    kernel::LockCheckAcquired(semaphore, LOCK_RANK_CONVERSION_GATE, KeyOf(volume), kernel::LOCK_MODE_WRITE,
                              kernel::LOCK_FLAG_NONE);
    return B_OK;
  }
  kernel::dprintf("KOMU:EnterConversionGate: Failed to aquire semaphore %d, error %d.\n",
                  static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

// Call this once for each successful entry. An extra release would raise the count to 2 and let
// two converters in together.
status_t LeaveConversionGate(DiskVolume* volume) {
  const sem_id semaphore = IsValidVolume(volume) ? volume->renameSemaphoreID : -1;
  if (semaphore < 0) {
    kernel::dprintf("KOMU:LeaveConversionGate: renameSemaphoreID is %d.\n", static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = kernel::release_sem(semaphore);
  if (status == B_OK) {
    kernel::LockCheckReleased(semaphore);
    return B_OK;
  }
  kernel::dprintf("KOMU:LeaveConversionGate: Failed to release semaphore %d, error %d.\n",
                  static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}

// ---- Live query list ---------------------------------------------------------

namespace {

sem_id LiveQuerySemaphoreOf(const DiskVolume* volume) {
  return IsValidVolume(volume) ? volume->liveQueryListSemaphoreID : -1;
}

// The list's waits have no time limit.
status_t AcquireListChecked(const DiskVolume* volume, sem_id semaphore, kernel::LockMode mode, int32_t units) {
  // Same sequence as AcquireChecked, with the volume's address as the key and a fixed rank:
  // objects and the indices directory are locked before the list, an index after it.
  kernel::LockCheckBeforeAcquire(semaphore, LOCK_RANK_LIVE_QUERY_LIST, KeyOf(volume), mode, kernel::LOCK_FLAG_NONE);
  const status_t status = kernel::acquire_sem_etc(semaphore, units, B_CAN_INTERRUPT, 0);
  if (status == B_OK)
    kernel::LockCheckAcquired(semaphore, LOCK_RANK_LIVE_QUERY_LIST, KeyOf(volume), mode, kernel::LOCK_FLAG_NONE);
  return status;
}

}  // namespace

// Unlike ReadLock, this never goes ahead of the queue. A thread that already reads the list must
// not read it again: a writer queued in between would wait for the first unit and the second read
// behind the writer, with no timeout to end it.
status_t ReadLockLiveQueryList(DiskVolume* volume) {
  const sem_id semaphore = LiveQuerySemaphoreOf(volume);
  if (semaphore < 0) {
    kernel::dprintf("KOMU:ReadLockLiveQueryList: liveQueryListSemaphoreID is %d.\n", static_cast<int>(semaphore));
    return B_BAD_SEM_ID;
  }
  const status_t status = AcquireListChecked(volume, semaphore, kernel::LOCK_MODE_READ, READER_UNITS);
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
  if (status == B_OK) {
    kernel::LockCheckReleased(semaphore);
    return B_OK;
  }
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
  // Works only because the mount creates this semaphore with 1000 units, equal to WRITER_UNITS;
  // with fewer, a writer would wait forever. It is one unlimited wait without retries, so a stuck
  // reader blocks it and no B_EDEADLK is made here.
  const status_t status = AcquireListChecked(volume, semaphore, kernel::LOCK_MODE_WRITE, WRITER_UNITS);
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
  // Must return the full WRITER_UNITS. Releasing a single unit would let one reader in and keep
  // every later writer waiting.
  const status_t status = kernel::release_sem_etc(semaphore, WRITER_UNITS, 0);
  if (status == B_OK) {
    kernel::LockCheckReleased(semaphore);
    return B_OK;
  }
  kernel::dprintf(
      "KOMU:WriteUnlockLiveQueryList: failed to release semaphore, liveQueryListSemaphoreID is %d, error %d.\n",
      static_cast<int>(semaphore), static_cast<int>(status));
  return status;
}
