// The two symbols through which the kernel finds this file system: the table
// of its 62 vnode operations, in the kernel's slot order, and the interface
// version. An empty slot tells the kernel that the operation is not offered;
// the slots marked "not offered" stay empty for good.
//
// One slot per line: an operation is offered by replacing its nullptr with its
// function and including the header that declares it.
#include "attrindex/AttributeOperations.h"
#include "attrindex/IndexManagement.h"
#include "filedata/FileOperations.h"
#include "kernel/FSInterface.h"
#include "listing/DirectoryOperations.h"
#include "namespace/CreateOperations.h"
#include "namespace/RenameOperations.h"
#include "namespace/StatOperations.h"
#include "namespace/VnodeOperations.h"
#include "query/QueryOperations.h"
#include "volume/VolumeInformation.h"
#include "volume/VolumeOperations.h"

vnode_ops fs_entry = {
    .read_vnode = KOMU_read_vnode,        // 0
    .write_vnode = KOMU_write_vnode,      // 1
    .remove_vnode = KOMU_remove_vnode,    // 2
    .secure_vnode = nullptr,              // 3 (not offered)
    .walk = KOMU_walk,                    // 4
    .access = KOMU_access,                // 5
    .create = KOMU_create,                // 6
    .mkdir = KOMU_mkdir,                  // 7
    .symlink = KOMU_symlink,              // 8
    .link = KOMU_link,                    // 9
    .rename = KOMU_rename,                // 10
    .unlink = KOMU_unlink,                // 11
    .rmdir = KOMU_rmdir,                  // 12
    .readlink = KOMU_readlink,            // 13
    .opendir = KOMU_opendir,              // 14
    .closedir = KOMU_closedir,            // 15
    .free_dircookie = KOMU_free_dircookie, // 16
    .rewinddir = KOMU_rewinddir,          // 17
    .readdir = KOMU_readdir,              // 18
    .open = KOMU_open,                    // 19
    .close = KOMU_close,                  // 20
    .free_cookie = KOMU_free_cookie,      // 21
    .read = KOMU_read,                    // 22
    .write = KOMU_write,                  // 23
    .readv = nullptr,                     // 24 (not offered)
    .writev = nullptr,                    // 25 (not offered)
    .ioctl = KOMU_ioctl,                  // 26
    .setflags = nullptr,                  // 27 (not offered)
    .rstat = KOMU_rstat,                  // 28
    .wstat = KOMU_wstat,                  // 29
    .fsync = nullptr,                     // 30 (not offered)
    .initialize = KOMU_initialize,        // 31
    .mount = KOMU_mount,                  // 32
    .unmount = KOMU_unmount,              // 33
    .sync = nullptr,                      // 34 (not offered)
    .rfsstat = KOMU_rfsstat,              // 35
    .wfsstat = KOMU_wfsstat,              // 36
    .select = nullptr,                    // 37 (not offered)
    .deselect = nullptr,                  // 38 (not offered)
    .open_indexdir = KOMU_open_indexdir,  // 39
    .close_indexdir = KOMU_close_indexdir, // 40
    .free_indexdircookie = KOMU_free_indexdircookie, // 41
    .rewind_indexdir = KOMU_rewind_indexdir, // 42
    .read_indexdir = KOMU_read_indexdir,  // 43
    .create_index = KOMU_create_index,    // 44
    .remove_index = KOMU_remove_index,    // 45
    .rename_index = nullptr,              // 46 (not offered)
    .stat_index = KOMU_stat_index,        // 47
    .open_attrdir = KOMU_open_attrdir,    // 48
    .close_attrdir = KOMU_close_attrdir,  // 49
    .free_attrdircookie = KOMU_free_attrdircookie, // 50
    .rewind_attrdir = KOMU_rewind_attrdir, // 51
    .read_attrdir = KOMU_read_attrdir,    // 52
    .write_attr = KOMU_write_attr,        // 53
    .read_attr = KOMU_read_attr,          // 54
    .remove_attr = KOMU_remove_attr,      // 55
    .rename_attr = KOMU_rename_attr,      // 56
    .stat_attr = KOMU_stat_attr,          // 57
    .open_query = KOMU_open_query,        // 58
    .close_query = KOMU_close_query,      // 59
    .free_querycookie = KOMU_free_querycookie, // 60
    .read_query = KOMU_read_query,        // 61
};

int32_t api_version = 2;
