// Creating entries: the four vnode operations that add a new name to a
// directory (fs_entry slots 6 to 9) and the name rules they share.
//
// Shape of every creation: test the name, write-lock the directory, test
// write permission on it, allocate the new object (group from the directory),
// enter it in the directory, touch the directory's modification date, enter
// the object in the standard indices and send one B_ENTRY_CREATED
// (directory's VNodeID, 0, the new VNodeID, the name).
//
// Thread safety:
//   - The directory's write lock is held for the whole operation, so lookups
//     and listings never see a half-entered object and two creations of one
//     name are serialised.
//   - KOMU_create opens a new file while it holds the directory's lock (the
//     file's lock is fresh, nobody else can reach it); an existing file is
//     held with get_vnode under the directory's lock and opened after it.
//   - KOMU_link write-locks the directory and the target together (in the
//     lock order, volume/Locks.h) only while it enters the link and lists
//     it in the target's extraParents; the target is given back before the
//     directory's date and the indices are kept up to date, since that
//     upkeep may lock the target again (an index, the indices directory).
//
// Invariants:
//   1. A failed creation leaves nothing behind: no entry, no object, no pool
//      memory, no vnode known to the kernel, and the directory's dates as
//      they were.
//   2. KOMU_create publishes a new file's vnode (new_vnode) only after every
//      step that can fail has succeeded, so a published vnode never has to be
//      withdrawn.
#pragma once

#include "kernel/KernelTypes.h"
#include "volume/EntryNames.h"

struct DiskVolume;
struct FSO;

// The name rules (MAX_ENTRY_NAME_LENGTH, CheckNewEntryName) are in volume/EntryNames.h.

// 0 with *vnid and a file cookie in *cookie; the kernel then holds one
// reference to the file (from new_vnode for a new file, from get_vnode for an
// existing one). An existing file is opened (O_EXCL refuses it) without
// permission on the directory, date changes, index changes or notification.
int KOMU_create(void* ns, void* dir, const char* name, int openMode, int perms, vnode_id* vnid,
                void** cookie);
// 0 or a negative status. The new object is neither activated nor published.
int KOMU_mkdir(void* ns, void* dir, const char* name, int perms);
int KOMU_symlink(void* ns, void* dir, const char* name, const char* path);
// Makes a QELT link named name in dir pointing at target (any valid object,
// the directory itself included) and lists it at the end of the target's
// extraParents. 0 or a negative status.
int KOMU_link(void* ns, void* dir, const char* name, void* target);
