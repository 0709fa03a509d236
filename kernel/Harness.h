// What the host and the tests need of the kernel stand-in beyond the services
// a file system calls: mounting volumes into the vnode layer, the caller
// identity, reading back diagnostics and notifications, fault injection, and
// the clock speed. The file system itself never includes this header.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/FSInterface.h"
#include "kernel/Kernel.h"
#include "kernel/KernelTypes.h"

namespace kernel {

// ---- Log ------------------------------------------------------------------
// Every dprintf line since the last clear (at most the latest 100000), each as
// formatted with its one trailing newline removed. The sink gets the same text.
std::vector<std::string> LogLines();
void ClearLog();
// Every line since the last ClearBugLines that contains "Bug!" (the mark of a
// branch that cannot happen), kept apart so that ClearLog does not hide them.
std::vector<std::string> BugLines();
void ClearBugLines();
// Extra sink (the daemon sends lines to stderr or syslog); nullptr removes it.
void SetLogSink(std::function<void(const std::string& line)> sink);
// The same sink slot for a sink that also learns each line's dprintf format
// (to tell repeated lines apart from their text, as a rate limiter does). The
// format is valid only during the call.
void SetLogSinkWithFormat(std::function<void(const std::string& line, const char* format)> sink);
// In the child of a fork of a threaded process (a checkpoint's writer): a
// fresh log, whose lines go to sink alone. The log's lock may have been held
// by a thread that does not exist in the child; the old log is abandoned, not
// waited for. Call it first thing in the child, before any dprintf.
void RestartLogInForkedChild(std::function<void(const std::string& line)> sink);

// ---- Lock checker and call brackets (kernel/LockChecker.h) --------------------
// One call into the file system, as a kernel makes it: while any bracket is
// open on the thread, put_vnode queues the write_vnode and remove_vnode
// callbacks it owes; the outermost bracket runs them when it closes (and
// reports a violation when the thread still holds locks then). The host
// opens one around every slot it calls. Brackets nest.
class FileSystemCallScope {
 public:
  FileSystemCallScope();
  ~FileSystemCallScope();
  FileSystemCallScope(const FileSystemCallScope&) = delete;
  FileSystemCallScope& operator=(const FileSystemCallScope&) = delete;
};
// Replaces the violation handler (nullptr: the default, which prints the
// line to stderr and aborts). The handler gets the "Bug!" line; when it
// returns, the checked operation goes on. Tests that provoke a violation on
// purpose install one for the length of the test. With the environment
// variable KOMU_LOCK_VIOLATIONS_CONTINUE set, the default handler prints and
// goes on (to see every violation of a run while triaging).
void SetLockViolationHandler(std::function<void(const std::string& line)> handler);
// Whether this build checks the lock order (KOMU_LOCK_CHECKER).
bool LockCheckerChecksOrder();

// ---- Caller identity, per thread ---------------------------------------------
// Who decides access: the file system's own tests, or the host, which has
// checked the caller before the call (CallerAccessChecked in Kernel.h).
enum class AccessCheck { kFileSystem, kHost };
void SetCallerIdentity(uid_t uid, gid_t gid, AccessCheck check = AccessCheck::kFileSystem);
class ScopedIdentity {  // sets the identity, restores the previous one
 public:
  ScopedIdentity(uid_t uid, gid_t gid, AccessCheck check = AccessCheck::kFileSystem);
  ~ScopedIdentity();
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;
 private:
  uid_t oldUid_;
  gid_t oldGid_;
  AccessCheck oldCheck_;
};

// ---- Clock ----------------------------------------------------------------
// Kernel time runs `factor` times faster than real time: timeouts and snoozes
// of seconds take milliseconds. 1 is real time.
void SetClockSpeed(double factor);
double ClockSpeed();

// ---- Notifications -----------------------------------------------------------
struct Notification {
  enum Kind { kListener, kQuery } kind;
  int32_t op;
  nspace_id nsid;     // nsidA for query updates
  nspace_id nsidB;    // query updates only
  vnode_id vnidA, vnidB, vnidC;
  std::string name;   // "" when none was passed
  bool hasName;
  port_id port;       // query updates only
  int32_t token;      // query updates only
  uint32_t what;      // query updates only
};
std::vector<Notification> Notifications();  // in order of delivery
void ClearNotifications();
void FailNotifications(status_t status);  // B_OK delivers again
// The k-th notification from now (1 = next) answers B_ERROR; 0: off. Whether
// that one is still to come (the fault has not fired yet).
void FailNotification(int k);
bool NotificationFaultPending();
// Whether Notifications() keeps what is sent from now on (on by default; a
// mounted volume that nobody inspects turns it off).
void SetNotificationRecording(bool on);
// Called with every notification as it is sent, on the sending thread, after
// it was recorded and while the file system may hold its locks: the listener
// must not call back into the file system (the daemon queues what it gets for
// a thread of its own). nullptr removes it.
void SetNotificationListener(std::function<void(const Notification&)> listener);

// ---- Memory pools ------------------------------------------------------------
// Fault injection applies to every pool until reset.
void PoolRefuseAbove(size_t bytes);     // 0: no limit
void PoolFailAllocation(int k);         // the k-th allocation from now fails (1 = next); 0: off
bool PoolFaultPending();                // that allocation is still to come
void PoolResetFaults();
// Bytes of the blocks handed out and not yet freed: each request rounded up to
// its size class (8-byte steps from 16 up to 256, four classes per doubling up to
// 64 KiB, then 16-byte steps). 0 for a pool that does not exist.
size_t PoolBytesInUse(void* pool);
size_t PoolAllocationsInUse(void* pool);
int LivePoolCount();
// The arenas all pools share: the low one (below 2 GiB, identity records)
// and the high one (everything else). In use: bytes of the slabs that pools
// hold, empty or not.
struct ArenaUse {
  size_t lowBytes;
  size_t lowBytesInUse;
  size_t highBytes;  // 0 where the system gave no high reservation
  size_t highBytesInUse;
  size_t slabsTaken;  // slabs either arena handed out since the process began
};
ArenaUse PoolArenaUse();

// ---- Other fault injection and counters -----------------------------------
void FailNextGetModule(status_t status);
void FailNextCreatePool();  // the next create_pool answers no pool, once
void FailNextCreateSem(status_t status);
void FailNextSetSemOwner(status_t status);
// The k-th create_sem from now (1 = next) answers B_NO_MORE_SEMS; 0: off.
// Whether that one is still to come.
void FailSemaphoreCreation(int k);
bool SemaphoreFaultPending();
void FailNextNewVnode(status_t status);
int LiveSemaphoreCount();
// Slots the semaphore table has grown to (ids reuse freed slots, Kernel.h).
int SemaphoreSlotCount();
// A semaphore's free units, waiters queued and owner team (set_sem_owner; -1
// when never set); B_BAD_SEM_ID for an unknown or deleted id. Tests use the
// waiter count to know that a thread is queued before they go on.
int32_t SemaphoreFreeUnits(sem_id id);
int SemaphoreWaiterCount(sem_id id);
team_id SemaphoreOwner(sem_id id);
int ModuleReferenceCount(const char* path);

// ---- File calls and heap (kernel::open, write, malloc, ...) -----------------
// The k-th kernel::write from now (1 = next) fails with errno `error` and
// writes nothing; 0 turns it off.
void FailFileWrite(int k, int error);
// The k-th kernel::malloc from now answers nullptr; 0 turns it off.
void HeapFailAllocation(int k);
// kernel::malloc blocks not yet given back with kernel::free.
long HeapBlocksInUse();
// Files opened with kernel::open or open_replacement and not yet closed.
int OpenFileCount();
// Why open_replacement would refuse target now ("" when it would not): its
// refusal text, or why the target's directory cannot be opened. What the
// daemon checks dump= with before it mounts.
std::string ReplacementRefusal(const std::string& target);
// Removes the new files that open_replacement made beside target and that
// were never committed or removed, because the process writing them was
// killed: regular files of this process's effective user, of mode 0600,
// named as open_replacement names them, and not being written by this
// process now. The directory is reached as open_replacement reaches it; one
// it would refuse is left alone. Answers how many were removed. For a
// daemon at mount, before it writes target itself.
int RemoveAbandonedReplacements(const std::string& target);

// ---- Volumes in the vnode layer ---------------------------------------------
// The host registers a volume's operations before calling mount (mount calls
// new_vnode for the root), gives the volume pointer once mount succeeded, and
// detaches the volume after flushing at unmount.
void AttachVolume(nspace_id nsid, const vnode_ops* ops);
void SetVolumeCookie(nspace_id nsid, void* ns);
// Calls write_vnode for every loaded, unreferenced object of the volume and
// forgets it. Answers the number of objects still referenced (0 when clean).
int FlushVolume(nspace_id nsid);
void DetachVolume(nspace_id nsid);
// Unreferenced loaded objects kept per volume before the oldest is written back.
// An evicted object costs a write_vnode and, when used again, a read_vnode
// that activates it anew (a semaphore made and deleted); a cached one costs
// the layer's entry and the object's semaphore, host memory only (a file's
// data is packed when its writing handle goes, not only at write_vnode).
// The default keeps the working set of a volume of a million objects loaded;
// that is half of the semaphores the stand-in can have at once (Semaphores.cpp).
constexpr size_t kDefaultVnodeCacheLimit = size_t{1} << 20;
void SetVnodeCacheLimit(size_t limit);
int VnodeReferenceCount(nspace_id nsid, vnode_id vnid);  // -1 when not loaded
int64_t VnodeReferencesHeld(nspace_id nsid);  // the sum over the volume's vnodes
bool VnodeIsRemoved(nspace_id nsid, vnode_id vnid);
// VnodeWasHandedOut (Kernel.h) tells whether a vnid came from the file system.

}  // namespace kernel

// Ports through which the host receives live query updates.
#include "kernel/Ports.h"
