// Readers-writer locks on objects and on the live query list, and the
// permission test.
//
// Every active object's semaphore (FSO::semaphoreID) and the volume's live
// query list semaphore hold 1000 units: a reader takes 1, a writer all 1000.
// Object write locks time out after 3 seconds per attempt and are retried up
// to four attempts with random pauses, then fail with B_EDEADLK, so that two
// operations locking in opposite orders end in an error instead of hanging.
//
// Every lock operation first checks that the object is active (semaphoreID
// not negative; a null or dead record counts as inactive) and otherwise
// answers B_BAD_SEM_ID without touching any semaphore. Every failure prints
// one line. A failed lock call holds nothing new.
//
// Thread safety: all of these may be called from any thread at once. Waits
// run on kernel time. A wrong lock order ends in B_EDEADLK instead of a hang,
// and the kernel's lock checker (kernel/LockChecker.h) reports it as a bug:
// every lock taken and given back here is reported to it with its rank.
//
// Lock order (ranks, lowest first; a thread takes locks in rising rank):
//   0. LOCK_RANK_CONVERSION_GATE   the volume's conversion gate (below)
//   1. LOCK_RANK_OBJECT            files, directories, links (the root too)
//   2. LOCK_RANK_INDICES_DIRECTORY ".Indices" (fso->lockRank says which)
//   3. LOCK_RANK_LIVE_QUERY_LIST   the volume's live query list
//   4. LOCK_RANK_INDEX             one index
// So the index path is: the changed object (write), the indices directory
// (read), the live query list (read, released again), one index (write).
// Two locks of one rank are held together only inside an ordered phase
// (kernel::BeginOrderedLockPhase): read locks in any order, write locks and
// conversions in address order; WriteLockTwo does it for two objects. A read
// lock with the give-up flag is a bounded try and exempt from the order (its
// caller handles the timeout), and a new object's lock may be taken under the
// lock of the directory it is being made in.
#pragma once

#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;

enum LockRank : uint8_t {
  LOCK_RANK_CONVERSION_GATE = 0,
  LOCK_RANK_OBJECT = 1,
  LOCK_RANK_INDICES_DIRECTORY = 2,
  LOCK_RANK_LIVE_QUERY_LIST = 3,
  LOCK_RANK_INDEX = 4,
};

constexpr int32_t LOCK_CAPACITY = 1000;       // units of every lock semaphore
constexpr int32_t READER_UNITS = 1;
constexpr int32_t WRITER_UNITS = LOCK_CAPACITY;

// A read lock of an index whose key tree is sharded also shares every shard
// of the tree (avldup/AVLDupTree.h) until ReadUnlock: upkeep, which changes
// such a tree under the read lock, waits meanwhile.
// A thread that reads an object it holds already (inside an ordered phase)
// goes ahead of queued waiters, as a conversion does: a writer queued
// before it would wait for the unit the thread holds.
status_t ReadLock(FSO* fso, bool giveUpAfterHalfSecond = false);
status_t ReadUnlock(FSO* fso);
status_t WriteLock(FSO* fso);
status_t WriteUnlock(FSO* fso);
// The write lock only if it can be had at once: nobody holds the object and
// nobody is queued for it. 0 with the lock; B_TIMED_OUT (busy) or
// B_BAD_SEM_ID without, silently. A bounded try, so exempt from the order.
status_t TryWriteLock(FSO* fso);
// WriteLock for a lock that many threads take in turn for a short while (a
// standard index, a directory many threads create entries in): tries it
// (TryWriteLock) again and again, letting other threads run in between, for
// about a millisecond, and only then queues (WriteLock, answers and messages
// as there). A queued waiter is granted the lock only when it is woken, and
// under load the lock stays unused for the length of that wake-up while
// the next holder would long be done; with many threads in turn the
// wake-ups, not the work, set the pace. A try fails while anyone is
// queued, so queued waiters keep their turn.
status_t WriteLockTryingFirst(FSO* fso);
// The read lock of an index whose key tree takes concurrent writers (a
// sharded tree, avldup/AVLDupTree.h), taken to change its keys: upkeep of
// different objects then runs side by side, while whoever needs the index
// to itself (a sweep, a removal, a change of an unsharded tree) takes the
// write lock. Waits and gives up as WriteLock does (B_EDEADLK after the
// last tolerated timeout), reporting as ReadLock; released with
// ReadUnlockAfterUpkeep. Unlike ReadLock it leaves the tree's shards to the
// changes it makes.
status_t ReadLockForUpkeep(FSO* fso);
status_t ReadUnlockAfterUpkeep(FSO* fso);
// Requires a read lock held by the caller. On failure only the read lock is
// held. Goes ahead of queued waiters (a writer queued before it waits for the
// caller's unit); callers convert only behind the conversion gate, so the
// only readers it waits for are ones that do not convert.
status_t ConvertReadLockToWriteLock(FSO* fso);

// Write-locks two distinct objects (b may equal a: then one lock) in address
// order, inside an ordered phase. 0 with both held,
// or the failed WriteLock's status with neither held; *failed (may be
// nullptr) gets the object that could not be locked.
status_t WriteLockTwo(FSO* a, FSO* b, FSO** failed);
// Gives both back (one when b equals a); answers the first failure.
status_t WriteUnlockTwo(FSO* a, FSO* b);

// The conversion gate (the volume's renameSemaphoreID): one holder per
// volume at a time, entered while the thread holds no lock (it ranks below
// everything) by every operation that read-locks objects and then converts a
// read lock to a write lock: the rename and delete engine for the whole of
// an attempt, and index creation; and by link creation, the only other
// operation that changes an existing object's parents (the engine relies on
// them not changing under it). Two
// converters that each held a reader's unit of one object would each wait
// for the other's unit until the timeouts ran out; behind the gate a
// conversion only waits for readers that do not convert, and it goes ahead
// of queued writers (ConvertReadLockToWriteLock). The wait has no time limit:
// a holder's own waits for write locks are limited. 0, B_BAD_SEM_ID without
// a gate, or the kernel's error (each reported).
status_t EnterConversionGate(DiskVolume* volume);
status_t LeaveConversionGate(DiskVolume* volume);

status_t ReadLockLiveQueryList(DiskVolume* volume);
status_t ReadUnlockLiveQueryList(DiskVolume* volume);
status_t WriteLockLiveQueryList(DiskVolume* volume);
status_t WriteUnlockLiveQueryList(DiskVolume* volume);

// Sleeps 4 to about 10 seconds of kernel time, advancing the caller's seed.
// A seed of 0 is first seeded from the clock and a stack address.
void RandomDelay(uint32_t* seed);
// One step of the pause generator: seed * 69069 + 1, modulo 2^32.
uint32_t NextRandomDelaySeed(uint32_t seed);
// The pause RandomDelay sleeps after stepping to `seed`: 4000000 + seed / 715.
bigtime_t RandomDelayMicroseconds(uint32_t seed);

// Access bits: 4 read, 2 write, 1 execute (others ignored); any one requested
// bit granted is enough. 0 allowed, else B_READ_ONLY_DEVICE (read-only volume
// and write requested) or B_PERMISSION_DENIED; B_ERROR for a bad volume or
// object record. Takes no lock.
status_t PermissionAllowed(DiskVolume* volume, FSO* fso, int requestedAccess);
