// File system objects: the one record behind every file, directory, symbolic
// link, QELT link and index of a volume.
//
// Layout: a common header followed by one extension for the object's kind. A
// record is allocated with exactly FSOSizeForKind(kind) bytes from the
// volume's pool, so only the extension of its own kind may be touched.
//
//   kind | extension  | mode type bits | kind name
//   0    | file       | 0x8000 S_IFREG | "file"
//        |            | or a special type: 0x1000 FIFO, 0x2000 character device,
//        |            | 0x6000 block device, 0xC000 socket (no data, a device number)
//   1    | directory  | 0x4000 S_IFDIR | "directory"
//   2    | symlink    | 0xA000 S_IFLNK | "symbolic link"
//   3    | qelt       | 0xA000 S_IFLNK | "QELT link"
//   4    | index      | 0x4000 S_IFDIR | "index"
//
// VNodeID: high 32 bits zero, low 32 bits the record's address plus a view
// code in the low 3 bits (0 the object, 1 its fake symbolic link view). The
// pool places records below 2 GiB and 8-byte aligned, which makes this exact.
//
// Thread safety: none of the routines declared here takes a lock; callers
// serialise changes to extraParents, a directory's entries and mainParent
// with the object locks (volume/Locks.h).
//
// Invariants:
//   1. p is a live FSO when p != nullptr and (uintptr_t(p) ^ p->magic) == FSO_MAGIC
//      (compared in 32 bits); UninitialiseFSO breaks the stamp.
//   2. semaphoreID >= 0 exactly while the object is active (loaded by the kernel).
//   3. extraParents is nullptr or an exactly full, null-terminated array.
//   4. mainParent's entries tree holds this object under its trueName.
#pragma once

#include <cstddef>

#include "avldup/AVLDupTree.h"
#include "kernel/KernelTypes.h"
#include "volume/HostFacing.h"  // the view codes of a VNodeID

struct DiskVolume;

constexpr uint32_t FSO_MAGIC = 0x46534F6D;  // "FSOm"

enum FSOKind : int32_t {
  FSO_KIND_FILE = 0,
  FSO_KIND_DIRECTORY = 1,
  FSO_KIND_SYMBOLIC_LINK = 2,
  FSO_KIND_QELT_LINK = 3,
  FSO_KIND_INDEX = 4,
};

constexpr uint32_t S_IFMT_BITS = 0xF000;
constexpr uint32_t S_IFREG_BITS = 0x8000;
constexpr uint32_t S_IFDIR_BITS = 0x4000;
constexpr uint32_t S_IFLNK_BITS = 0xA000;
// The special types a file may have: a node whose behaviour the host's kernel
// provides (a pipe, a device, a socket). Such a file is a file in every
// listing, index and query (name, size 0, last_modified); it holds no data.
constexpr uint32_t S_IFIFO_BITS = 0x1000;
constexpr uint32_t S_IFCHR_BITS = 0x2000;
constexpr uint32_t S_IFBLK_BITS = 0x6000;
constexpr uint32_t S_IFSOCK_BITS = 0xC000;

// Date numbers, used by the date masks of ChangeFSODates (bit n selects date n).
enum FSODateNumber { DATE_ACCESS = 0, DATE_MODIFICATION = 1, DATE_STATUS_CHANGE = 2, DATE_CREATION = 3 };

// Fields ordered so that the record has no holes.
struct FileExtension {
  uint64_t dataSize;           // bytes of data (holes included)
  uint64_t publishedSize;      // the size last entered in the size index
  uint64_t allocatedSize;      // end of the addressable range (blocks and hole entries)
  uint64_t heldSize;           // bytes of memory in blocks; this file's share of totalFileSize
  void* singleBlock;           // one block for offsets 0..allocatedSize-1, or nullptr
  AVLDupTree* blockCollection; // 'LLNG' tree: start offset -> block, or 0 for a hole; or nullptr
  bigtime_t lastSizeNotifyTime;  // system_time() of the last size notification
  uint32_t deviceNumber;       // a device file's number as the host encodes it; 0 for the other files
  uint8_t sizeChangePending;   // dataSize changed, index and notification not yet
  uint8_t accessDatePending;   // read since the access date was last set
  uint8_t keepsMemoryPastEnd;  // memory reserved beyond dataSize stays when the file is packed
  uint8_t contentsChangePending;  // data overwritten, size unchanged, dates not yet set (published with the size)
};

struct DirectoryExtension {
  AVLDupTree* entries;  // 'CSTR' tree: child's trueName -> child FSO (not owned)
  // How many entries name a directory or an index: Linux counts a
  // directory's links as 2 plus its subdirectories (their ".." entries), and
  // stat must not walk a large directory to tell. Guarded by our write lock;
  // changed only with `entries`, through the directory entry functions below.
  uint32_t subdirectoryCount;
};

