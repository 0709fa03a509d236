// What a host may know of komufs beyond the fs_entry table (kernel/FSInterface.h):
// the records the slots fill or read, laid out as the kernel reads them; the
// bits and codes the slots take; the view codes of a VNodeID; the precise stat
// extension; and, through volume/EscapeCodes.h, the escapes of the mount
// parameter text. The host (host/), the daemon, the control server and the
// tools include no other header of the core; the subsystems include this one
// for the same definitions, so that host and core cannot disagree.
//
// Everything here is a plain record, a constant or a declaration of a call;
// nothing reads or names a record of the core (FSO, DiskVolume), whose
// layouts a host must not rely on. What a host needs of those it asks through
// an operation (an object's absolute true path is the text of its fake
// symbolic link view, read through the readlink slot) or through a call
// declared here (the mount point).
//
// Thread safety: the records are the caller's. KOMU_mount_point takes no lock;
// KOMU_parent_of and KOMU_link_target take the object's read lock as KOMU_walk
// takes its base's;
// the precise stat calls take the locks of KOMU_rstat and KOMU_wstat
// (namespace/StatOperations.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/KernelTypes.h"
#include "volume/EscapeCodes.h"

// ---- VNodeIDs ---------------------------------------------------------------------
// A VNodeID is an object's address with a view code in its low 3 bits: 0 for
// the object itself, 1 for its fake symbolic link view, which every object
// has and whose link text is the object's absolute true path. The node
// pointer that read_vnode gives the kernel for a VNodeID is that number
// itself, so a host holding a reference passes the VNodeID as the node.
constexpr uintptr_t VIEW_CODE_MASK = 7;
constexpr uintptr_t VIEW_OBJECT = 0;
constexpr uintptr_t VIEW_FAKE_SYMBOLIC_LINK = 1;

// ---- The mount point -----------------------------------------------------------------
// The absolute path the volume is mounted at, as absolute link texts and true
// paths begin with it: MountDir up to its last '/', then '/' and the volume's
// name (the root's TrueName, which KOMU_wfsstat changes; a host therefore asks
// each time instead of keeping its own copy). Copies at most *bufferSize bytes
// of the path, without a NUL, into buffer (may be nullptr when *bufferSize is
// 0) and sets *bufferSize to the path's whole length: a caller whose buffer was
// too short asks again with that much room. Takes no lock: the name is read as
// an unlocked reader (kernel::BeginUnlockedRead). 0; -1 after a message for an
// invalid volume, root or buffer.
int KOMU_mount_point(void* ns, char* buffer, size_t* bufferSize);

// ---- Parents of any object -----------------------------------------------------------
// What KOMU_walk answers for the names "..", "...", "....", ... in a base of
// any kind (the walk slot takes only directories and indices), for a host
// that decides itself, by its own rules, which parents of an object a caller
// may reach it through; no program reaches this call, so it makes no
// permission test. number 0: the main parent (view code 0); number n above 0:
// the fake symbolic link view of the directory holding the object's QELT link
// number n - 1 (in the order of its extra parents). Takes the object's read
// lock. 0 with a reference to *vnid held (put_vnode gives it back);
// B_ENTRY_NOT_FOUND when there is no such parent; -1 for an invalid volume,
// node (a view too) or result pointer.
int KOMU_parent_of(void* ns, void* node, uint32_t number, vnode_id* vnid);

// ---- The target of a QELT link ---------------------------------------------------------
// The object a QELT link stands for, which the link's text names by its path
// and KOMU_walk hands out the link for: for a host that shows an object with
// several parents as one node under each of its names (the Linux daemon's
// hard links), and must not lose the target to a rename between reading a
// path and walking it. No permission test, as for KOMU_parent_of. Takes the
// link's read lock. 0 with a reference to *vnid held (put_vnode gives it
// back); B_BAD_TYPE when node is no QELT link; B_ENTRY_NOT_FOUND when its
// target is gone; -1 for an invalid volume, node (a view too) or result pointer.
int KOMU_link_target(void* ns, void* node, vnode_id* vnid);

