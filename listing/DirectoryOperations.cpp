// The fifteen listing operations of fs_entry: thin calls into the engine.
#include "listing/DirectoryOperations.h"

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "listing/DirectoryListing.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"
#include "volume/VolumeOperations.h"

namespace {

// The cast checks nothing; the volume is tested later, by the engine's guards or by IsValidVolume
// in KOMU_open_indexdir.
DiskVolume* VolumeOf(void* ns) { return static_cast<DiskVolume*>(ns); }
DirCookie* CookieOf(void* cookie) { return static_cast<DirCookie*>(cookie); }
// The node an indices directory cookie was opened on; nullptr without a
// cookie, which the engine then refuses as an invalid node.
void* NodeOfCookie(void* cookie) { return cookie != nullptr ? CookieOf(cookie)->node : nullptr; }

// Serves the three non-query variations, so state and hooks are null, and the null key range
// selects the whole tree in ascending order.
int OpenListing(void* ns, void* node, void** cookie, int32_t variation) {
  return GenericOpenDir(VolumeOf(ns), node, reinterpret_cast<DirCookie**>(cookie), variation, nullptr, nullptr,
                        nullptr);
}

}  // namespace

// ---- Directories and indices --------------------------------------------------------------

int KOMU_opendir(void* ns, void* node, void** cookie) {
  // An index may be opened here too: ChooseTree looks at the node's kind on each read and walks
  // keyTree instead of the directory entries.
  return OpenListing(ns, node, cookie, DIR_VARIATION_DIRECTORY);
}
int KOMU_closedir(void* ns, void* node, void* cookie) {
  // Closing only ends the use of the cookie; its memory and semaphore last until
  // KOMU_free_dircookie.
  return GenericCloseDir(VolumeOf(ns), node, CookieOf(cookie));
}
int KOMU_free_dircookie(void* ns, void* node, void* cookie) {
  return GenericFreeDirCookie(VolumeOf(ns), node, CookieOf(cookie));
}
int KOMU_rewinddir(void* ns, void* node, void* cookie) {
  return GenericRewindDir(VolumeOf(ns), node, CookieOf(cookie));
}
int KOMU_readdir(void* ns, void* node, void* cookie, int32_t* count, komu_dirent* buffer, size_t bufferSize) {
  return GenericReadDir(VolumeOf(ns), node, CookieOf(cookie), count, buffer, bufferSize);
}

// ---- The indices directory -----------------------------------------------------------------

int KOMU_open_indexdir(void* ns, void** cookie) {
  DiskVolume* volume = VolumeOf(ns);
  // Tested before the engine's own check because the lookup below already works on the volume.
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_open_indexdir: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  FSO* directory = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
  if (directory == nullptr) {
    kernel::dprintf("KOMU_open_indexdir: Can't find indices directory named \"%s\".\n", g_IndicesDirectoryName);
    return B_ENTRY_NOT_FOUND;
  }
  // The lock has to go before OpenListing, since GenericOpenDir takes the object's read lock
  // itself for the permission test.
  ReadUnlock(directory);  // the vnode stays loaded for the cookie
  status_t status = OpenListing(ns, directory, cookie, DIR_VARIATION_INDICES);
  // A failed open leaves the vnode reference with this function, so it is put here; after success
  // the cookie owns it and GenericFreeDirCookie puts it. Doing both would drop one reference
  // twice.
  if (status != B_OK) kernel::put_vnode(volume->nsid, VnodeIDOf(directory));
  return status;
}
int KOMU_close_indexdir(void* ns, void* cookie) {
  return GenericCloseDir(VolumeOf(ns), NodeOfCookie(cookie), CookieOf(cookie));
}
int KOMU_free_indexdircookie(void* ns, void* /*node*/, void* cookie) {
  // The node is read out of the cookie before the engine runs, while the cookie still exists.
  return GenericFreeDirCookie(VolumeOf(ns), NodeOfCookie(cookie), CookieOf(cookie));
}
int KOMU_rewind_indexdir(void* ns, void* cookie) {
  // This variation has no dot entries, so a rewind leads to position -1, the first tree entry, and
  // not to 0.
  return GenericRewindDir(VolumeOf(ns), NodeOfCookie(cookie), CookieOf(cookie));
}
int KOMU_read_indexdir(void* ns, void* cookie, int32_t* count, komu_dirent* buffer, size_t bufferSize) {
  return GenericReadDir(VolumeOf(ns), NodeOfCookie(cookie), CookieOf(cookie), count, buffer, bufferSize);
}

// ---- Attribute directories --------------------------------------------------------------------

int KOMU_open_attrdir(void* ns, void* node, void** cookie) {
  // No vnode reference is taken for the cookie here, unlike in KOMU_open_indexdir.
  return OpenListing(ns, node, cookie, DIR_VARIATION_ATTRIBUTES);
}
int KOMU_close_attrdir(void* ns, void* node, void* cookie) {
  return GenericCloseDir(VolumeOf(ns), node, CookieOf(cookie));
}
int KOMU_free_attrdircookie(void* ns, void* node, void* cookie) {
  return GenericFreeDirCookie(VolumeOf(ns), node, CookieOf(cookie));
}
int KOMU_rewind_attrdir(void* ns, void* node, void* cookie) {
  return GenericRewindDir(VolumeOf(ns), node, CookieOf(cookie));
}
int KOMU_read_attrdir(void* ns, void* node, void* cookie, int32_t* count, komu_dirent* buffer,
                      size_t bufferSize) {
  // count goes in as the most records wanted and comes out as the number written: 10 wanted with 3
  // attributes left gives 3, and the next call gives 0 with B_OK.
  return GenericReadDir(VolumeOf(ns), node, CookieOf(cookie), count, buffer, bufferSize);
}
