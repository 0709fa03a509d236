// KOMU_create: a new file, or an open of the file that already has the name.
//
// A new file goes through these steps while the directory is write-locked;
// each failure undoes the ones before it, in reverse order:
//   allocate -> activate -> enter in the directory -> open -> new_vnode
// and then, no longer able to fail: the directory's modification date, the
// standard indices, B_ENTRY_CREATED. Publishing the vnode last means a failed
// creation never has to withdraw a vnode from the kernel: until new_vnode
// the file is reachable only through the directory, whose write lock keeps
// every lookup, listing and rename out. The new file's lock, taken by the
// open under the directory's lock, is fresh: nobody else can reach it yet.
//
// An existing file is found and held (get_vnode) under the directory's lock
// and opened after the lock is given back, so that the directory's and the
// file's locks are never held together.
#include "filedata/FileOperations.h"
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "namespace/CreateCommon.h"
#include "namespace/CreateOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"
#include "volume/HostFacing.h"

namespace {

const CreateOperationTexts CREATE_TEXTS = {
    "KOMU_create",
    "KOMU_create: invalid input base directory $%X.\n",
    "KOMU_create: base directory (%s) isn't a directory object!\n",
    "KOMU_create: unable to get write lock for %s, code %d.\n",
    "KOMU_create: %s doesn't have write access permission for contents (need the w flag).\n",
};

// Undoes the steps of a new file that got as far as being activated and,
// when inDirectory, entered in the directory.
void DiscardNewFile(DiskVolume* volume, FSO* file, FSO* directory, bool inDirectory) {
  if (inDirectory) RemoveFSOFromDirectory(volume, file, directory);
  DeactivateFSO(file);
  DeallocateAnyFSO(volume, file);
}

// Under the directory's write lock: the refusals for an existing name, then
// a reference to the file, which keeps it alive once the lock is gone.
status_t HoldExistingFile(DiskVolume* volume, FSO* existing, int openMode) {
  if ((openMode & KOMU_O_EXCL) != 0) {
    kernel::dprintf("KOMU_create: O_EXCL specified and %s already exists.\n", FSOAsString(existing));
    return B_FILE_EXISTS;
  }
  if (existing->kind != FSO_KIND_FILE) {
    kernel::dprintf("KOMU_create: %s exists and is not a file.\n", FSOAsString(existing));
    return B_IS_A_DIRECTORY;
  }
  vnode_id id = VnodeIDOf(existing);
  void* node = nullptr;
  status_t status = kernel::get_vnode(volume->nsid, id, &node);
  if (status != B_OK) {
    kernel::dprintf("KOMU_create: get_vnode failed for VNodeID $%016llX, code %d!\n",
                    static_cast<unsigned long long>(id), static_cast<int>(status));
    return status;
  }
  if (node != existing) {
    kernel::dprintf("KOMU_create: Bug!  Target FSO not same as VNode.\n");
    kernel::put_vnode(volume->nsid, id);
    return B_ERROR;
  }
  return B_OK;
}

// After the directory's lock is given back: the open takes the file's own
// lock, and two objects of one rank are never locked together outside an
// ordered phase. The reference from HoldExistingFile goes to the kernel's
// caller on success and is given back on failure.
status_t OpenHeldFile(DiskVolume* volume, FSO* existing, int openMode, vnode_id* vnid, void** cookie) {
  vnode_id id = VnodeIDOf(existing);
  status_t status = KOMU_open(volume, existing, openMode, cookie);
  if (status != B_OK) {
    kernel::dprintf("KOMU_create: unable to re-entrantly open file %s, code %d.\n", FSOAsString(existing),
                    static_cast<int>(status));
    kernel::put_vnode(volume->nsid, id);
    return status;
  }
  *vnid = id;
  return B_OK;
}

// What a new file is made as: its type bits and device number (a special
// file, KOMU_create_special), set before anybody can see the file.
struct NewFileType {
  uint32_t typeBits = S_IFREG_BITS;
  uint32_t deviceNumber = 0;
};

status_t CreateNewFile(DiskVolume* volume, FSO* directory, const char* name, int openMode, int perms,
                       bool creatorMayOpen, const NewFileType& type, vnode_id* vnid, void** cookieOut) {
  status_t status = CheckDirectoryTakesNewEntries(CREATE_TEXTS, volume, directory);
  if (status != B_OK) return status;

  status_t failure = B_NO_MEMORY;
  FSO* file = AllocateFileFSO(volume, name, &failure);
  if (file == nullptr) {
    kernel::dprintf("KOMU_create: unable to allocate new file FSO when making file \"%s\" in parent %s.\n", name,
                    FSOAsString(directory));
    return failure;
  }
  file->mode = type.typeBits | (static_cast<uint32_t>(perms) & NEW_ENTRY_PERMISSION_BITS);
  file->file.deviceNumber = type.deviceNumber;
  GiveNewObjectItsGroup(directory, file);

  status = ActivateFSO(file);
  if (status != B_OK) {
    kernel::dprintf("KOMU_create: ActivateFSO failed, error code %d.\n", static_cast<int>(status));
    DeallocateAnyFSO(volume, file);
    return status;
  }
  status = AddFreshFSOToDirectory(volume, file, directory);
  if (status != B_OK) {
    kernel::dprintf("KOMU_create: unable to add new file \"%s\" to parent %s, code %d.\n", name,
                    FSOAsString(directory), static_cast<int>(status));
    DiscardNewFile(volume, file, directory, false);
    return status;
  }
  void* cookie = nullptr;
  status = OpenFileCookie(volume, file, openMode, !creatorMayOpen, &cookie);
  if (status != B_OK) {
    kernel::dprintf("KOMU_create: unable to re-entrantly open file %s, code %d.\n", FSOAsString(file),
                    static_cast<int>(status));
    DiscardNewFile(volume, file, directory, true);
    return status;
  }
  vnode_id id = VnodeIDOf(file);
  status = kernel::new_vnode(volume->nsid, id, file);
  if (status != B_OK) {
    kernel::dprintf("KOMU_create: new_vnode failed, the OS doesn't want to know about %s.\n", name);
    DiscardUnusedFileCookie(volume, cookie);
    DiscardNewFile(volume, file, directory, true);
    return status;
  }

  EnterNewEntryInStandardIndices(volume, directory, file, nullptr, nullptr);
  NotifyEntryCreated("KOMU_create", volume, directory, file);
  *vnid = id;
  *cookieOut = cookie;
  return B_OK;
}

int CreateFileEntry(void* ns, void* dir, const char* name, int openMode, int perms, bool creatorMayOpen,
                    const NewFileType& type, vnode_id* vnid, void** cookie) {
  if (name == nullptr) {
    kernel::dprintf("KOMU_create: invalid input NULL name.\n");
    return B_ERROR;
  }
  DiskVolume* volume = nullptr;
  FSO* directory = nullptr;
  status_t status = CheckCreateArguments(CREATE_TEXTS, ns, dir, name, &volume, &directory);
  if (status != B_OK) return status;
  status = CheckBaseIsDirectory(CREATE_TEXTS, directory);
  if (status != B_OK) return status;
  if (vnid == nullptr || cookie == nullptr) {
    kernel::dprintf("KOMU_create: NULL result pointer for \"%s\" in %s, kernel bug!\n", name,
                    FSOAsString(directory));
    return B_ERROR;
  }
  status = WriteLockForCreation(CREATE_TEXTS, directory);
  if (status != B_OK) return status;

  ThingRecord key;
  AVLDupSetOutOfLineText(&key, name);
  FSO* existing = reinterpret_cast<FSO*>(AVLDupFind(directory->directory.entries, &key));
  if (existing == nullptr) {
    status = CreateNewFile(volume, directory, name, openMode, perms, creatorMayOpen, type, vnid, cookie);
    WriteUnlock(directory);
    return status;
  }
  status = HoldExistingFile(volume, existing, openMode);
  WriteUnlock(directory);
  if (status != B_OK) return status;
  return OpenHeldFile(volume, existing, openMode, vnid, cookie);
}

}  // namespace