// ---- Stat (fs_entry slots 28, 29) -------------------------------------------------
// The kernel's stat record: 60 bytes, little-endian, no padding. The field
// names drop the usual st_ prefix, which the C library defines as macros for
// some of them.
struct __attribute__((packed)) komu_stat {
  int32_t dev;       // 0: the volume's nsid
  int64_t ino;       // 4: the node as passed, view code included
  uint32_t mode;     // 12: type and permission bits
  int32_t nlink;     // 16: main parent (1) plus QELT links; a directory 2 plus its subdirectories; 0 for a view
  uint32_t uid;      // 20
  uint32_t gid;      // 24
  int64_t size;      // 28: GetUserFileSize
  int32_t rdev;      // 36: a device file's number, else 0
  int32_t blksize;   // 40: STAT_BLOCK_SIZE
  int32_t atime;     // 44: seconds since 1970 (low 32 bits of the quotient)
  int32_t mtime;     // 48
  int32_t ctime;     // 52
  int32_t crtime;    // 56
};
static_assert(sizeof(komu_stat) == 60, "the kernel's stat record is 60 bytes");
static_assert(offsetof(komu_stat, size) == 28 && offsetof(komu_stat, crtime) == 56, "stat layout");

// The kernel's change mask of KOMU_wstat; other bits are ignored.
constexpr uint32_t WSTAT_MODE = 0x01;    // low 12 bits of mode
constexpr uint32_t WSTAT_UID = 0x02;
constexpr uint32_t WSTAT_GID = 0x04;
constexpr uint32_t WSTAT_SIZE = 0x08;    // files only
constexpr uint32_t WSTAT_ATIME = 0x10;
constexpr uint32_t WSTAT_MTIME = 0x20;   // moves the object in last_modified
constexpr uint32_t WSTAT_CRTIME = 0x40;

// ---- Volume information (fs_entry slots 35, 36) ----------------------------------
// The kernel's volume information record: 480 bytes, little-endian, no padding.
struct __attribute__((packed)) fs_info {
  int32_t dev;               // 0: the volume's nsid
  int64_t root;              // 4: the root's VNodeID
  uint32_t flags;            // 12: FS_INFO_FLAGS, plus B_FS_IS_READONLY
  int64_t block_size;        // 16: 1
  int64_t io_size;           // 24: FS_INFO_IO_SIZE
  int64_t total_blocks;      // 32: maxTotalFileSize
  int64_t free_blocks;       // 40: maxTotalFileSize - totalFileSize; negative below a lowered limit
  int64_t total_nodes;       // 48: the object limit (KOMU_set_object_limit), -1 when there is none
  int64_t free_nodes;        // 56: the limit less the objects in use, at least 0; -1 without a limit
  char device_name[128];     // 64: "" (no device)
  char volume_name[256];     // 192: the root's TrueName
  char fsh_name[32];         // 448: FS_INFO_HANDLER_NAME
};
static_assert(sizeof(fs_info) == 480, "the kernel's fs_info record is 480 bytes");
static_assert(offsetof(fs_info, device_name) == 64 && offsetof(fs_info, fsh_name) == 448, "fs_info layout");

constexpr uint32_t B_FS_IS_READONLY = 0x1;
constexpr uint32_t B_FS_IS_PERSISTENT = 0x4;
constexpr uint32_t B_FS_HAS_MIME = 0x10000;
constexpr uint32_t B_FS_HAS_ATTR = 0x20000;
constexpr uint32_t B_FS_HAS_QUERY = 0x40000;

// Mask bits of KOMU_wfsstat; other bits are ignored.
constexpr uint32_t WFSSTAT_NAME = 0x1;       // volume_name becomes the volume name
constexpr uint32_t WFSSTAT_READONLY = 0x2;   // bit 0 of flags becomes the read-only state

// ---- The object limit -------------------------------------------------------------
// Not a slot of fs_entry: how many objects (files, directories, symbolic
// links, QELT links, indices, the root and the standard ones included) the
// volume may hold, set by a host after mount. 0, the value every volume
// mounts with, means no limit. Creating an object past the limit answers
// B_DEVICE_FULL and changes nothing (so does a rename or delete that must
// leave a placeholder link); a limit below the objects already there
// only refuses new ones. volume information reports the limit and what is
// left of it (fs_info total_nodes and free_nodes). Takes no lock and may be
// called while the volume is in use. 0; B_BAD_VALUE for a negative limit; -1
// after a message for an invalid volume.
int KOMU_set_object_limit(void* ns, int64_t limit);

// ---- Saving the volume ---------------------------------------------------------------
// Not a slot of fs_entry: writes the volume's dump (dump/FORMAT.md) to path,
// as unmount writes dump=: a new file of mode 0600 beside path, synced and
// renamed over it only when complete, compressed as the mount parameters
// say. It reads every object without taking a lock, so the caller makes sure
// nothing changes the volume meanwhile (no request inside it, or a forked
// copy of the process). 0; the errno of the open, a write, the sync or the
// rename, EPERM for a refused target, B_NO_MEMORY, or -1, each after one
// line; path is left as it was on every failure.
int KOMU_write_dump(void* ns, const char* path);