struct SymbolicLinkExtension {
  char* linkPath;  // pool copy of the link text, owned
};

struct QELTLinkExtension {
  struct FSO* target;  // the object linked to (not owned); it lists us in extraParents
};

struct IndexExtension {
  uint32_t indexType;        // type code of the keys
  int32_t elementSize;       // AVLDupGetThingTypeSize(indexType), 0 for texts
  AVLDupTree* keyTree;       // key = attribute value, value = the FSO carrying it
  uint8_t multipleKeywords;  // text values split into words, fixed-size into elements
};

// Fields ordered so that the header has no holes: pointers, then 32-bit
// fields, then bytes, then the dates. The second word is a pointer (or
// null), which the pool's free mark never looks like.
struct FSO {
  char* trueName;              // pool copy, owned
  FSO* mainParent;             // directory holding us under trueName, or nullptr
  FSO** extraParents;          // null-terminated QELT links to us, or nullptr; owned
  AVLDupTree* attributes;      // 'CSTR' tree: name -> attribute record, or nullptr
  sem_id semaphoreID;          // access semaphore while active, -1 while inactive
  uint32_t magic;              // address ^ FSO_MAGIC while alive
  uint32_t mode;               // type bits and permission bits
  uint32_t uid;
  uint32_t gid;
  uint8_t kind;                // FSOKind
  uint8_t indexUpkeepIncomplete;  // indices may still hold stale entries for us (attrindex/IndexMaintenance.h)
  uint8_t lockRank;            // LockRank of our lock (volume/Locks.h); constant once the volume is mounted
  uint8_t nameUnindexed;       // our name is already out of the name index (a link merged away): removal skips it
  int64_t accessDate;          // microseconds since 1970 UTC
  int64_t modificationDate;    // the key of the last_modified index
  int64_t statusChangeDate;
  int64_t creationDate;
  union {
    FileExtension file;
    DirectoryExtension directory;
    SymbolicLinkExtension symlink;
    QELTLinkExtension qelt;
    IndexExtension index;
  };
};

// Every byte of an object counts against a volume's pool, once per file.
static_assert(sizeof(FileExtension) == 64 && offsetof(FSO, file) == 88, "an object record without holes");

size_t FSOSizeForKind(int32_t kind);  // 0 for an unknown kind

// A file of a special type (a FIFO, a device, a socket): no data goes in or out.
inline bool IsSpecialFile(const FSO* fso) {
  return fso->kind == FSO_KIND_FILE && (fso->mode & S_IFMT_BITS) != S_IFREG_BITS;
}

// A tree of the volume: its nodes link each other with 32-bit words, so
// they come from the pool's identity allocation (below 2 GiB).
AVLDupTree* AllocateVolumeTree(DiskVolume* volume, uint32_t typeCode);

inline uint32_t Low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The stamp is read atomically: diagnostics test objects they hold no lock
// of, while a destroyed object's stamp is changed (UninitialiseFSO), and
// read_vnode tests addresses another thread may be initialising; acquire
// order pairs with InitialiseFSO's release, so a valid stamp brings the
// record's fields with it.
inline bool IsValidFSO(const FSO* fso) {
  return fso != nullptr && (Low32(fso) ^ __atomic_load_n(&fso->magic, __ATOMIC_ACQUIRE)) == FSO_MAGIC;
}
// The modification date read whole: the date of an index with a sharded key
// tree is raised by upkeep batches that share the index's read lock
// (attrindex/UpkeepBatch.cpp), while readers read it.
inline int64_t ModificationDateOf(const FSO* fso) { return __atomic_load_n(&fso->modificationDate, __ATOMIC_RELAXED); }
inline uintptr_t ViewCodeOf(const void* node) { return reinterpret_cast<uintptr_t>(node) & VIEW_CODE_MASK; }
inline FSO* FSOOfNode(void* node) {
  return reinterpret_cast<FSO*>(reinterpret_cast<uintptr_t>(node) & ~VIEW_CODE_MASK);
}
// The FSO a node stands for: the object itself for view code 0, the viewed
// object for view code 1; nullptr for any other view code or when that
// object fails the stamp test. *isView (may be nullptr) tells which view it was.
inline FSO* ValidFSOOfNode(void* node, bool* isView) {
  uintptr_t viewCode = ViewCodeOf(node);
  if (isView != nullptr) *isView = (viewCode == VIEW_FAKE_SYMBOLIC_LINK);
  if (viewCode != VIEW_OBJECT && viewCode != VIEW_FAKE_SYMBOLIC_LINK) return nullptr;
  FSO* fso = FSOOfNode(node);
  return IsValidFSO(fso) ? fso : nullptr;
}
inline vnode_id VnodeIDOf(const FSO* fso, uintptr_t viewCode = VIEW_OBJECT) {
  return static_cast<vnode_id>(reinterpret_cast<uintptr_t>(fso) + viewCode);
}

