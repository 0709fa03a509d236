// The per-mount record. One DiskVolume exists per mounted volume; it lives in
// the volume's own memory pool together with its argument text area, so
// deleting the pool at unmount releases it with everything else.
//
// Thread safety: the fixed fields are written only by mount, except
//   readOnly          (volume information changes it; VolumeIsReadOnly and SetVolumeReadOnly only),
//   maxTotalFileSize  (the set-limit ioctl; MaxTotalFileSizeOf and SetMaxTotalFileSize only),
//   totalFileSize     (changed only with kernel::atomic_add64, never locked),
//   objectCount, maxObjectCount (atomic, never locked: volume/VolumeLimits.h),
//   liveQueryListHead (guarded by liveQueryListSemaphoreID, a readers-writer lock;
//                      stored atomically, so that LiveQueriesListed may read it
//                      without the lock),
//   rootDirectory->trueName (volume renaming, under the root's write lock),
//   standardIndexVnids (creating and deleting those indices; read without a
//                      lock by index upkeep, so only through the two
//                      accessors below, each slot in one piece).
//
// Invariants:
//   1. A volume pointer v is valid while mounted: v != nullptr and
//      (v->nsid ^ v->magic) == DISK_VOLUME_MAGIC.
//   2. 0 <= totalFileSize <= maxTotalFileSize, except transiently within the
//      reservation loop, which never lets a committed sum pass the limit.
//      totalFileSize counts file data and attributes (volume/VolumeLimits.h).
//   3. mountParentPath, dumpFilePath and dumpCompressionMethod point into
//      extraSpace (or dumpCompressionMethod at the static "None").
#pragma once

#include "kernel/KernelTypes.h"

struct FSO;
struct QueryState;

constexpr uint32_t DISK_VOLUME_MAGIC = 0x4469566F;  // "DiVo"
constexpr int64_t DEFAULT_MAX_TOTAL_FILE_SIZE = 50000000;
constexpr int NUMBER_OF_STANDARD_INDICES = 3;

typedef status_t (*PoolDeleteFunction)(void* pool);
typedef void* (*PoolAllocateFunction)(void* pool, size_t size);
typedef void (*PoolFreeFunction)(void* pool, void* memory);

struct DiskVolume {
  nspace_id nsid;                        // the kernel's id of the volume
  uint32_t magic;                        // nsid ^ DISK_VOLUME_MAGIC while mounted
  uint8_t readOnly;                      // bit 0 of the mount flags
  void* poolHandle;                      // the volume's memory pool
  PoolDeleteFunction poolDelete;         // area malloc position 2
  PoolAllocateFunction poolAllocate;     // area malloc position 3
  PoolAllocateFunction poolAllocateIdentity;  // area malloc position 7: below 2 GiB, for records whose address is an identity
  PoolFreeFunction poolFree;             // area malloc position 6
  sem_id liveQueryListSemaphoreID;       // -1 when there is none
  QueryState* liveQueryListHead;         // guarded by liveQueryListSemaphoreID
  sem_id renameSemaphoreID;              // the conversion gate (volume/Locks.h); -1 when there is none
  int64_t maxTotalFileSize;              // limit on the sum of file data and attributes
  volatile int64_t totalFileSize;        // sum reserved by file data and attributes; atomic_add64 only
  int64_t maxObjectCount;                // limit on object records, 0 for none; atomic (VolumeLimits.h)
  int64_t objectCount;                   // object records allocated and not freed; atomic (VolumeLimits.h)
  FSO* rootDirectory;
  FSO* indicesDirectory;                 // ".Indices" in the root, set at mount; never renamed, moved or removed
  vnode_id rootVnid;
  vnode_id standardIndexVnids[NUMBER_OF_STANDARD_INDICES];  // name, size, last_modified
  char* mountParentPath;                 // MountDir up to its last '/', "" for "/"
  int32_t mountParentPathLength;
  char* dumpFilePath;                    // nullptr when no dump is wanted
  const char* dumpCompressionMethod;     // "None" unless given
  int32_t dumpZlibCompressionLevel;      // 0 to 9, 6 unless given
  int32_t extraSpaceSize;                // bytes of the argument text area
  char* extraSpace;                      // the area, directly behind this record
};

inline vnode_id StandardIndexVnid(const DiskVolume* volume, int slot) {
  return __atomic_load_n(&volume->standardIndexVnids[slot], __ATOMIC_ACQUIRE);
}
inline void SetStandardIndexVnid(DiskVolume* volume, int slot, vnode_id vnid) {
  __atomic_store_n(&volume->standardIndexVnids[slot], vnid, __ATOMIC_RELEASE);
}

// Whether a live query is listed, read without the list's lock: index upkeep
// skips the list (and its lock) when none is. Why no change is lost: the
// list's head is stored with release order under the list's write lock
// (query/LiveQueryList.cpp) and loaded here with acquire order. A change
// whose upkeep begins after a query's opening returned (the opening happens
// before it: the same thread, or any hand-over that synchronizes) loads the
// stored head or a later one, and a later one is null only once that query
// has left the list; the pass then walks the list under its read lock as
// before. A query opened concurrently with a change may miss it either way,
// exactly as when that change's pass ran just before the query was listed.
inline bool LiveQueriesListed(const DiskVolume* volume) {
  return __atomic_load_n(&volume->liveQueryListHead, __ATOMIC_ACQUIRE) != nullptr;
}

// readOnly and maxTotalFileSize change while other threads read them (volume
// information, the set-limit ioctl): every access goes through these.
inline bool VolumeIsReadOnly(const DiskVolume* volume) { return __atomic_load_n(&volume->readOnly, __ATOMIC_RELAXED) != 0; }
inline void SetVolumeReadOnly(DiskVolume* volume, bool readOnly) {
  __atomic_store_n(&volume->readOnly, static_cast<uint8_t>(readOnly ? 1 : 0), __ATOMIC_RELAXED);
}
inline int64_t MaxTotalFileSizeOf(const DiskVolume* volume) {
  return __atomic_load_n(&volume->maxTotalFileSize, __ATOMIC_RELAXED);
}
inline int64_t TotalFileSizeOf(const DiskVolume* volume) {
  return __atomic_load_n(&volume->totalFileSize, __ATOMIC_RELAXED);
}
inline void SetMaxTotalFileSize(DiskVolume* volume, int64_t limit) {
  __atomic_store_n(&volume->maxTotalFileSize, limit, __ATOMIC_RELAXED);
}

inline bool IsValidVolume(const DiskVolume* volume) {
  return volume != nullptr && (static_cast<uint32_t>(volume->nsid) ^ volume->magic) == DISK_VOLUME_MAGIC;
}
