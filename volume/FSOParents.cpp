// Parents of an object: the extra parents array that QELT links give their
// targets, and entering a fresh object into (or taking it out of) the
// directory that becomes its main parent.
#include <cstring>

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// The extra parents array stores no length: a null entry ends it, and a null array pointer means
// there are no extra parents. For {A, B, null} the result is 2. The array is walked with plain
// reads outside an unlocked-reader section, so the caller must keep other writers from replacing
// it meanwhile.
int32_t CountExtraParents(const FSO* fso) {
  int32_t count = 0;
  if (fso->extraParents != nullptr) {
    while (fso->extraParents[count] != nullptr) count++;
  }
  return count;
}

// The entry count must include the slot for the null end. Callers fill every slot before they
// publish the array.
FSO** AllocateLinkArray(DiskVolume* volume, int32_t entriesWithEnd) {
  return static_cast<FSO**>(volume->poolAllocate(volume->poolHandle, sizeof(FSO*) * entriesWithEnd));
}

bool IsValidDirectory(const FSO* fso) { return IsValidFSO(fso) && fso->kind == FSO_KIND_DIRECTORY; }

}  // namespace

// Builds a complete new array beside the old one, so an unlocked reader sees either the old list
// or the new one, never a mixture. With {A} listed, adding B allocates three slots and publishes
// {A, B, null}. Bad input, a link already listed or a failed allocation returns false and leaves
// the list as it was.
bool AddQELTLinkReferenceToFSO(DiskVolume* volume, FSO* fso, FSO* qeltLink) {
  if (volume == nullptr || !IsValidFSO(fso) || qeltLink == nullptr) {
    // A null link would end the array early and hide the links behind it.
    kernel::dprintf("KOMU:AddQELTLinkReferenceToFSO Bug!  Can't add %s to %s.\n", FSOAsString(qeltLink),
                    FSOAsString(fso));
    return false;
  }
  int32_t count = CountExtraParents(fso);
  for (int32_t i = 0; i < count; i++) {
    if (fso->extraParents[i] == qeltLink) {
      kernel::dprintf("KOMU:AddQELTLinkReferenceToFSO Bug!  %s is already listed as a parent link of %s.\n",
                      FSOAsString(qeltLink), FSOAsString(fso));
      return false;
    }
  }
  // Always exactly full: n present entries, the new one and the null end.
  FSO** array = AllocateLinkArray(volume, count + 2);
  if (array == nullptr) {
    kernel::dprintf(
        "KOMU:AddQELTLinkReferenceToFSO unable to add %s to QELT link array of %s, out of memory for link array "
        "with %d entries.\n",
        FSOAsString(qeltLink), FSOAsString(fso), count + 1);
    return false;
  }
  // For the first link there is no old array, and memcpy must not be given a null source even for
  // zero bytes.
  if (count > 0) memcpy(array, fso->extraParents, sizeof(FSO*) * count);
  array[count] = qeltLink;
  array[count + 1] = nullptr;
  FSO** old = fso->extraParents;
  // Publishing has to come after the null end is written, since readers walk until they meet it,
  // and before the old array is retired, so that no new reader can pick up memory about to be
  // freed.
  PublishExtraParents(fso, array);
  RetireFSOMemory(volume, old);
  return true;
}

// True means the link is no longer listed, which holds even when no memory is left for a smaller
// array. False means bad input or a link that was not listed.
bool RemoveQELTLinkReferenceFromFSO(DiskVolume* volume, FSO* fso, FSO* qeltLink) {
  if (qeltLink == nullptr) {
    kernel::dprintf("KOMU:RemoveQELTLinkReferenceFromFSO Bug!  Can't remove NULL from %s.\n", FSOAsString(fso));
    return false;
  }
  if (volume == nullptr || !IsValidFSO(fso)) return false;
  int32_t count = CountExtraParents(fso);
  int32_t position = -1;
  for (int32_t i = 0; i < count && position < 0; i++) {
    if (fso->extraParents[i] == qeltLink) position = i;
  }
  if (position < 0) return false;

  int32_t remaining = count - 1;
  FSO** old = fso->extraParents;
  // Removing the last link publishes a null pointer instead of an empty array, so this case needs
  // no allocation.
  if (remaining == 0) {
    PublishExtraParents(fso, nullptr);
    RetireFSOMemory(volume, old);
    return true;
  }
  FSO** array = AllocateLinkArray(volume, remaining + 1);
  if (array == nullptr) {
    kernel::dprintf(
        "KOMU:RemoveQELTLinkReferenceFromFSO while removing %s from %s QELT link array, ran out of memory for link "
        "array with %d links.  Will reuse existing link array, wasting a few bytes.\n",
        FSOAsString(qeltLink), FSOAsString(fso), remaining);
    // Compacting in place keeps the order and the null end; one slot stays
    // unused. Unlocked readers must not see it half moved: unpublished while
    // it moves.
    PublishExtraParents(fso, nullptr);
    // Readers that loaded the array before it was unpublished may still be walking it. Until it is
    // published again, new readers see no extra parents.
    kernel::WaitForUnlockedReaders();
    // Removing B from {A, B, C, null} has count 3 and position 1, so two pointers move and the
    // result is {A, C, null, null}.
    memmove(&old[position], &old[position + 1], sizeof(FSO*) * (count - position));  // moves the null end too
    PublishExtraParents(fso, old);
    return true;
  }
  memcpy(array, old, sizeof(FSO*) * position);
  // Copies what follows the removed link: for position 1 of 3 that is one entry. When the last
  // link is removed the size is zero.
  memcpy(&array[position], &old[position + 1], sizeof(FSO*) * (remaining - position));
  array[remaining] = nullptr;
  PublishExtraParents(fso, array);
  RetireFSOMemory(volume, old);
  return true;
}

