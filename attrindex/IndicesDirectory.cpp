// Reaching indices: the indices directory of the root, and one index by its
// attribute name.
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

constexpr int READ_OR_EXECUTE = 4 | 1;  // PermissionAllowed grants when either is allowed

bool IsIndexObject(const FSO* fso) { return IsValidFSO(fso) && fso->kind == FSO_KIND_INDEX; }

bool IsOneOf(const FSO* fso, const FSO* lockedA, const FSO* lockedB) {
  return fso == lockedA || fso == lockedB;
}

FSO* FindAndLockIndicesDirectory(DiskVolume* volume, FSO* lockedA, FSO* lockedB, bool checkPermission) {
  // The volume keeps the directory it made at mount, which is never renamed,
  // moved or removed: looking it up in the root would read-lock the root
  // under the changed object's lock, two object locks out of any order.
  // One taken out of the root counts as missing.
  FSO* found = volume->indicesDirectory;
  if (found == nullptr || found->mainParent != volume->rootDirectory) return nullptr;

  vnode_id vnid = VnodeIDOf(found);
  void* node = nullptr;
  status_t status = kernel::get_vnode(volume->nsid, vnid, &node);
  if (status != B_OK) {
    kernel::dprintf("KOMU:GetAndLockIndicesDirectory: get_vnode failed for %s, code %d!\n",
                    FSOAsString(found), static_cast<int>(status));
    return nullptr;
  }
  FSO* directory = static_cast<FSO*>(node);
  if (directory != found) {
    kernel::dprintf("KOMU:GetAndLockIndicesDirectory: Bug!  get_vnode returned wrong pointer $%X for %s.\n",
                    Low32(node), FSOAsString(found));
  } else if (!IsValidFSO(directory)) {
    kernel::dprintf("KOMU:GetAndLockIndicesDirectory: Bug!  Found an entry for for \"%s\" in %s, but it is a corrupt %s.\n",
                    g_IndicesDirectoryName, FSOAsString(volume->rootDirectory), FSOAsString(directory));
  } else if (directory->kind != FSO_KIND_DIRECTORY) {
    kernel::dprintf("KOMU:GetAndLockIndicesDirectory: While looking for the indices directory \"%s\" in %s, found %s, which is not a directory!\n",
                    g_IndicesDirectoryName, FSOAsString(volume->rootDirectory), FSOAsString(directory));
  } else if (checkPermission && PermissionAllowed(volume, directory, READ_OR_EXECUTE) != B_OK) {
    kernel::dprintf("KOMU:GetAndLockIndicesDirectory: %s doesn't have read or execute access permission for contents (need the x or r flag).\n",
                    FSOAsString(directory));
  } else if (IsOneOf(directory, lockedA, lockedB)) {
    return directory;
  } else if ((status = ReadLock(directory)) != B_OK) {
    kernel::dprintf("KOMU:GetAndLockIndicesDirectory: ReadLock failed for %s, code %d.\n",
                    FSOAsString(directory), static_cast<int>(status));
  } else {
    return directory;
  }
  kernel::put_vnode(volume->nsid, vnid);
  return nullptr;
}

}  // namespace

FSO* GetAndLockIndicesDirectory(DiskVolume* volume, FSO* lockedA, FSO* lockedB) {
  return FindAndLockIndicesDirectory(volume, lockedA, lockedB, true);
}

FSO* GetAndLockIndicesDirectoryForUpkeep(DiskVolume* volume, FSO* lockedA, FSO* lockedB) {
  // Nothing is indexed for an index object, and its lock ranks above the
  // indices directory's: taking the directory under it would break the order.
  if (IsIndexObject(lockedA) || IsIndexObject(lockedB)) return nullptr;
  return FindAndLockIndicesDirectory(volume, lockedA, lockedB, false);
}

void PutIndicesDirectory(DiskVolume* volume, FSO* indicesDirectory, FSO* lockedA, FSO* lockedB) {
  if (indicesDirectory == nullptr) return;
  if (!IsOneOf(indicesDirectory, lockedA, lockedB)) ReadUnlock(indicesDirectory);
  kernel::put_vnode(volume->nsid, VnodeIDOf(indicesDirectory));
}

status_t GetIndexFSO(DiskVolume* volume, FSO* indicesDirectory, const char* attributeName, FSO** index) {
  *index = nullptr;
  FSO* directory = indicesDirectory;
  if (directory == nullptr) {
    directory = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
    if (directory == nullptr) {
      kernel::dprintf("KOMU:GetIndexFSO: Unable to find indices directory.\n");
      return B_NOT_A_DIRECTORY;
    }
  }
  status_t result = B_OK;
  FSO* found = FindEntryInDirectory(directory, attributeName);
  if (found == nullptr || !IsValidFSO(found) || found->kind != FSO_KIND_INDEX) {
    kernel::dprintf("KOMU:GetIndexFSO: unable to find %s index in %s.\n", attributeName,
                    FSOAsString(directory));
    result = B_ENTRY_NOT_FOUND;
  } else {
    void* node = nullptr;
    result = kernel::get_vnode(volume->nsid, VnodeIDOf(found), &node);
    if (result != B_OK) {
      kernel::dprintf("KOMU:GetIndexFSO: get_vnode failed for index \"%s\" in %s (trying to load %s), code %d.\n",
                      attributeName, FSOAsString(directory), FSOAsString(found), static_cast<int>(result));
    } else {
      *index = found;
    }
  }
  if (indicesDirectory == nullptr) PutIndicesDirectory(volume, directory, nullptr, nullptr);
  return result;
}