// ---- Life of an object -------------------------------------------------------
// Allocation takes memory from the volume's pool and one of its object slots
// (volume/VolumeLimits.h); on failure nothing stays allocated or taken, a
// message has been printed and *failure (may be nullptr) tells why:
// B_DEVICE_FULL when the volume's object limit is reached, B_NO_MEMORY for
// anything else. None of them locks, activates or enters the object into a
// directory.
bool InitialiseFSO(DiskVolume* volume, FSO* record, int32_t kind, const char* name);
int UninitialiseFSO(DiskVolume* volume, FSO* fso);
FSO* AllocateDirectoryFSO(DiskVolume* volume, const char* name, status_t* failure = nullptr);
FSO* AllocateFileFSO(DiskVolume* volume, const char* name, status_t* failure = nullptr);
FSO* AllocateSymbolicLinkFSO(DiskVolume* volume, const char* name, const char* linkText,
                             status_t* failure = nullptr);
FSO* AllocateQELTLinkFSO(DiskVolume* volume, const char* name, FSO* target, status_t* failure = nullptr);
FSO* AllocateIndexFSO(DiskVolume* volume, const char* name, uint32_t typeCode, bool multipleKeywords,
                      status_t* failure = nullptr);
// For an object nothing refers to any more; the record is gone (and its
// object slot given back) even on a negative result.
// Nothing published may name it (parents, links' targets, arrays of links):
// it first waits out the unlocked readers that found it before, so it may
// wait briefly, and it must not be called inside an unlocked-reader section.
int DeallocateAnyFSO(DiskVolume* volume, FSO* fso);
// DeallocateAnyFSO without the final free: releases everything the record
// owns and breaks its stamp, but keeps the record's own memory (and so its
// object slot), which goes with the pool at unmount (a dead record, for an object that index entries
// may still name: attrindex/IndexMaintenance.h). -1 (nothing done) for an
// invalid record.
int ReleaseFSOContentsKeepingRecord(DiskVolume* volume, FSO* fso);
// The kind-specific releases that need a subsystem above this folder (a
// file's memory blocks), one slot per kind in FSO_KIND order, nullptr where
// volume/ releases the kind's contents itself. Filled in addon/FSOKinds.cpp,
// so that volume/ includes nothing above it.
using FSOContentsRelease = void (*)(DiskVolume* volume, FSO* fso);
extern const FSOContentsRelease kFSOContentsRelease[FSO_KIND_INDEX + 1];
status_t ActivateFSO(FSO* fso);
status_t DeactivateFSO(FSO* fso);

// ---- Parents -------------------------------------------------------------------
bool AddQELTLinkReferenceToFSO(DiskVolume* volume, FSO* fso, FSO* qeltLink);
bool RemoveQELTLinkReferenceFromFSO(DiskVolume* volume, FSO* fso, FSO* qeltLink);
status_t AddFreshFSOToDirectory(DiskVolume* volume, FSO* fso, FSO* directory);
// Every change of a directory's entries goes through these three, which keep
// subdirectoryCount in step; the caller holds the directory's write lock
// (or owns it alone). key is a 'CSTR' lookup key of the entry's name.
// AVLDupAdd's answer (0 when added); whether the entry (key, child) was
// there and is gone; whether the entry (key, from) now names to.
int AddDirectoryEntry_locked(FSO* directory, ThingRecord* key, FSO* child);
bool DeleteDirectoryEntry_locked(FSO* directory, ThingRecord* key, FSO* child);
bool ChangeDirectoryEntry_locked(FSO* directory, ThingRecord* key, FSO* from, FSO* to);
// Whether an entry naming fso counts as a subdirectory of its directory.
inline bool CountsAsSubdirectory(const FSO* fso) {
  return fso->kind == FSO_KIND_DIRECTORY || fso->kind == FSO_KIND_INDEX;
}
status_t RemoveFSOFromDirectory(DiskVolume* volume, FSO* fso, FSO* directory);
// The entry of a directory (or of the indices directory) under name, or
// nullptr. The caller holds the directory locked.
FSO* FindEntryInDirectory(FSO* directory, const char* name);

