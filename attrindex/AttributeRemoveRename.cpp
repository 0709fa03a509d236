// Removing and renaming attributes (the kernel's remove_attr and
// rename_attr), under the object's write lock. A removed attribute gives its
// name's and value's bytes back to the volume's data limit
// (DeallocateOneAttribute); a renamed one is charged for its new name.
#include <cstring>

#include "attrindex/AttributeAccess.h"
#include "attrindex/AttributeOperations.h"
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/VolumeLimits.h"

namespace {

// Deletes name's entry and releases its record; frees the tree with the last
// attribute. B_ERROR when the tree does not hold the entry (nothing released).
status_t DeleteAttributeEntry(DiskVolume* volume, FSO* fso, const char* name, AttributeRecord* record,
                              const char* operation) {
  ThingRecord key = AttributeKey(name);
  // An entry is identified by its key together with its value, and the value stored here is the
  // record's address, so the delete needs both.
  uintptr_t value = reinterpret_cast<uintptr_t>(record);
  // The entry goes before its record, so that the tree never holds a released block.
  if (!AVLDupDelete(fso->attributes, &key, value)) {
    kernel::dprintf("%s: Bug!  Failed to delete \"%s\" from %s attribute tree.\n", operation, name,
                    FSOAsString(fso));
    return B_ERROR;
  }
  // This takes the key as well as the record because the charge given back covers the name's bytes
  // too. The record is gone afterwards and must not be read again.
  DeallocateOneAttribute(&key, &value, volume);
  // An object's tree is either nullptr or holds at least one attribute. FindAttribute answers
  // nullptr for an object without a tree, so later lookups need no special case.
  if (AVLDupGetTreeCount(fso->attributes) <= 0) {
    AVLDupFreeTree(fso->attributes);
    fso->attributes = nullptr;
  }
  return B_OK;
}

// Runs under the object's write lock, taken by KOMU_remove_attr. Only a missing attribute or a
// failed tree deletion makes it fail; failed index upkeep or a failed notification is printed and
// the answer is still B_OK.
status_t RemoveLocked(DiskVolume* volume, FSO* fso, const char* name) {
  AttributeRecord* record = FindAttribute(fso, name);
  if (record == nullptr) return B_ENTRY_NOT_FOUND;
  // Naming fso tells the helper that this object is already locked by the caller, which matters
  // when fso is itself the indices directory. The answer may be nullptr, and the removal goes on
  // without it.
  FSO* indicesDirectory = GetAndLockIndicesDirectoryForUpkeep(volume, fso, nullptr);
  // This has to precede the deletion: index upkeep splits the record's value into keywords to find
  // the keys to take out, and the deletion releases that record.
  status_t status = TakeAttributeValueOutOfIndices(volume, indicesDirectory, name, record, fso);
  PutIndicesDirectory(volume, indicesDirectory, fso, nullptr);
  if (status < 0) {
    kernel::dprintf("KOMU_remove_attr: Warning - failed to remove old attribute from index \"%s\" while changing %s, error code %d.\n",
                    name, FSOAsString(fso), static_cast<int>(status));
  }
  status = DeleteAttributeEntry(volume, fso, name, record, "KOMU_remove_attr");
  if (status != B_OK) return status;
  status = NotifyAttributeChanged(volume, fso, name);
  if (status != B_OK) {
    kernel::dprintf("KOMU_remove_attr: B_ATTR_CHANGED notification for removing attribute \"%s\", error code %d, %s.\n",
                    name, static_cast<int>(status), FSOAsString(fso));
  }
  return B_OK;
}

// Puts record under newName, in place of what held that name; the value of
// the replaced attribute leaves the indices and its record is released.
status_t EnterUnderNewName(DiskVolume* volume, FSO* indicesDirectory, FSO* fso, const char* newName,
                           AttributeRecord* record) {
  ThingRecord key = AttributeKey(newName);
  AttributeRecord* replaced = FindAttribute(fso, newName);
  if (replaced == nullptr) {
    int added = AVLDupAdd(fso->attributes, &key, reinterpret_cast<uintptr_t>(record));
    if (added != 0) {
      kernel::dprintf("KOMU_rename_attr: Failed to properly add a tree node, code %d, for attribute \"%s\" in %s.\n",
                      added, newName, FSOAsString(fso));
      return B_NO_MEMORY;
    }
    return B_OK;
  }
  // The replaced value is still needed here to find its index keys, so it leaves the indices
  // before its record is swapped out and freed.
  status_t status = TakeAttributeValueOutOfIndices(volume, indicesDirectory, newName, replaced, fso);
  if (status < 0) {
    kernel::dprintf("KOMU_rename_attr: Warning - failed to remove overwritten attribute from index \"%s\" while changing %s, error code %d.\n",
                    newName, FSOAsString(fso), static_cast<int>(status));
  }
  // The entry for newName stays and only its value changes from the replaced record to the moved
  // one, so the name never has two entries.
  if (!AVLDupChangeValueInPlace(fso->attributes, &key, reinterpret_cast<uintptr_t>(replaced),
                                reinterpret_cast<uintptr_t>(record))) {
    kernel::dprintf("KOMU_rename_attr: Bug!  Failed to replace entry of \"%s\" with new replacement value in tree for %s.\n",
                    newName, FSOAsString(fso));
    return B_ERROR;
  }
  // The block is freed directly, not through DeallocateOneAttribute, because RenameLocked has
  // already counted this attribute's charge in its growth sum. Giving it back here as well would
  // credit the data limit twice.
  volume->poolFree(volume->poolHandle, replaced);
  return B_OK;
}

// Steps 4 on of a rename: oldName exists and differs from newName.
status_t RenameWithIndices(DiskVolume* volume, FSO* indicesDirectory, FSO* fso, const char* oldName,
                           const char* newName, AttributeRecord* record) {
  // The new entry comes first because adding it can run out of memory; the old entry is then still
  // in place and the attribute keeps its old name. Until the deletion below, both names lead to
  // the same record.
  status_t status = EnterUnderNewName(volume, indicesDirectory, fso, newName, record);
  if (status != B_OK) return status;
  status = TakeAttributeValueOutOfIndices(volume, indicesDirectory, oldName, record, fso);
  if (status < 0) {
    kernel::dprintf("KOMU_rename_attr: Warning - failed to remove old attribute from index \"%s\" while changing %s, error code %d.\n",
                    oldName, FSOAsString(fso), static_cast<int>(status));
  }
  // Only the entry under the old name goes. The record lives on under newName, so it is not
  // released, and the tree cannot become empty here.
  ThingRecord key = AttributeKey(oldName);
  if (!AVLDupDelete(fso->attributes, &key, reinterpret_cast<uintptr_t>(record))) {
    kernel::dprintf("KOMU_rename_attr: Bug!  Failed to delete \"%s\" from %s attribute tree.\n", oldName,
                    FSOAsString(fso));
    return B_ERROR;
  }
  // The value is indexed under its new name only after it has left the index of the old one. A
  // failure leaves the rename standing.
  status = AddOrRemoveAttributeInIndex(volume, true, indicesDirectory, newName, record, fso);
  if (status < 0) {
    kernel::dprintf("KOMU_rename_attr: Failed to add values to index for new attribute \"%s\", error code %d.  Note that the actual attribute attached to %s is correct, just the index is now incorrect and notifications have been missed.\n",
                    newName, static_cast<int>(status), FSOAsString(fso));
  }
  return B_OK;
}

status_t RenameLocked(DiskVolume* volume, FSO* fso, const char* oldName, const char* newName) {
  if (fso->attributes == nullptr) {
    kernel::dprintf("KOMU_rename_attr: %s doesn't have any attributes, was trying to rename \"%s\".\n",
                    FSOAsString(fso), oldName);
    return B_ENTRY_NOT_FOUND;
  }
  AttributeRecord* record = FindAttribute(fso, oldName);
  if (record == nullptr) {
    kernel::dprintf("KOMU_rename_attr: %s doesn't have an attribute named \"%s\".\n", FSOAsString(fso), oldName);
    return B_ENTRY_NOT_FOUND;
  }
  // Tested after the lookup, so renaming a missing attribute to its own name still answers
  // B_ENTRY_NOT_FOUND. Going on would treat the record as the one being replaced and free it.
  if (strcmp(oldName, newName) == 0) return B_OK;
  // The attribute's charge moves with its name's length, and an attribute
  // the new name replaces gives its charge back: only a net growth is
  // reserved first, and whatever the rename frees comes back after it.
  AttributeRecord* replaced = FindAttribute(fso, newName);
  const int64_t freed = replaced != nullptr ? AttributeChargeBytes(strlen(newName), replaced->attrSize) : 0;
  // Signed 64-bit, since the difference may be negative. Renaming "a" to "comment" with nothing
  // replaced gives 7 - 1 - 0 = 6, all of it reserved. If a replaced attribute frees 107, growth is
  // 7 - 1 - 107 = -101 and nothing is reserved.
  const int64_t growth = static_cast<int64_t>(strlen(newName)) - static_cast<int64_t>(strlen(oldName)) - freed;
  const int64_t reserved = growth > 0 ? growth : 0;
  // Reserving before the tree or an index is touched lets a full volume refuse the rename with
  // nothing to undo.
  if (!ReserveTotalFileSizeExactly(volume, reserved)) {
    kernel::dprintf("KOMU_rename_attr: Renaming attribute \"%s\" of %s to \"%s\" needs %lld more bytes, more than the volume's limit of %ld bytes leaves.\n",
                    oldName, FSOAsString(fso), newName, static_cast<long long>(reserved),
                    static_cast<long>(MaxTotalFileSizeOf(volume)));
    return B_DEVICE_FULL;
  }
  FSO* indicesDirectory = GetAndLockIndicesDirectoryForUpkeep(volume, fso, nullptr);
  status_t status = RenameWithIndices(volume, indicesDirectory, fso, oldName, newName, record);
  PutIndicesDirectory(volume, indicesDirectory, fso, nullptr);
  if (status != B_OK) {
    // The rename did not go through, so the whole reservation is returned, not just a part of it.
    GiveBackTotalFileSize(volume, reserved);
    return status;
  }
  // Zero when the charge grew, as the reservation is then used up exactly. When it shrank,
  // reserved is 0 and this returns the difference: growth -101 gives back 101.
  GiveBackTotalFileSize(volume, reserved - growth);
  // One notification covers the whole rename, and it carries the new name only.
  status = NotifyAttributeChanged(volume, fso, newName);
  if (status != B_OK) {
    kernel::dprintf("KOMU_rename_attr: B_ATTR_CHANGED notification for renaming attribute to \"%s\" (was \"%s\"), error code %d, %s.\n",
                    newName, oldName, static_cast<int>(status), FSOAsString(fso));
  }
  return B_OK;
}

bool IsMissing(const char* name) { return name == nullptr || name[0] == '\0'; }

}  // namespace

