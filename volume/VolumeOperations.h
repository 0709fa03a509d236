// Mount, unmount and initialize: the vnode operations that create and destroy
// a volume (fs_entry slots 31, 32, 33), and the static tables of the volume's
// standard contents.
//
// Thread safety: the kernel never runs mount or unmount of one volume at the
// same time as any other operation of that volume; they take no locks.
//
// Invariants after a successful mount:
//   1. The volume passes IsValidVolume; its pool holds the volume record, the
//      argument texts and every object of the volume.
//   2. The root (TrueName: the last component of MountDir) is active and
//      published with new_vnode; it holds exactly ".Indices", which holds
//      exactly the standard indices in g_NamesOfStandardIndices order.
// A failed mount gives back everything it took: semaphores, pool and module.
#pragma once

#include <cstddef>

#include "kernel/KernelTypes.h"
#include "volume/DiskVolume.h"

// True: the pool may be paged out (B_NO_LOCK); false: kept in physical memory.
extern bool g_UseVirtualMemory;
extern const char* const g_NamesOfStandardIndices[NUMBER_OF_STANDARD_INDICES];  // name, size, last_modified
extern const uint32_t g_TypesOfStandardIndices[NUMBER_OF_STANDARD_INDICES];     // CSTR, ULLG, LLNG

// The name of the indices directory in the root.
extern const char g_IndicesDirectoryName[];  // ".Indices"
// Mount points are at most this many bytes long.
constexpr size_t MAX_MOUNT_DIRECTORY_LENGTH = 1023;

// parameters: the NUL-terminated parameter string; length: its size in bytes
// (strlen + 1). flags bit 0: read-only. On success *ns is the DiskVolume and
// *rootVnid the root's VNodeID, and the caller holds the root's reference
// from new_vnode. 0 or a negative status.
int KOMU_mount(nspace_id nsid, const char* device, uint32_t flags, void* parameters, size_t length, void** ns,
               vnode_id* rootVnid);
// Requires that the kernel has let go of every vnode (each was written back).
// Writes the dump when one is wanted and deletes the pool. 0, or -1 for an
// invalid volume pointer.
int KOMU_unmount(void* ns);
// Not expected to be called: enters the kernel debugger and answers -1.
int KOMU_initialize(const char* device, void* parameters, size_t length);