// ---- Attributes and size -------------------------------------------------------
// Releases one attribute record of an attribute tree (key: its name) and
// gives back what it held against the data limit.
bool DeallocateOneAttribute(ThingRecord* key, uintptr_t* value, void* volume);
void DeallocateAllAttributes(DiskVolume* volume, FSO* fso);
uint64_t GetUserFileSize(void* node);

// ---- Fields read without the object's lock ----------------------------------------
// trueName, extraParents and mainParent change under the object's write lock
// (the parents' locks for mainParent), but some readers cannot take that
// lock: diagnostics show any object from anywhere, GetTruePath walks up
// without locks, the host reads the root's name. Such a reader brackets its
// reads with kernel::BeginUnlockedRead / EndUnlockedRead and reads through
// the Load functions; every writer stores through the Publish functions and
// frees an old name or array only with RetireFSOMemory, which waits until no
// such reader can still hold it. A published text or array is never changed
// in place. Readers that hold the object's lock may read the fields directly.
// A destroyed object is freed the same way: DeallocateAnyFSO waits for the
// readers that may have found it through a field unpublished before.
inline char* LoadTrueName(const FSO* fso) { return __atomic_load_n(&fso->trueName, __ATOMIC_ACQUIRE); }
inline FSO** LoadExtraParents(const FSO* fso) { return __atomic_load_n(&fso->extraParents, __ATOMIC_ACQUIRE); }
inline FSO* LoadMainParent(const FSO* fso) { return __atomic_load_n(&fso->mainParent, __ATOMIC_ACQUIRE); }
inline void PublishTrueName(FSO* fso, char* name) { __atomic_store_n(&fso->trueName, name, __ATOMIC_RELEASE); }
inline void PublishExtraParents(FSO* fso, FSO** array) {
  __atomic_store_n(&fso->extraParents, array, __ATOMIC_RELEASE);
}
inline void PublishMainParent(FSO* fso, FSO* parent) { __atomic_store_n(&fso->mainParent, parent, __ATOMIC_RELEASE); }
// A QELT link's target, which a merge changes under the link's write lock;
// diagnostics read it, and then the target's name, as unlocked readers.
inline FSO* LoadQELTTarget(const FSO* link) { return __atomic_load_n(&link->qelt.target, __ATOMIC_ACQUIRE); }
inline void PublishQELTTarget(FSO* link, FSO* target) {
  __atomic_store_n(&link->qelt.target, target, __ATOMIC_RELEASE);
}
// Mode, owner and group change under the object's write lock (wstat);
// diagnostics show them without it. Each is one word, read and stored whole;
// a diagnostic text may show a mix of an old and a new one, nothing torn.
inline uint32_t LoadModeUnlocked(const FSO* fso) { return __atomic_load_n(&fso->mode, __ATOMIC_RELAXED); }
inline uint32_t LoadUidUnlocked(const FSO* fso) { return __atomic_load_n(&fso->uid, __ATOMIC_RELAXED); }
inline uint32_t LoadGidUnlocked(const FSO* fso) { return __atomic_load_n(&fso->gid, __ATOMIC_RELAXED); }
inline void StoreMode_locked(FSO* fso, uint32_t mode) { __atomic_store_n(&fso->mode, mode, __ATOMIC_RELAXED); }
inline void StoreUid_locked(FSO* fso, uint32_t uid) { __atomic_store_n(&fso->uid, uid, __ATOMIC_RELAXED); }
inline void StoreGid_locked(FSO* fso, uint32_t gid) { __atomic_store_n(&fso->gid, gid, __ATOMIC_RELAXED); }
// Frees pool memory that was unpublished (nullptr: nothing), once no unlocked
// reader can still be reading it. May wait briefly; the caller may hold locks.
void RetireFSOMemory(DiskVolume* volume, void* old);
// Gives fso a pool copy of name as its TrueName and retires the old one. The
// caller holds fso's write lock. B_OK, or B_NO_MEMORY with nothing changed.
// Does not touch directory entries or indices.
status_t ReplaceTrueName(DiskVolume* volume, FSO* fso, const char* name);

// ---- Diagnostic texts (four rotating buffers per thread each) ----------------------
// Never fail and allocate nothing. Each thread has its own four buffers per
// formatter: a text stays valid until the same thread has called the same
// formatter four more times; FSOAsString texts fit 2048 bytes,
// TypeCodeAsString texts 40 bytes, however long the names involved.
// FSOAsString takes no lock: it reads names inside an unlocked-reader section.
extern const char* const g_ObjectTypeNames[5];  // by kind
const char* FSOAsString(const void* pointer);
const char* TypeCodeAsString(uint32_t typeCode);
