// Index management: the vnode operations that make, drop and examine indices
// (fs_entry slots 44, 45 and 47; rename_index, slot 46, is not offered).
//
// An index is an FSO of kind index in the indices directory, named after the
// attribute it indexes. A new index starts empty: existing objects are not
// scanned into it, so it holds only values written after its creation. An
// index named like a standard index ("name", "size", "last_modified") fills
// that slot of volume->standardIndexVnids while it exists; the slot is 0
// while there is none, and that virtual attribute is then not indexed.
//
// Locks: creation holds the volume's conversion gate (volume/Locks.h) and the
// indices directory (read, converted to write).
// Stat holds it (read) only while it finds and loads the index, and then
// read-locks the index alone. Removal gives up the directory's lock before
// the rename and delete engine takes its own.
//
// A removed index may still be held (a lookup's vnode, an open listing, a
// query over it) until its last reference goes; from its removal on it holds
// no keys, so nothing reached through it names an object any more, and
// nothing enters it: it is in no slot and not in the indices directory.
//
// Invariants:
//   1. A failed creation leaves nothing behind: no entry, no object, no pool
//      memory, the directory's dates and the slots as they were.
//   2. Every lock and vnode reference taken is given back before return.
#pragma once

#include "kernel/IndexInfo.h"
#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;

// Bit 1 of create_index's flags: a multiple-keyword index (other bits ignored).
constexpr int CREATE_INDEX_MULTIPLE_KEYWORDS = 2;

// name: the attribute name (the entry rules of new names apply); type: a
// known type code. 0; -1 (no name, bad volume); INDEX_TYPE_MISMATCH for an
// unknown type (tested before the volume); B_NAME_TOO_LONG, B_BAD_VALUE (name
// rules); B_READ_ONLY_DEVICE; B_ENTRY_NOT_FOUND (no indices directory);
// B_FILE_EXISTS (any entry of that name); a lock status; B_NO_MEMORY.
int KOMU_create_index(void* ns, const char* name, int type, int flags);
// Removes the index with all its keys through the rename and delete engine
// (as rmdir does), which also empties its standard slot, if any; a failed
// removal leaves the index, its keys and its slot as they were. 0; -1;
// B_ENTRY_NOT_FOUND (no indices directory or no such entry);
// B_NOT_A_DIRECTORY (the entry is no index); the engine's status (only root
// may write to the indices directory, r-xr-xr-x, so others are refused).
int KOMU_remove_index(void* ns, const char* name);
// Fills *info (cleared first) from the index under its read lock. 0; -1 (no
// name or record, bad volume, corrupt index); B_ENTRY_NOT_FOUND;
// B_NOT_A_DIRECTORY; get_vnode's or the lock's status.
int KOMU_stat_index(void* ns, const char* name, index_info* info);

// The opening of remove_index and stat_index, with the operation's name in
// its messages: argumentsPresent (else -1), a valid volume (else -1), the
// indices directory loaded and read-locked (else B_ENTRY_NOT_FOUND). On 0
// the caller gives the directory back (PutIndicesDirectory).
status_t OpenIndicesDirectoryFor(const char* operation, void* ns, bool argumentsPresent, DiskVolume** volume,
                                 FSO** indicesDirectory);

// For the rename and delete engine, when it deletes an index (remove_index
// and rmdir alike), after the index has left the indices directory: empties
// every standard slot that holds it, then deletes every entry of its key
// tree, without reading the objects they name (they may be gone) and without
// notifications (the index's own removal is announced). Needs no memory. The
// caller holds the index's write lock. The number of entries deleted, or -1
// (reported) for a record that is no index.
int32_t RetireDeletedIndex(DiskVolume* volume, FSO* index);