// Takes no lock itself before the tree and the subdirectory count change, so the caller must
// provide the locking. Every failure returns before the main parent is set, leaving the object
// without one.
status_t AddFreshFSOToDirectory(DiskVolume* volume, FSO* fso, FSO* directory) {
  if (volume == nullptr || !IsValidFSO(fso) || !IsValidDirectory(directory)) {
    kernel::dprintf("KOMU:AddFreshFSOToDirectory Bug!  Can't add %s to %s, which should be a directory.\n",
                    FSOAsString(fso), FSOAsString(directory));
    return B_BAD_VALUE;
  }
  if (fso->mainParent != nullptr || fso == volume->rootDirectory) {
    kernel::dprintf("KOMU:AddFreshFSOToDirectory %s already has a main parent of %s, need to have none.\n",
                    FSOAsString(fso), FSOAsString(fso->mainParent));
    return B_FILE_ERROR;
  }
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, fso->trueName);
  // The tree's values are child addresses, so 0 can stand for "no such name".
  if (AVLDupFind(directory->directory.entries, &key) != 0) {
    kernel::dprintf("KOMU:AddFreshFSOToDirectory name \"%s\" is already in use in %s.\n", fso->trueName,
                    FSOAsString(directory));
    return B_FILE_EXISTS;
  }
  if (AddDirectoryEntry_locked(directory, &key, fso) < 0) {
    kernel::dprintf("KOMU:AddFreshFSOToDirectory unable to add target %s to %s, out of memory for tree nodes.\n",
                    FSOAsString(fso), FSOAsString(directory));
    return B_ERROR;
  }
  PublishMainParent(fso, directory);
  return B_OK;
}

// The entry is looked up by the object's present TrueName, so that must still be the name it was
// entered under. If the entry isn't found, the main parent stays set.
status_t RemoveFSOFromDirectory(DiskVolume* volume, FSO* fso, FSO* directory) {
  if (volume == nullptr || !IsValidFSO(fso) || fso->mainParent != directory || !IsValidDirectory(directory)) {
    kernel::dprintf("KOMU:RemoveFSOFromDirectory %s doesn't have %s as its main parent directory.\n",
                    FSOAsString(fso), FSOAsString(directory));
    return B_BAD_VALUE;
  }
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, fso->trueName);
  if (!DeleteDirectoryEntry_locked(directory, &key, fso)) {
    kernel::dprintf("KOMU:RemoveFSOFromDirectory name \"%s\" is not in %s.\n", fso->trueName,
                    FSOAsString(directory));
    return B_ENTRY_NOT_FOUND;
  }
  PublishMainParent(fso, nullptr);
  return B_OK;
}

// The subdirectory count moves only when the tree reports 0. The tree's result is passed on, and a
// negative one means failure.
int AddDirectoryEntry_locked(FSO* directory, ThingRecord* key, FSO* child) {
  int added = AVLDupAdd(directory->directory.entries, key, reinterpret_cast<uintptr_t>(child));
  if (added == 0 && CountsAsSubdirectory(child)) directory->directory.subdirectoryCount++;
  return added;
}

// The child is examined after its entry is gone, so it must not be freed before this returns.
bool DeleteDirectoryEntry_locked(FSO* directory, ThingRecord* key, FSO* child) {
  if (!AVLDupDelete(directory->directory.entries, key, reinterpret_cast<uintptr_t>(child))) return false;
  if (CountsAsSubdirectory(child)) directory->directory.subdirectoryCount--;
  return true;
}

// Both adjustments are needed because either object may be a subdirectory: replacing one
// subdirectory by another leaves the count unchanged, replacing it by something else lowers it by
// one. If the entry isn't found, nothing changes.
bool ChangeDirectoryEntry_locked(FSO* directory, ThingRecord* key, FSO* from, FSO* to) {
  if (!AVLDupChangeValueInPlace(directory->directory.entries, key, reinterpret_cast<uintptr_t>(from),
                                reinterpret_cast<uintptr_t>(to))) {
    return false;
  }
  if (CountsAsSubdirectory(from)) directory->directory.subdirectoryCount--;
  if (CountsAsSubdirectory(to)) directory->directory.subdirectoryCount++;
  return true;
}

// A name that isn't found gives a null pointer. The directory is not checked here, so the caller
// must pass a valid one.
FSO* FindEntryInDirectory(FSO* directory, const char* name) {
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, name);
  return reinterpret_cast<FSO*>(AVLDupFind(directory->directory.entries, &key));
}
