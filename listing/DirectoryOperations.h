// The listing operations of the kernel (fs_entry slots 14 to 18, 39 to 43 and
// 48 to 52): directories (and indices opened like directories), the indices
// directory and attribute directories, five each, all through the engine of
// listing/DirectoryListing.h. Their answers are the engine's.
//
// Thread safety: as the engine's. The indices directory's vnode is loaded at
// open_indexdir and stays loaded, without a lock, until free_indexdircookie.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/Dirent.h"
#include "kernel/KernelTypes.h"

// ---- Directories and indices (variation 0) ------------------------------------------
int KOMU_opendir(void* ns, void* node, void** cookie);
int KOMU_closedir(void* ns, void* node, void* cookie);
int KOMU_free_dircookie(void* ns, void* node, void* cookie);
int KOMU_rewinddir(void* ns, void* node, void* cookie);
int KOMU_readdir(void* ns, void* node, void* cookie, int32_t* count, komu_dirent* buffer, size_t bufferSize);

// ---- The indices directory (variation 2) ------------------------------------------------
// open_indexdir loads the indices directory (read or execute permission
// needed to reach it, read permission to list it): B_ENTRY_NOT_FOUND when the
// root has none. The others use the node the cookie was opened on; node of
// free_indexdircookie is not used.
int KOMU_open_indexdir(void* ns, void** cookie);
int KOMU_close_indexdir(void* ns, void* cookie);
int KOMU_free_indexdircookie(void* ns, void* node, void* cookie);
int KOMU_rewind_indexdir(void* ns, void* cookie);
int KOMU_read_indexdir(void* ns, void* cookie, int32_t* count, komu_dirent* buffer, size_t bufferSize);

// ---- Attribute directories (variation 1) -------------------------------------------------
int KOMU_open_attrdir(void* ns, void* node, void** cookie);
int KOMU_close_attrdir(void* ns, void* node, void* cookie);
int KOMU_free_attrdircookie(void* ns, void* node, void* cookie);
int KOMU_rewind_attrdir(void* ns, void* node, void* cookie);
int KOMU_read_attrdir(void* ns, void* node, void* cookie, int32_t* count, komu_dirent* buffer,
                      size_t bufferSize);