// ---- Attributes (fs_entry slot 57) ------------------------------------------------
// The kernel's attr_info record, filled by KOMU_stat_attr. The kernel lays it
// out with 4-byte alignment: the 64-bit size sits at offset 4.
#pragma pack(push, 4)
// An attribute's name and value bytes count against the volume's data limit
// (total_blocks) as file data does: a write they do not fit answers
// B_DEVICE_FULL and keeps the old value.
struct attr_info {
  uint32_t type;  // the attribute's type code, 0 for an untyped value
  int64_t size;   // bytes of data (never above MAX_ATTRIBUTE_SIZE)
};
#pragma pack(pop)
static_assert(offsetof(attr_info, size) == 4 && sizeof(attr_info) == 12, "the kernel's attr_info layout");

// ---- Files (fs_entry slots 6, 19, 26) ----------------------------------------------
// Open mode bits (the kernel's open flags; the host's own O_* values differ).
constexpr int KOMU_O_ACCMODE = 0x0003;  // 0 read only, 1 write only, 2 (and 3) read and write
constexpr int KOMU_O_RDONLY = 0x0000;
constexpr int KOMU_O_WRONLY = 0x0001;
constexpr int KOMU_O_RDWR = 0x0002;
constexpr int KOMU_O_EXCL = 0x0100;
constexpr int KOMU_O_TRUNC = 0x0400;
constexpr int KOMU_O_APPEND = 0x0800;
// Reads through the handle leave the access date as it is (noatime and
// relatime, which a host decides per open).
constexpr int KOMU_O_NOATIME = 0x10000000;  // above every bit the kernel's open flags use

// Positions beyond this count as this; it is also the largest file size a
// write can reach (the largest signed 64-bit offset, as Linux has it).
constexpr uint64_t MAX_FILE_POSITION = 0x7FFFFFFFFFFFFFFFull;

// The largest data limit a volume takes: far beyond any memory, and small
// enough that the reservation word cannot wrap (volume/VolumeLimits.cpp).
constexpr int64_t MAX_VOLUME_LIMIT = INT64_MAX / 4;

// What an object holds against the data limit whatever it contains: about
// what its record and its name take from the pool (a file's record is 152
// bytes, a name 10 to 40 for most files, and the pool rounds each up), so
// that a flood of empty files, links or directories fills the volume as its
// memory fills, and not only the object limit stops it.
constexpr int64_t OBJECT_ALLOWANCE_BYTES = 256;

// KOMU_create, but a file it makes is opened for its creator with the access
// asked whatever the new file's mode (as open(O_CREAT) does on Linux, where
// tar, cp and git make read-only files they then write); an existing file is
// opened under the usual permission test.
int KOMU_create_for_creator(void* ns, void* dir, const char* name, int openMode, int perms, vnode_id* vnid,
                            void** cookie);

// A file of a special type, for a host whose kernel gives such nodes their
// behaviour (Linux's mknod, mkfifo and bind of a Unix socket): mode is the
// type (KOMU_S_IFIFO, KOMU_S_IFCHR, KOMU_S_IFBLK, KOMU_S_IFSOCK, or
// KOMU_S_IFREG for an empty regular file) with the permission bits;
// deviceNumber is kept for a device (stat's rdev) and must be 0 for the other
// types. The file is made as KOMU_create makes a new one (the same tests,
// locks, indices and B_ENTRY_CREATED) and is then a file like any other to
// listings, indices and queries, of size 0; its handles neither read nor write
// and its size cannot be set. B_FILE_EXISTS when name exists; B_BAD_VALUE for
// another type, or a device number given to a type without one. 0 with a
// reference to *vnid held (put_vnode gives it back); KOMU_create's answers.
constexpr uint32_t KOMU_S_IFMT = 0xF000;
constexpr uint32_t KOMU_S_IFIFO = 0x1000;
constexpr uint32_t KOMU_S_IFCHR = 0x2000;
constexpr uint32_t KOMU_S_IFBLK = 0x6000;
constexpr uint32_t KOMU_S_IFREG = 0x8000;
constexpr uint32_t KOMU_S_IFSOCK = 0xC000;
int KOMU_create_special(void* ns, void* dir, const char* name, uint32_t mode, uint32_t deviceNumber,
                        vnode_id* vnid);

