// The kernel services the file system calls. This is our own stand-in for the
// platform kernel: every function here is safe to call from many threads at
// once. The functions live in namespace kernel because several of them share
// their names with the C library; the file system always calls them qualified
// (kernel::dprintf, kernel::geteuid, ...).
#pragma once

#include <cstdarg>

#include "kernel/AreaMalloc.h"
#include "kernel/KernelTypes.h"
#include "kernel/LockChecker.h"

namespace kernel {

// ---- Semaphores -----------------------------------------------------------
// Counting semaphores whose waiters are served strictly first come, first
// served (B_AHEAD_OF_WAITERS, below, aside): a waiter asking for many units is
// not overtaken by later waiters asking for fewer. An id is a slot number and a generation: a slot is used
// again only after many others were freed, and with the next generation, so
// an id that was deleted stays invalid (B_BAD_SEM_ID) for a long while.
sem_id create_sem(int32_t count, const char* name);  // >= 0, or a negative status
status_t delete_sem(sem_id id);  // waiters wake with B_BAD_SEM_ID
status_t set_sem_owner(sem_id id, team_id team);
// flags: B_CAN_INTERRUPT, optionally | B_RELATIVE_TIMEOUT with a timeout in
// microseconds (of the kernel clock, see Harness.h). B_TIMED_OUT when it ran
// out (a relative timeout of 0 or less only tries once), B_BAD_SEM_ID for an
// unknown or deleted id, B_BAD_VALUE for units below 1. Without
// B_RELATIVE_TIMEOUT the wait has no limit. Nothing interrupts a wait.
// B_AHEAD_OF_WAITERS (ours) serves the request before every queued waiter
// that did not use the flag: granted at once when the units are free whatever
// is queued, else queued behind the flagged waiters only. It is for a holder
// of units asking for more (a reader converting to a writer): a waiter queued
// before it may need the very units it holds, and would never be served
// while the request waited behind it. Flagged requests among themselves are
// served first come, first served.
status_t acquire_sem_etc(sem_id id, int32_t units, uint32_t flags, bigtime_t timeout);
status_t acquire_sem(sem_id id);
status_t release_sem(sem_id id);
status_t release_sem_etc(sem_id id, int32_t units, uint32_t flags);

// ---- Time -----------------------------------------------------------------
bigtime_t system_time();            // microseconds since the stand-in started
bigtime_t real_time_clock_usecs();  // microseconds since 1970-01-01 UTC
status_t snooze(bigtime_t microseconds);
// Lets another ready thread run first, if there is one (otherwise returns at
// once). For callers that wait for a lock without queueing for it.
void yield_cpu();

// ---- Caller identity (set per thread by the host, see Harness.h) ----------
uid_t geteuid();
gid_t getegid();
// Whether the host has already decided that the caller may do what it asks
// (a kernel that applies the POSIX rules itself before it calls the file
// system): the file system's own access and ownership tests then pass.
// Ownership of what the call makes still comes from geteuid and getegid.
bool CallerAccessChecked();

// ---- Miscellany -------------------------------------------------------------
int32_t atomic_add(volatile int32_t* word, int32_t difference);  // answers the old value
int64_t atomic_add64(volatile int64_t* word, int64_t difference);  // answers the old value
// One diagnostic line per call, handed to the log sink.
void dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vdprintf(const char* format, va_list args);
// Logs the message; nothing here stops the process. Answers 0.
int kernel_debugger(const char* message);
int load_driver_symbols(const char* driverName);

// ---- Unlocked-reader sections ---------------------------------------------------
// For fields that writers replace under a lock that readers do not take
// (diagnostic texts read object names from anywhere): a reader brackets its
// reads with BeginUnlockedRead and EndUnlockedRead (sections nest; inside one
// the thread takes no lock and does not block). A writer that has
// unpublished an old value (stored the new pointer) calls
// WaitForUnlockedReaders before freeing the old one: it returns once every
// section that might have seen the old value has ended. Writers may hold
// locks while they wait; they must not be inside a section.
void BeginUnlockedRead();
void EndUnlockedRead();
void WaitForUnlockedReaders();

// ---- Memory pools ---------------------------------------------------------------
// Whether address is the start of a block that pool (an area malloc pool
// handle) handed out and has not had back. Never reads the memory at
// address, so any number may be asked about; for numbers that come from
// outside (VNodeIDs, node pointers) before they are used as addresses.
bool PoolHoldsLiveBlock(void* pool, const void* address);

// ---- Modules ----------------------------------------------------------------
// Only AREA_MALLOC_MODULE_NAME exists. get_module counts references.
status_t get_module(const char* path, module_info** info);
status_t put_module(const char* path);

// ---- Vnode layer ------------------------------------------------------------
// References per (nsid, VNodeID). get_vnode of an object not loaded calls the
// volume's read_vnode slot (in which the file system may take no lock); when
// the last reference of an object marked by remove_vnode goes, the
// remove_vnode slot is called; an unreferenced loaded object stays cached and
// gets write_vnode when evicted or at unmount. put_vnode never runs those two
// callbacks while the calling thread holds a file-system lock or is inside a
// call bracket: it queues them and the thread runs them later (deferred
// release, kernel/LockChecker.h).
// Each callback comes once per load, never for a node already removed. A
// vnid the layer has not seen is passed to read_vnode as it is: validating it
// is the file system's job (VnodeWasHandedOut, below, is the check). Misuse (a
// count going below zero, an unknown vnid) logs a "Bug!" line and fails.
status_t get_vnode(nspace_id nsid, vnode_id vnid, void** node);
status_t put_vnode(nspace_id nsid, vnode_id vnid);
status_t new_vnode(nspace_id nsid, vnode_id vnid, void* node);  // one reference held by the caller
status_t remove_vnode(nspace_id nsid, vnode_id vnid);  // the caller holds a reference
status_t unremove_vnode(nspace_id nsid, vnode_id vnid);
// Asks that vnid be written back (write_vnode) as soon as its last reference
// goes instead of staying cached: for a node that holds other objects, which
// an unreferenced cached node would keep alive. Lasts until that write-back.
// Called by read_vnode for the vnid it loads, or by a holder of a reference;
// B_BAD_VALUE otherwise (a read_vnode called by hand, outside the layer),
// without a "Bug!" line: there is no cache to stay out of then.
status_t WriteBackWhenUnused(nspace_id nsid, vnode_id vnid);
// Whether the file system handed this vnid to the layer for the volume
// (new_vnode, or a successful read_vnode) and has not removed it since
// (remove_vnode ran). get_vnode passes any vnid on to read_vnode, and the
// file system's VNodeIDs are addresses: a number that comes from outside (the
// host, an ioctl argument) is checked here before anything reads the memory
// it names. This touches only the layer's own records.
bool VnodeWasHandedOut(nspace_id nsid, vnode_id vnid);
// Copies a link text into a new kernel path (freed by the kernel's walker).
status_t new_path(const char* path, char** copy);
void free_path(char* path);

// ---- Notifications -----------------------------------------------------------
// Whether a notification sent now would reach anyone (a listener, the record
// the host keeps, an injected failure). When it would not, notify_listener
// answers B_OK without building it, and a file system may skip preparing
// what it would pass (key texts, names).
bool NotificationsWanted();
status_t notify_listener(int32_t op, nspace_id nsid, vnode_id vnidA, vnode_id vnidB,
                         vnode_id vnidC, const char* name);
status_t send_notification(port_id port, int32_t token, uint32_t what, int32_t op,
                           nspace_id nsidA, nspace_id nsidB, vnode_id vnidA,
                           vnode_id vnidB, vnode_id vnidC, const char* name);

// ---- File calls and heap for the dump ---------------------------------------
// flags: the platform's open flags (K_O_*, KernelTypes.h); any other bit is
// refused with EINVAL. mode: permission bits for a created file (the host's
// umask applies). The new descriptor, or -1 with errnoValue() set.
int open(const char* path, int flags, int mode);
// Writes all count bytes (short host writes are continued): count, or -1.
ssize_t write(int fd, const void* buffer, size_t count);
int fsync(int fd);
int close(int fd);
int errnoValue();  // the calling thread's error number after a failed file call

// A file written for the administrator (the dump) by a process that usually
// runs as root in directories users may share: it is never written in place
// and never through a link. open_replacement checks the target, then creates
// a new file beside it (a unique hidden name, O_CREAT | O_EXCL | O_NOFOLLOW,
// mode 0600), whose descriptor the caller writes and syncs as any other;
// commit_replacement renames it over the target and syncs the directory;
// close removes it when it was not committed, so that every failure path
// leaves the target as it was and nothing behind.
//
// Refused (errno EPERM, *refusal a fixed text saying why): a target that
// exists and is not a regular file (a symbolic link, a FIFO, a directory, a
// device), and one in a directory other users may write (a group or other
// write bit, or an owner other than this process's effective user and root)
// unless that directory is sticky and the target is absent or a regular
// file of this process's effective user. The same rule holds on the way to
// the directory: no directory on the path may be one others may write
// unless sticky, and in a sticky one the next directory or link must be
// ours or root's (a relative path is checked from the working directory on).
// The new descriptor, or -1 with errnoValue() set (*refusal nullptr unless
// refused).
int open_replacement(const char* target, const char** refusal);
// Renames the new file of fd (from open_replacement) over its target, then
// syncs the directory. 0, or -1 with errnoValue() set: a failed rename leaves
// the target as it was (close removes the new file); a failed directory sync
// comes after the target was replaced. fd stays open either way.
int commit_replacement(int fd);
const char* strerror(int error);
void* malloc(size_t size);
void free(void* memory);

}  // namespace kernel
