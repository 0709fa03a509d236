// The file-system add-on interface: the table of 62 vnode operations that a
// file system exports as `fs_entry`, in the kernel's fixed slot order, and the
// records the kernel hands to those operations to fill or read.
//
// `ns` is the volume pointer that mount produced; `node` is the pointer that
// read_vnode (or new_vnode) gave the kernel for a VNodeID. An empty (nullptr)
// slot tells the kernel that the operation is not offered.
#pragma once

#include "kernel/KernelTypes.h"

// Records filled or read by the operations. The table only needs their names;
// their fields are declared in kernel/Dirent.h (listings), kernel/IndexInfo.h
// (indices) and, with what else a host may know of komufs, volume/HostFacing.h
// (stat, volume information, attributes).
struct komu_stat;
struct komu_dirent;
struct fs_info;
struct attr_info;
struct index_info;

// As wide as the other function pointers, so an empty slot keeps its place and every later slot
// keeps its number. Filling such a slot means giving it a real signature first, since this type
// takes no arguments.
typedef int (*op_unused)(void);  // the type of a slot that stays empty

// The position of a member is the contract, not its name: with 8-byte pointers, mount in slot 32
// sits at byte 32 * 8 = 256. Inserting, dropping or swapping a member makes a caller built with
// the old order jump into the wrong operation.
struct vnode_ops {
  // Reached from get_vnode when the object is not loaded, and may take no file-system lock. The
  // vnid arrives unvalidated, so it has to pass VnodeWasHandedOut before it is used as an address.
  // What is stored in *node is what later calls receive as node.
  int (*read_vnode)(void* ns, vnode_id vnid, char reenter, void** node);        // 0
  // Follows the loss of the last reference, on eviction or at unmount, or at once after
  // WriteBackWhenUnused. A put_vnode inside a call bracket queues it, so it can run after the
  // operation that dropped the reference has ended.
  int (*write_vnode)(void* ns, void* node, char reenter);                       // 1
  // Takes the place of write_vnode for an object marked through kernel::remove_vnode: the mark
  // alone frees nothing, and this runs once the last reference has gone.
  int (*remove_vnode)(void* ns, void* node, char reenter);                      // 2
  op_unused secure_vnode;                                                       // 3
  // A text handed out through linkPath belongs to the kernel's walker, which frees it, so it
  // should come from kernel::new_path. A block from kernel::malloc would stay counted in
  // HeapBlocksInUse, because free_path does not lower that counter.
  int (*walk)(void* ns, void* base, const char* name, char** linkPath,
              vnode_id* vnid);                                                  // 4
  int (*access)(void* ns, void* node, int mode);                                // 5
  // Creates and opens in one call, hence both a vnid and a cookie as results; mkdir and symlink
  // give back neither.
  int (*create)(void* ns, void* dir, const char* name, int openMode, int perms,
                vnode_id* vnid, void** cookie);                                 // 6
  int (*mkdir)(void* ns, void* dir, const char* name, int perms);               // 7
  int (*symlink)(void* ns, void* dir, const char* name, const char* path);      // 8
  int (*link)(void* ns, void* dir, const char* name, void* target);             // 9
  int (*rename)(void* ns, void* oldDir, const char* oldName, void* newDir,
                const char* newName);                                           // 10
  int (*unlink)(void* ns, void* dir, const char* name);                         // 11
  int (*rmdir)(void* ns, void* dir, const char* name);                          // 12
  int (*readlink)(void* ns, void* node, char* buffer, size_t* bufferSize);      // 13
  int (*opendir)(void* ns, void* node, void** cookie);                          // 14
  int (*closedir)(void* ns, void* node, void* cookie);                          // 15
  int (*free_dircookie)(void* ns, void* node, void* cookie);                    // 16
  int (*rewinddir)(void* ns, void* node, void* cookie);                         // 17
  // Records follow one another without padding. Names "a" and "abc" take 28 + 1 = 29 and 28 + 3 =
  // 31 bytes, so the second record starts at offset 29 and both need a bufferSize of 60.
  int (*readdir)(void* ns, void* node, void* cookie, int32_t* count,
                 komu_dirent* buffer, size_t bufferSize);                       // 18
  int (*open)(void* ns, void* node, int openMode, void** cookie);               // 19
  int (*close)(void* ns, void* node, void* cookie);                             // 20
  int (*free_cookie)(void* ns, void* node, void* cookie);                       // 21
  int (*read)(void* ns, void* node, void* cookie, off_t position, void* buffer,
              size_t* length);                                                  // 22
  int (*write)(void* ns, void* node, void* cookie, off_t position,
               const void* buffer, size_t* length);                             // 23
  op_unused readv;                                                              // 24
  op_unused writev;                                                             // 25
  // buffer is untyped, so its meaning depends on command. A VNodeID found in it comes from outside
  // and needs the same VnodeWasHandedOut check as in read_vnode.
  int (*ioctl)(void* ns, void* node, void* cookie, int command, void* buffer,
               size_t length);                                                  // 26
  op_unused setflags;                                                           // 27
  int (*rstat)(void* ns, void* node, komu_stat* st);                            // 28
  int (*wstat)(void* ns, void* node, const komu_stat* st, uint32_t mask);       // 29
  op_unused fsync;                                                              // 30
  int (*initialize)(const char* device, void* parameters, size_t length);       // 31
  // The volume's operations must be attached under nsid before this runs, because mount registers
  // the root with new_vnode. The host passes on *ns with SetVolumeCookie only after mount has
  // succeeded.
  int (*mount)(nspace_id nsid, const char* device, uint32_t flags,
               void* parameters, size_t length, void** ns, vnode_id* rootVnid); // 32
  int (*unmount)(void* ns);                                                     // 33
  op_unused sync;                                                               // 34
  int (*rfsstat)(void* ns, fs_info* info);                                      // 35
  int (*wfsstat)(void* ns, fs_info* info, uint32_t mask);                       // 36
  op_unused select;                                                             // 37
  op_unused deselect;                                                           // 38
  int (*open_indexdir)(void* ns, void** cookie);                                // 39
  int (*close_indexdir)(void* ns, void* cookie);                                // 40
  // Takes a node although open_indexdir has none, which gives it the same signature as
  // free_dircookie.
  int (*free_indexdircookie)(void* ns, void* node, void* cookie);               // 41
  int (*rewind_indexdir)(void* ns, void* cookie);                               // 42
  int (*read_indexdir)(void* ns, void* cookie, int32_t* count,
                       komu_dirent* buffer, size_t bufferSize);                 // 43
  int (*create_index)(void* ns, const char* name, int type, int flags);         // 44
  int (*remove_index)(void* ns, const char* name);                              // 45
  op_unused rename_index;                                                       // 46
  int (*stat_index)(void* ns, const char* name, index_info* info);              // 47
  int (*open_attrdir)(void* ns, void* node, void** cookie);                     // 48
  int (*close_attrdir)(void* ns, void* node, void* cookie);                     // 49
  int (*free_attrdircookie)(void* ns, void* node, void* cookie);                // 50
  int (*rewind_attrdir)(void* ns, void* node, void* cookie);                    // 51
  // Attributes have no VNodeID: d_dev and d_ino are 0 in these records, so d_name is what leads on
  // to stat_attr or read_attr.
  int (*read_attrdir)(void* ns, void* node, void* cookie, int32_t* count,
                      komu_dirent* buffer, size_t bufferSize);                  // 52
  // Here position comes last, after length; in read and write it stands before buffer.
  int (*write_attr)(void* ns, void* node, const char* name, int type,
                    const void* buffer, size_t* length, off_t position);        // 53
  int (*read_attr)(void* ns, void* node, const char* name, int type,
                   void* buffer, size_t* length, off_t position);               // 54
  int (*remove_attr)(void* ns, void* node, const char* name);                   // 55
  int (*rename_attr)(void* ns, void* node, const char* oldName,
                     const char* newName);                                      // 56
  int (*stat_attr)(void* ns, void* node, const char* name, attr_info* info);    // 57
  // port and token are what send_notification needs to address a live update, so a query that
  // reports changes has to keep both. This group has no rewind slot: starting over means opening
  // the query again.
  int (*open_query)(void* ns, const char* query, uint32_t flags, port_id port,
                    int32_t token, void** cookie);                              // 58
  int (*close_query)(void* ns, void* cookie);                                   // 59
  int (*free_querycookie)(void* ns, void* node, void* cookie);                  // 60
  int (*read_query)(void* ns, void* cookie, int32_t* count, komu_dirent* buffer,
                    size_t bufferSize);                                         // 61
};

// Checks the number of slots, not their order: one more pointer gives 63 * 8 = 504 bytes instead
// of 496 and stops the build, but two swapped members still pass.
static_assert(sizeof(vnode_ops) == 62 * sizeof(void*), "fs_entry has 62 slots");

// The two symbols a file-system add-on exports.
extern vnode_ops fs_entry;
extern int32_t api_version;