// Reserved names need no test here: no object stores an attribute under one, so the lookup answers
// B_ENTRY_NOT_FOUND.
int KOMU_remove_attr(void* ns, void* node, const char* name) {
  if (IsMissing(name)) {
    kernel::dprintf("KOMU_remove_attr: NULL or otherwise bad arguments when removing attributes from %s.\n",
                    FSOAsString(node));
    return B_ERROR;
  }
  AttributeAccess access;
  status_t status = BeginAttributeAccess("KOMU_remove_attr", ns, node, true, FAKE_VIEW_NO_ATTRIBUTES, &access);
  if (status != B_OK) return status;
  status = RemoveLocked(access.volume, access.fso, name);
  EndAttributeAccess(access);
  return status;
}

// Only the new name is tested against the reserved ones, which keeps them out of the tree; a
// reserved old name is simply not found.
int KOMU_rename_attr(void* ns, void* node, const char* oldName, const char* newName) {
  if (IsMissing(oldName) || IsMissing(newName)) {
    kernel::dprintf("KOMU_rename_attr: NULL or otherwise bad arguments when renaming attributes of %s.\n",
                    FSOAsString(node));
    return B_ERROR;
  }
  if (IsReservedAttributeName(newName)) {
    kernel::dprintf("KOMU_rename_attr: Can't rename to a reserved attribute \"%s\" in %s,\n", newName,
                    FSOAsString(node));
    return B_NOT_ALLOWED;
  }
  AttributeAccess access;
  // Passing true asks for the write lock and write permission. On failure nothing is held, so
  // returning at once is right; on success every result of RenameLocked passes through
  // EndAttributeAccess.
  status_t status = BeginAttributeAccess("KOMU_rename_attr", ns, node, true, FAKE_VIEW_NO_ATTRIBUTES, &access);
  if (status != B_OK) return status;
  status = RenameLocked(access.volume, access.fso, oldName, newName);
  EndAttributeAccess(access);
  return status;
}