// KOMU_rename with the new name required free: B_FILE_EXISTS, without a
// diagnostic, when newName exists in newDir (also when it is the renamed
// object's own name), decided under the locks of the rename itself, so that
// two renames onto one free name cannot both pass.
int KOMU_rename_noreplace(void* ns, void* oldDir, const char* oldName, void* newDir, const char* newName);
// KOMU_rename with flags (the values Linux's renameat2 gives them):
//   KOMU_RENAME_NOREPLACE  as KOMU_rename_noreplace;
//   KOMU_RENAME_EXCHANGE   the objects under oldName and newName trade places
//                          (any kinds, across directories) in one step,
//                          through the rename's locks and retries; dates,
//                          name index, live queries and notifications as two
//                          renames give them. B_ENTRY_NOT_FOUND when either
//                          name is missing; B_BAD_VALUE when a directory would
//                          move into its own subtree; 0 and nothing changed
//                          when both name one object. Alone only.
//   KOMU_RENAME_WHITEOUT   the rename leaves a whiteout at oldName in the same
//                          step: a new character device 0/0 of mode 0, owned
//                          by the caller (overlayfs marks removed names with
//                          them); B_DEVICE_FULL at the object limit.
// B_BAD_VALUE for other flags or EXCHANGE with another.
constexpr uint32_t KOMU_RENAME_NOREPLACE = 1;
constexpr uint32_t KOMU_RENAME_EXCHANGE = 2;
constexpr uint32_t KOMU_RENAME_WHITEOUT = 4;
int KOMU_rename_flags(void* ns, void* oldDir, const char* oldName, void* newDir, const char* newName,
                      uint32_t flags);

// KOMU_write_attr_whole: name's value becomes exactly the length bytes of
// buffer (a shorter value shortens it; type replaces the stored type unless
// KOMU_ATTR_KEEP_TYPE keeps an existing attribute's), deciding on the flags
// under the object's write lock, so that a create-only or replace-only write
// cannot race another. B_FILE_EXISTS (create-only, it exists) and
// B_ENTRY_NOT_FOUND (replace-only, it does not) are answered without a
// diagnostic; otherwise KOMU_write_attr's answers.
constexpr uint32_t KOMU_ATTR_CREATE_ONLY = 1;
constexpr uint32_t KOMU_ATTR_REPLACE_ONLY = 2;
constexpr uint32_t KOMU_ATTR_KEEP_TYPE = 4;
int KOMU_write_attr_whole(void* ns, void* node, const char* name, uint32_t type, const void* buffer, size_t length,
                          uint32_t flags);

// Control codes of KOMU_ioctl.
constexpr int KOMU_IOCTL_LLINK = 10233;                   // 0x27F9
constexpr int KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE = 10234; // 0x27FA, buffer: int64_t
constexpr int KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE = 10235; // 0x27FB, buffer: int64_t
// The answer to a control code we do not know (the kernel's B_DEV_INVALID_IOCTL).
constexpr status_t KOMU_INVALID_IOCTL = static_cast<status_t>(0x8000A000u);

// Argument record of KOMU_IOCTL_LLINK, in the natural layout of 64-bit
// pointers. recordSize must equal sizeof(KomuLLinkRecord) (24).
struct KomuLLinkRecord {
  uint32_t recordSize;  // sizeof(KomuLLinkRecord)
  uint32_t unused;      // padding before the pointers, not read
  const char* name;     // the new link's name, NUL-terminated
  void* targetNode;     // the target's node pointer (the low word of its VNodeID)
};
static_assert(sizeof(KomuLLinkRecord) == 24, "pointer fields in their natural layout");

// ---- Extension of the fs_entry interface: precise dates and sizes -----------------
// Not slots of fs_entry and unknown to the platform's kernel: two calls for a
// host that serves programs expecting sub-second dates, dates before 1970 or
// after 2038, and 64-bit sizes (the Linux daemon). They take the same
// arguments first, make the same tests in the same order, take the same locks
// and send the same notifications as KOMU_rstat and KOMU_wstat, whose paths
// they share.

// An object's four dates as stored and its size, read together.
struct komu_precise_stat {
  int64_t accessDate;        // microseconds since 1970-01-01 UTC, signed
  int64_t modificationDate;
  int64_t statusChangeDate;
  int64_t creationDate;
  uint64_t size;             // GetUserFileSize, after the size catch-up
  uint64_t heldBytes;        // bytes of memory a file holds for its data (holes hold none); 0 for others
};

// KOMU_rstat that also (or, with st nullptr, only) fills *precise, from the
// same reading under the same lock, so that the record, the dates and the
// size agree. -1 when precise is nullptr; otherwise KOMU_rstat's answers.
int KOMU_rstat_precise(void* ns, void* node, komu_stat* st, komu_precise_stat* precise);

