// The opening shared by the attribute operations and the lookups and upkeep
// steps they have in common.
#include "attrindex/AttributeAccess.h"

#include <cstring>

#include "attrindex/AttributeOperations.h"
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"
#include "volume/VolumeOperations.h"

namespace {

// PermissionAllowed access bits.
constexpr int READ_ACCESS = 4;
constexpr int WRITE_ACCESS = 2;

}  // namespace

// The comparison is exact and case-sensitive: "size" is refused as an attribute name, while "Size"
// is accepted.
bool IsReservedAttributeName(const char* name) {
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if (strcmp(name, g_NamesOfStandardIndices[slot]) == 0) return true;
  }
  return false;
}

status_t BeginAttributeAccess(const char* operation, void* ns, void* node, bool forWriting,
                              FakeViewMessage fakeViewMessage, AttributeAccess* access) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("%s: invalid input disk volume pointer $%X.\n", operation, Low32(volume));
    return B_ERROR;
  }
  // The view code is read from the raw node before the cast below, because a fake view is not an
  // FSO and must not reach the code that treats it as one.
  if (ViewCodeOf(node) != VIEW_OBJECT) {
    if (fakeViewMessage == FAKE_VIEW_CANT_WRITE) {
      kernel::dprintf("%s: Can't write to fake objects like %s.\n", operation, FSOAsString(node));
    } else if (fakeViewMessage == FAKE_VIEW_NO_ATTRIBUTES) {
      kernel::dprintf("%s: Fake objects like %s don't have attributes.\n", operation, FSOAsString(node));
    }
    return B_FILE_ERROR;
  }
  FSO* fso = static_cast<FSO*>(node);
  if (!IsValidFSO(fso)) {
    kernel::dprintf("%s: invalid input FSO pointer $%X.\n", operation, Low32(node));
    return B_ERROR;
  }
  status_t status = forWriting ? WriteLock(fso) : ReadLock(fso);
  if (status != B_OK) {
    kernel::dprintf("%s: Unable to get %s lock on %s!\n", operation, forWriting ? "write" : "read",
                    FSOAsString(fso));
    return status;
  }
  // The permission test runs with the lock already held, so a refusal has to give back the same
  // kind of lock before returning. *access stays unfilled on every failure, and EndAttributeAccess
  // must then not be called.
  status = PermissionAllowed(volume, fso, forWriting ? WRITE_ACCESS : READ_ACCESS);
  if (status != B_OK) {
    kernel::dprintf("%s: %s doesn't have %s access permission (need the %s flag).\n", operation,
                    FSOAsString(fso), forWriting ? "write" : "read", forWriting ? "w" : "r");
    if (forWriting) {
      WriteUnlock(fso);
    } else {
      ReadUnlock(fso);
    }
    return status;
  }
  *access = AttributeAccess{volume, fso, forWriting};
  return B_OK;
}

void EndAttributeAccess(const AttributeAccess& access) {
  // The forWriting flag stored at the opening selects the matching unlock, so callers must pass
  // the structure on unchanged.
  if (access.forWriting) {
    WriteUnlock(access.fso);
  } else {
    ReadUnlock(access.fso);
  }
}

// The text is not copied, so name must stay in place for as long as the key is used.
ThingRecord AttributeKey(const char* name) {
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, name);
  return key;
}

// The tree answers with the address of the matching entry, which is taken directly as the record's
// address; this relies on the tree's entry sitting at the start of AttributeRecord.
AttributeRecord* FindAttribute(FSO* fso, const char* name) {
  if (fso->attributes == nullptr) return nullptr;
  ThingRecord key = AttributeKey(name);
  return reinterpret_cast<AttributeRecord*>(AVLDupFind(fso->attributes, &key));
}

status_t TakeAttributeValueOutOfIndices(DiskVolume* volume, FSO* indicesDirectory, const char* name,
                                        const AttributeRecord* record, FSO* fso) {
  // Without the directory, a name outside the standard indices finds no index and the removal can
  // answer B_OK although a key was left behind. The status alone therefore cannot reveal it, which
  // is why the object is marked separately. Real failures are marked inside the call, except a
  // type mismatch, where no key was ever added.
  status_t status = AddOrRemoveAttributeInIndex(volume, false, indicesDirectory, name, record, fso);
  // Without the directory no user index was searched, yet one may hold the value.
  if (indicesDirectory == nullptr) MarkIndexUpkeepIncomplete(fso);
  return status;
}

status_t NotifyAttributeChanged(DiskVolume* volume, FSO* fso, const char* name) {
  return kernel::notify_listener(B_ATTR_CHANGED, volume->nsid, 0, 0, VnodeIDOf(fso), name);
}
