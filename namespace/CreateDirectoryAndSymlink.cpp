// KOMU_mkdir and KOMU_symlink: a new directory or symbolic link. Neither is
// activated nor published; the kernel loads it through KOMU_read_vnode when it
// first needs it.
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "namespace/CreateCommon.h"
#include "namespace/CreateOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// Initialized by position: the order must follow the fields of CreateOperationTexts, and each
// format must keep the conversions its field calls for, since the shared checks pass fixed
// arguments.
const CreateOperationTexts MKDIR_TEXTS = {
    "KOMU_mkdir",
    "KOMU_mkdir: invalid input dir FSO pointer $%X.\n",
    "KOMU_mkdir: base %s isn't a directory object!\n",
    "KOMU_mkdir unable to get write lock for %s, code %d.\n",
    "KOMU_mkdir %s doesn't have write access permission for contents (need the w flag).\n",
};

const CreateOperationTexts SYMLINK_TEXTS = {
    "KOMU_symlink",
    "KOMU_symlink: invalid input dir pointer $%X.\n",
    "KOMU_symlink: base %s isn't a directory object!\n",
    "KOMU_symlink unable to get write lock for %s, code %d.\n",
    "KOMU_symlink %s doesn't have write access permission for contents (need the w flag).\n",
};

// What differs between the two: how the object is made and how failures read.
struct NewObjectRecipe {
  const CreateOperationTexts* texts;
  const char* allocationFailed;  // format with the name and the directory
  const char* enteringFailed;    // format with the name, the directory and the code
  uint32_t modeBits;             // type and permission bits of the new object
  // Also selects the kind of object: CreateEntry allocates a directory when this is nullptr and a
  // symbolic link otherwise.
  const char* linkPath;          // symbolic links only
};

// Runs the shared checks, takes the directory's write lock, then allocates, fills in, enters and
// announces the object. Each return after the lock is taken must release it first.
status_t CreateEntry(void* ns, void* dir, const char* name, const NewObjectRecipe& recipe) {
  const CreateOperationTexts& texts = *recipe.texts;
  DiskVolume* volume = nullptr;
  FSO* directory = nullptr;
  status_t status = CheckCreateArguments(texts, ns, dir, name, &volume, &directory);
  if (status != B_OK) return status;
  status = CheckBaseIsDirectory(texts, directory);
  if (status != B_OK) return status;
  status = WriteLockForCreation(texts, directory);
  if (status != B_OK) return status;
  // Has to follow the lock: the directory could be deleted between an earlier test and the
  // insertion.
  status = CheckDirectoryTakesNewEntries(texts, volume, directory);
  if (status != B_OK) {
    WriteUnlock(directory);
    return status;
  }

  // Starts as an error, so a null object cannot be answered with B_OK if the allocator leaves the
  // status alone.
  status_t failure = B_NO_MEMORY;
  FSO* created = recipe.linkPath != nullptr ? AllocateSymbolicLinkFSO(volume, name, recipe.linkPath, &failure)
                                            : AllocateDirectoryFSO(volume, name, &failure);
  if (created == nullptr) {
    kernel::dprintf(recipe.allocationFailed, name, FSOAsString(directory));
    WriteUnlock(directory);
    return failure;
  }
  // The mode comes before the group step, which reads its type bits, and both come before the
  // object is entered in the directory, where others can find it.
  created->mode = recipe.modeBits;
  GiveNewObjectItsGroup(directory, created);
  status = AddFreshFSOToDirectory(volume, created, directory);
  if (status != B_OK) {
    kernel::dprintf(recipe.enteringFailed, name, FSOAsString(directory), static_cast<int>(status));
    // The object did not get into the directory, so this function still owns it and must free it.
    DeallocateAnyFSO(volume, created);
    WriteUnlock(directory);
    return status;
  }
  // Returns no status: once the entry is in the directory, a failed notification does not turn the
  // creation into an error.
  EnterAndAnnounceNewEntry(texts.operation, volume, directory, created);
  WriteUnlock(directory);
  return B_OK;
}

}  // namespace

int KOMU_mkdir(void* ns, void* dir, const char* name, int perms) {
  if (name == nullptr) {
    kernel::dprintf("KOMU_mkdir: invalid input NULL name.\n");
    return B_ERROR;
  }
  // Masking drops any type bits in perms: 0x81ED leaves 0x1ED, to which the directory type is
  // added.
  NewObjectRecipe recipe = {
      &MKDIR_TEXTS,
      "KOMU_mkdir: unable to allocate new subdirectory FSO when making directory \"%s\" in parent %s.\n",
      "KOMU_mkdir: unable to add new directory \"%s\" to parent %s, code %d.\n",
      S_IFDIR_BITS | (static_cast<uint32_t>(perms) & NEW_ENTRY_PERMISSION_BITS),
      nullptr,
  };
  return CreateEntry(ns, dir, name, recipe);
}

int KOMU_symlink(void* ns, void* dir, const char* name, const char* path) {
  // A null path must stop here, because CreateEntry would take it as a request for a directory. An
  // empty path is passed on to the allocator.
  if (name == nullptr || path == nullptr) {
    kernel::dprintf("KOMU_symlink: invalid input NULL name or path.\n");
    return B_ERROR;
  }
  // The mode is fixed, as the caller supplies no permissions.
  NewObjectRecipe recipe = {
      &SYMLINK_TEXTS,
      "KOMU_symlink: unable to allocate new symbolic link FSO when making symlink \"%s\" in parent %s.\n",
      "KOMU_symlink: unable to add new symlink \"%s\" to parent %s, code %d.\n",
      S_IFLNK_BITS | LINK_PERMISSIONS,
      path,
  };
  return CreateEntry(ns, dir, name, recipe);
}
