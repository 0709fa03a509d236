// Vnodes and name lookup: the vnode-level operations through which the kernel
// loads, releases and destroys objects, looks names up in directories and
// indices, tests access and reads link texts, plus the absolute true path of
// an object.
//
// Nodes and views. The node pointer handed to the kernel is the low word of
// the VNodeID, view code included (volume/FSO.h): view code 0 is the object,
// view code 1 its fake symbolic link view, whose link text is the object's
// absolute true path. A view has no record, no semaphore and no lock; it is
// never activated or destroyed, but while the kernel has it loaded it holds a
// kernel reference to its object, so the object outlives its last name for as
// long as a view of it is loaded. Every operation here tests the view code of
// a node before anything else.
//
// Thread safety:
//   - KOMU_read_vnode, KOMU_write_vnode and KOMU_remove_vnode take no lock of
//     the file system; the kernel serialises them per vnode.
//   - KOMU_walk holds the base's read lock from before its permission test
//     until its answer is settled (get_vnode of the result and its link text
//     included).
//   - KOMU_readlink holds the read lock of a symbolic or QELT link while it
//     reads the text; a fake view takes no lock.
//   - GetTruePath takes no lock. It holds a kernel reference to each object of
//     the chain while reading that object's TrueName and main parent, so it
//     may run while the caller holds the read lock of a lookup's base. A
//     concurrent rename may give a mixture of old and new names.
//
// Invariants:
//   1. Lookup only ever hands the kernel VNodeIDs of objects it found in the
//      volume's own trees (entries, key trees, extraParents, mainParent); a
//      number taken from a name (an index entry selector) is used only after
//      the key tree confirmed it holds exactly that value.
//   2. A failed lookup changes nothing: every lock taken is released and
//      every reference taken is given back.
//   3. An absolute true path is at most TRUE_PATH_AREA_SIZE - 1 bytes long.
#pragma once

#include <cstddef>

#include "kernel/KernelTypes.h"
#include "volume/FSO.h"

struct DiskVolume;

// The working area in which a true path is built, its NUL included: Linux's
// PATH_MAX, the longest path a program can hand the kernel and the longest
// link text it reads back.
constexpr int TRUE_PATH_AREA_SIZE = 4096;
// Longest key text of an index lookup name; longer key parts are cut.
constexpr size_t MAX_INDEX_KEY_NAME_LENGTH = 255;

// Stands in for the missing part of the chain of an object deleted while open.
extern const char g_NoParentsDirectoryName[];

// ---- Node helpers ---------------------------------------------------------------
// True when the node carries view code 1 (a fake symbolic link view).
inline bool IsFakeSymbolicLinkView(const void* node) {
  return ViewCodeOf(node) == VIEW_FAKE_SYMBOLIC_LINK;
}
// ValidFSOOfNode (the FSO a node stands for) is in volume/FSO.h.
// Gives back the reference a loaded fake symbolic link view holds on its
// object (taken by KOMU_read_vnode); for write_vnode and remove_vnode of a view.
int ReleaseViewedObject(DiskVolume* volume, void* view);

// ---- Vnode operations (fs_entry slots 0, 1, 2, 4, 5, 13) ----------------------------
// Loads the object of a VNodeID: activates it (view code 0) or takes a
// reference to the viewed object (view code 1) and asks the layer to write
// the view back as soon as it is unreferenced, so that only views in use hold
// objects; stores the node pointer.
// Reads nothing at an address that is not the start of a live block of the
// volume's pool. 0, -1 (high word set, bad view code, invalid volume),
// B_FILE_ERROR (no valid FSO there), ActivateFSO's or get_vnode's status.
int KOMU_read_vnode(void* ns, vnode_id vnid, char reenter, void** node);
// The kernel lets the object go: deactivates it and packs a file's data into
// one block. A view: gives its object's reference back.
int KOMU_write_vnode(void* ns, void* node, char reenter);
// The kernel drops the last reference of a removed object: takes it out of
// every index, deactivates and frees it. A view: gives its object's reference back.
int KOMU_remove_vnode(void* ns, void* node, char reenter);
// Looks one name up in a directory or index. On success a kernel reference to
// the result is held for the caller, except when linkPath was given and the
// result is a link: then *linkPath holds a kernel path (new_path) of the link
// text and the reference has been given back. *vnid (may be nullptr) gets the
// VNodeID found in both cases. On failure nothing is held.
int KOMU_walk(void* ns, void* base, const char* name, char** linkPath, vnode_id* vnid);
// 0 when the caller may access the object with mode (4 read, 2 write,
// 1 execute), else PermissionAllowed's status. A view is refused (-1).
int KOMU_access(void* ns, void* node, int mode);
// Copies up to *bufferSize bytes of the link text (no NUL added) and replaces
// *bufferSize by the text's full length; by (size_t)-1 on failure.
int KOMU_readlink(void* ns, void* node, char* buffer, size_t* bufferSize);

// ---- Absolute true path ----------------------------------------------------------------
// Writes the NUL-terminated absolute true path of fso (an object, view code 0)
// into buffer. 0; -1 (invalid object in the chain, path longer than
// TRUE_PATH_AREA_SIZE - 1 bytes, kernel handed back another node); the
// kernel's get_vnode status; B_NO_MEMORY when bufferSize < length + 1.
// Holds no reference on return.
status_t GetTruePath(DiskVolume* volume, FSO* fso, char* buffer, int bufferSize);
