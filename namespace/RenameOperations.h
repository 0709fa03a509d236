// Renaming and deleting entries (fs_entry slots 10, 11, 12): the three vnode
// operations of the rename and delete engine (namespace/RenameRequest.h).
//
// Every object stays reachable from the root through its chain of main
// parents. Taking a name away from an object that QELT links point at does
// not destroy it: the object takes over the directory entry of one of those
// links (which disappears). An object left with no way to the root is
// deleted: it is in no directory, has no main parent, and is destroyed when
// the last reference to it goes (an open file stays readable and writable
// until its last close).
//
// Thread safety: any kernel thread may call these; the attempts of one volume
// take turns. Each attempt read-locks
// every affected object (no time limit), then converts to write locks in a
// fixed order with the time limits of volume/Locks.h; a timeout answers
// B_EDEADLK internally and the whole attempt is retried after a random pause,
// up to five attempts. Lookups, listings and stat see either the whole change
// or none of it.
//
// Answers (beyond those of the lock and vnode layers):
//   B_BAD_VALUE            invalid volume or directories, names made only of periods
//   B_ENTRY_NOT_FOUND      no such name; rename into a deleted directory
//   B_NAME_TOO_LONG        a new name of more than 255 bytes
//   B_NOT_A_DIRECTORY      rmdir of something that is neither directory nor index
//   B_IS_A_DIRECTORY       unlink of a directory or index
//   B_DIRECTORY_NOT_EMPTY  deleting a non-empty directory that no link keeps
//   B_LINK_LIMIT           the change would cut objects off from the root
//   B_NOT_ALLOWED          renaming or deleting the indices directory, renaming an index
//   B_PERMISSION_DENIED    no write access to a directory involved
//   B_EDEADLK              five attempts timed out on write locks
#pragma once

int KOMU_rename(void* ns, void* oldDir, const char* oldName, void* newDir, const char* newName);
int KOMU_unlink(void* ns, void* dir, const char* name);
int KOMU_rmdir(void* ns, void* dir, const char* name);