// Dates for KOMU_wstat_precise, in microseconds since 1970-01-01 UTC.
struct komu_precise_times {
  int64_t accessDate;        // read with WSTAT_ATIME
  int64_t modificationDate;  // read with WSTAT_MTIME
  int64_t creationDate;      // read with WSTAT_CRTIME
  int64_t statusChangeDate;  // read with KOMU_WSTAT_CTIME
};
// Extra mask bits of KOMU_wstat_precise: set the access or modification date
// to the current time. Allowed to the owner, root, and anybody with write
// permission on the object (as setting both times to now is on POSIX
// systems); a refusal answers PermissionAllowed's status. Each implies its
// date's WSTAT_ bit and wins over the value in *times.
constexpr uint32_t KOMU_WSTAT_ATIME_NOW = 0x1000;
constexpr uint32_t KOMU_WSTAT_MTIME_NOW = 0x2000;
// Also sets the status-change date to the current time, once every other
// change the mask asks for has been made (none refused): a host that shows
// the volume to POSIX programs records with it that an object's metadata
// changed (a mode, an owner, a date, an attribute, a name). Needs no
// permission of its own; alone in a mask it changes that date only.
constexpr uint32_t KOMU_WSTAT_CTIME_NOW = 0x4000;
// Extra mask bit of KOMU_wstat_precise for a host that restores a saved
// volume (loading a state file): the status change date becomes
// times->statusChangeDate, after everything else the call changed (which
// would otherwise date it). No program's call sets this date, so only a
// caller whose effective user is root may, a checked caller of another user
// not; the refusal answers B_NOT_ALLOWED after the call's other changes.
constexpr uint32_t KOMU_WSTAT_CTIME = 0x8000;

// KOMU_wstat with the three settable dates taken from *times at full
// precision instead of the record's seconds. st is read only for WSTAT_MODE,
// WSTAT_UID, WSTAT_GID and WSTAT_SIZE and may be nullptr without them; times
// is read only for WSTAT_ATIME, WSTAT_MTIME and WSTAT_CRTIME and may be
// nullptr without them. A record needed and missing answers -1. Otherwise the
// answers, rules, order, index upkeep and notification of KOMU_wstat, with
// one difference: a modification date this call sets stands. KOMU_wstat ends
// by publishing the file's size, which dates the file now whenever the size
// moves, also when it was only left pending by earlier writes; here the size
// is published and then the date asked for is put back, so that a program
// restoring a file's times right after writing it (as copying and unpacking
// tools do) keeps them.
int KOMU_wstat_precise(void* ns, void* node, const komu_stat* st, uint32_t mask,
                       const komu_precise_times* times);

// ---- Extension of the fs_entry interface: holes and reserved space ------------
// Calls made with an open file's cookie, with KOMU_read's guards and answers
// for a bad volume, node or cookie, a closed cookie or something not a file.

// The first offset at or after *position that holds data (hole false) or lies
// in a hole (hole true; the end of the file counts as the start of a hole).
// Answers 0 with *position set, or 0 with *position -1 when there is none:
// *position is negative, at or beyond the size, or no data follows it. Takes
// the file's read lock.
int KOMU_seek_hole_or_data(void* ns, void* node, void* cookie, bool hole, off_t* position);

// Modes of KOMU_allocate.
constexpr int KOMU_ALLOCATE_RESERVE = 0;    // memory for every hole of the range; the size grows to its end
constexpr int KOMU_ALLOCATE_KEEP_SIZE = 1;  // with RESERVE or ZERO: the size stays, memory past it is kept
constexpr int KOMU_ALLOCATE_PUNCH = 2;      // the range becomes a hole and its memory goes (the size stays)
constexpr int KOMU_ALLOCATE_ZERO = 4;       // the range reads as zero and holds memory
// Changes the memory of [offset, offset + length) of a file opened for
// writing, under its write lock. Memory is reserved against the volume's
// limit as a whole first: B_DEVICE_FULL, and nothing changed, when it does
// not fit; once reserved, a later write of the range cannot fail for room.
// B_BAD_VALUE for a negative offset, a length of 0 or less, an end beyond
// MAX_FILE_POSITION or an unknown mode; B_PERMISSION_DENIED without write
// access; B_NO_MEMORY when the pool ran out part way (the contents and the
// reservations are as they were).
int KOMU_allocate(void* ns, void* node, void* cookie, int mode, off_t offset, off_t length);
