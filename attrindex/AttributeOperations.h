// Attributes: the kernel's five attribute operations on any object of a
// volume (file, directory, symbolic link, QELT link, index), fs_entry slots
// 53 to 57. The attribute directory listing lives with the listing engine.
//
// Storage: an object's `attributes` field is nullptr or a 'CSTR' AVLDup tree
// from the attribute name (a copied text key) to its AttributeRecord
// (attrindex/AttributeRecord.h), one pool block holding header and data. The
// tree is made by the first write and freed when the last attribute is
// removed (or with the object, DeallocateAllAttributes). The object owns its
// records; DeallocateOneAttribute (volume/FSO.h) releases one.
//
// Every change (write, removal, rename) keeps the indices and live queries in
// step through AddOrRemoveAttributeInIndex (the old value out, the new one
// in) and is then announced with exactly one B_ATTR_CHANGED. Failed index
// upkeep and failed notifications are reported and never undo the change.
//
// Thread safety: any number of threads may call at once.
//   - Write, remove and rename hold the object's write lock for the whole
//     change, index upkeep and notification included; read and stat hold its
//     read lock. A reader therefore sees a write completely or not at all.
//   - Lock order: the object, then the indices directory (read, through
//     GetAndLockIndicesDirectoryForUpkeep naming the object as already
//     locked), then the live query list and one index, one after the other
//     (attrindex/IndexMaintenance.h).
//
// Invariants:
//   1. No object stores an attribute under a reserved name ("name", "size",
//      "last_modified": the virtual attributes every object is indexed by).
//   2. attrSize <= MAX_ATTRIBUTE_SIZE; a write never shortens a value, and
//      bytes never written read as zero.
//   3. An object's attribute tree is nullptr or holds at least one attribute,
//      also after a failed operation.
//   4. A failed operation gives back every block, lock and vnode it took: the
//      pool holds exactly what it held before the call.
//   5. Positions are signed 64-bit from the kernel; a negative one is refused
//      with ATTRIBUTE_RANGE_TOO_BIG before anything is read or copied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "attrindex/AttributeRecord.h"
#include "kernel/KernelTypes.h"
#include "volume/HostFacing.h"  // attr_info

struct FSO;

// A position or length of an attribute read or write beyond MAX_ATTRIBUTE_SIZE
// (the platform's EFBIG: the value would grow past what an attribute holds).
constexpr status_t ATTRIBUTE_RANGE_TOO_BIG = static_cast<status_t>(0x80007004u);

// True for the names no attribute may have (the standard indices' names).
bool IsReservedAttributeName(const char* name);
// The record of attribute name of fso, or nullptr (also when fso has no
// attribute tree). The caller holds fso's lock; the record stays valid, and
// unchanged under a read lock, for as long as the lock is held.
AttributeRecord* FindAttribute(FSO* fso, const char* name);

// ---- Vnode operations (fs_entry slots 53 to 57) -----------------------------------
// Common answers, tested in this order: -1 for missing or empty names and
// missing length or buffer pointers; B_NOT_ALLOWED for a reserved new name
// (write, rename); -1 for an invalid volume; B_FILE_ERROR for a fake symbolic
// link view; -1 for an invalid object; the lock's status; the permission
// test's status (write access to change, read access to read or stat).
// B_ENTRY_NOT_FOUND for an attribute that does not exist.

// Writes *length bytes of buffer at position of attribute name, making it
// (untyped unless type is given) when it does not exist. A type other than 0
// replaces the stored type. 0 with *length unchanged; otherwise *length = 0
// and ATTRIBUTE_RANGE_TOO_BIG, B_NO_MEMORY or a common answer.
int KOMU_write_attr(void* ns, void* node, const char* name, int type, const void* buffer, size_t* length,
                    off_t position);
// Copies up to *length bytes of attribute name from position into buffer.
// type 0 reads any attribute; text types read each other; otherwise the type
// must match (B_BAD_VALUE). 0 with *length = bytes copied (0 at or beyond the
// end); otherwise *length = 0 and the status.
int KOMU_read_attr(void* ns, void* node, const char* name, int type, void* buffer, size_t* length,
                   off_t position);
// Removes attribute name; the last one takes the tree with it.
int KOMU_remove_attr(void* ns, void* node, const char* name);
// Gives attribute oldName the name newName, replacing an attribute of that
// name. The same name: 0, nothing changes, nothing is sent.
int KOMU_rename_attr(void* ns, void* node, const char* oldName, const char* newName);
// Fills *info with the type and size of attribute name.
int KOMU_stat_attr(void* ns, void* node, const char* name, attr_info* info);
