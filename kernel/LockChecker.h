// The lock checker and the thread's file-system call bracket.
//
// The file system tells the kernel about every lock it takes and gives back
// (volume/Locks.cpp does it for object locks and the live query list). With
// that the kernel keeps, per thread, the locks the thread holds, and
//   - checks the lock order at every acquisition (KOMU_LOCK_CHECKER builds:
//     tests and sanitizer builds), before the thread waits;
//   - never calls the file system back to let a vnode go (write_vnode,
//     remove_vnode) while the thread holds one of those locks: put_vnode
//     defers such callbacks (see "Deferred vnode release" below).
//
// Thread safety: everything here works on the calling thread's own records;
// any thread may call it at any time. Nothing here blocks.
//
// The order. Every lock has a rank (a small number the file system chooses,
// volume/Locks.h) and an order key (the object's address). A thread may take
// a lock when:
//   1. it does not hold that lock already (a second read lock of one object
//      can wait behind a queued writer for ever);
//   2. its rank is above the rank of every lock the thread holds; or
//   3. the thread is inside an ordered phase (below) and it is a read lock
//      (of any rank, in any order, even one the thread reads already); or
//      the thread is inside an ordered phase and its key is above the key
//      of the phase's previous write lock or conversion (whatever the
//      ranks; a write under rule 2 does not count as the previous one);
//   4. or the acquisition is exempt: a bounded "try" (LOCK_FLAG_TRY, whose
//      failure the caller handles), or a fresh lock: one whose semaphore this
//      thread created while it held locks (an object made by this operation
//      and not yet reachable by anyone else). A lock stays fresh until the
//      thread holds no lock any more.
// A conversion from read to write lock follows rule 3 whenever the thread
// holds another lock of the same or a higher rank; converting a lock the
// thread reads more than once is a violation (it would wait for ever).
// Also checked: no lock is taken inside an unlocked-reader section
// (kernel/Kernel.h) or inside a read_vnode or write_vnode callback (threads
// that meet an object being loaded or written back wait for it, holding
// whatever they hold); a lock given back is
// one the thread holds; the outermost file-system call ends holding nothing.
//
// Ordered phase. Between BeginOrderedLockPhase and EndOrderedLockPhase a
// thread may hold many locks at once: it read-locks them in any order (for
// instance as it discovers them, an object found twice twice), and
// write-locks or converts them in ascending order key (address order),
// whatever their ranks. Every write lock and conversion waits with a time
// limit, so a thread outside any phase that waits on one of them (an index
// path) ends in a timeout, never in a hang. This is the shape of an operation
// that first reads every object it affects and then converts to write locks
// in address order, and of one that write-locks two objects of one rank.
// Phases nest; the locks stay held after the phase ends.
//
// A violation prints one "Bug!" line through the log and calls the violation
// handler (kernel/Harness.h); the default handler writes the line to stderr
// and aborts, so a violation in a test is a loud failure.
//
// Deferred vnode release. When put_vnode drops the last reference of an
// object while the calling thread holds a checked lock or is inside a
// file-system call bracket (FileSystemCallScope, kernel/Harness.h, which the
// host opens around every call into the file system), the callback it owes
// (remove_vnode of a removed object, write_vnode of objects evicted from the
// cache) is not run at once but queued on the thread. The same happens
// inside a write_vnode or remove_vnode callback (a view giving back its
// object): that queue runs once the entry that was leaving has settled. The
// queue is run, in order, when the thread leaves its outermost bracket, or,
// outside any bracket, when it gives back its last checked lock. The reference counts
// change at once; only the callbacks wait. An object whose release is queued
// can still be had with get_vnode (which then cancels the release).
#pragma once

#include <cstdint>

#include "kernel/KernelTypes.h"

namespace kernel {

enum LockMode : uint8_t { LOCK_MODE_READ = 0, LOCK_MODE_WRITE = 1 };

// Flags of an acquisition.
constexpr uint32_t LOCK_FLAG_NONE = 0;
constexpr uint32_t LOCK_FLAG_TRY = 1;  // a bounded wait whose failure the caller handles: no order check

// Before the thread waits for `lock`: reports a violation if taking it now
// would break the order. rank and orderKey as described above.
void LockCheckBeforeAcquire(sem_id lock, int32_t rank, uintptr_t orderKey, LockMode mode, uint32_t flags);
// After the wait succeeded: the thread holds `lock`.
void LockCheckAcquired(sem_id lock, int32_t rank, uintptr_t orderKey, LockMode mode, uint32_t flags);
// Before a held read lock is converted to a write lock.
void LockCheckBeforeConvert(sem_id lock);
// After the conversion succeeded: the held lock is a write lock now.
void LockCheckConverted(sem_id lock);
// After the lock was given back. Runs the thread's deferred vnode releases
// when this was its last lock and it is outside any call bracket.
void LockCheckReleased(sem_id lock);

void BeginOrderedLockPhase();
void EndOrderedLockPhase();

// The number of checked locks the calling thread holds.
int HeldLockCount();
// Whether the calling thread holds `lock`, in any mode (the records behind
// this are kept in every build, with KOMU_LOCK_CHECKER or without).
bool ThreadHoldsLock(sem_id lock);

}  // namespace kernel