int KOMU_create(void* ns, void* dir, const char* name, int openMode, int perms, vnode_id* vnid,
                void** cookie) {
  return CreateFileEntry(ns, dir, name, openMode, perms, false, NewFileType{}, vnid, cookie);
}

int KOMU_create_for_creator(void* ns, void* dir, const char* name, int openMode, int perms, vnode_id* vnid,
                            void** cookie) {
  return CreateFileEntry(ns, dir, name, openMode, perms, true, NewFileType{}, vnid, cookie);
}

int KOMU_create_special(void* ns, void* dir, const char* name, uint32_t mode, uint32_t deviceNumber,
                        vnode_id* vnid) {
  NewFileType type{mode & S_IFMT_BITS, deviceNumber};
  bool isDevice = type.typeBits == S_IFCHR_BITS || type.typeBits == S_IFBLK_BITS;
  bool known = isDevice || type.typeBits == S_IFIFO_BITS || type.typeBits == S_IFSOCK_BITS ||
               type.typeBits == S_IFREG_BITS;
  if (!known || (!isDevice && deviceNumber != 0)) {
    kernel::dprintf("KOMU_create_special: no file of mode $%X and device number $%X can be made as \"%s\".\n",
                    mode, deviceNumber, name != nullptr ? name : "NULL-Name");
    return B_BAD_VALUE;
  }
  if (vnid == nullptr) {
    kernel::dprintf("KOMU_create_special: NULL result pointer, kernel bug!\n");
    return B_ERROR;
  }
  // The creator may always make it; the cookie of the open that creation
  // does is closed at once (a special file is never opened for its data here).
  void* cookie = nullptr;
  vnode_id made = 0;
  status_t status = CreateFileEntry(ns, dir, name, KOMU_O_RDONLY | KOMU_O_EXCL, static_cast<int>(mode & 07777),
                                    true, type, &made, &cookie);
  if (status != B_OK) return status;
  void* node = reinterpret_cast<void*>(static_cast<uintptr_t>(made));
  KOMU_close(ns, node, cookie);
  KOMU_free_cookie(ns, node, cookie);
  *vnid = made;
  return B_OK;
}
