// The common opening of the four create operations: the argument tests in
// their fixed order and the directory's write lock. Internal to namespace/.
#pragma once

#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;

// The permission bits a new object keeps from the caller's argument:
// set-user-id, set-group-id, sticky and the three rwx groups.
constexpr uint32_t NEW_ENTRY_PERMISSION_BITS = 0xFFF;
// Symbolic links and QELT links always show rwxrwxrwx.
constexpr uint32_t LINK_PERMISSIONS = 0x1FF;

// The operation's own texts for the messages of the common opening.
struct CreateOperationTexts {
  const char* operation;         // "KOMU_mkdir", used by the name rules and the volume test
  const char* invalidDirectory;  // format with $%X of the directory node
  const char* notADirectory;     // format with %s of the directory
  const char* lockFailed;        // format with %s of the object and %d of the code
  const char* noPermission;      // format with %s of the directory
};

// Steps 2 to 4 of the opening (name rules, volume, directory stamp; a fake
// symbolic link view fails it) for a name that is not nullptr. 0 with
// *volume and *directory set, or the answer to give.
status_t CheckCreateArguments(const CreateOperationTexts& texts, void* ns, void* dir, const char* name,
                              DiskVolume** volume, FSO** directory);
// Step 5: 0 for a directory (an index is not one); B_NOT_A_DIRECTORY.
status_t CheckBaseIsDirectory(const CreateOperationTexts& texts, FSO* directory);
// Step 6: the write lock of the directory (or of a link's target). 0 with the
// lock held, or the lock's status, reported.
status_t WriteLockForCreation(const CreateOperationTexts& texts, FSO* fso);
// An object that has been deleted (no main parent, not the root) but is still
// referenced. Read under the object's lock: deleting it takes its write lock.
bool IsDeletedObject(const DiskVolume* volume, const FSO* fso);
// Requires the directory's write lock. B_ENTRY_NOT_FOUND for a deleted
// directory (as a rename into one answers), then the caller's write
// permission on it: 0, or the status, reported.
status_t CheckDirectoryTakesNewEntries(const CreateOperationTexts& texts, DiskVolume* volume, FSO* directory);

// Gives a new object its group: its creator's (set when it was allocated),
// or the directory's when the directory is set-group-id, in which case a new
// directory is set-group-id too, so that a tree shared by a group stays the
// group's. Requires the directory's write lock; the object is not published yet.
void GiveNewObjectItsGroup(const FSO* directory, FSO* created);

// The B_ENTRY_CREATED of one creation; a failure is reported and ignored.
void NotifyEntryCreated(const char* operation, DiskVolume* volume, FSO* directory, FSO* created);
// The end of mkdir, symlink and link: the directory's modification date,
// NotifyEntryCreated, then the new object in the standard indices, in one
// upkeep batch (EnterNewEntryInStandardIndices).
void EnterAndAnnounceNewEntry(const char* operation, DiskVolume* volume, FSO* directory, FSO* created);
