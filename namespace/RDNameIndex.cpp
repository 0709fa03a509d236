// New names reach the name index before anything changes: entering a key
// needs memory and may fail, taking one out does not. So an attempt that
// cannot index a new name (or a placeholder) ends as a clean failure, and
// once changes begin, applying only takes old names out. An object never
// lacks its name in the index, and a rename never answers success with a
// name missing from it. Live queries hear nothing of a name entered early:
// they hear of the old name going and then of the new one coming when the
// change is applied (TakeOldNameOutOfNameIndex), in the order of the change.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "namespace/RenameRequest.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

const char* RDNewIndexedName(const RenameRequest* request, const RDWorkItem* item, const FSO* mergee) {
  const FSO* object = item->object;
  const char* newName = nullptr;
  if (object == request->renamedObject) {
    newName = request->destinationName;
  } else if (object == request->exchangedObject) {
    newName = request->sourceName;
  } else if (mergee != nullptr) {
    newName = mergee->trueName;
  }
  if (newName == nullptr || strcmp(newName, object->trueName) == 0) return nullptr;
  return newName;
}

namespace {

FSO* MergeeOf(const RDWorkItem* item) {
  FSO* candidate = item->newMainParent;
  return candidate != nullptr && candidate->kind == FSO_KIND_QELT_LINK ? candidate : nullptr;
}

// Visit: enters one item's new name and placeholder; stops at the first failure.
bool EnterNewNamesOfOneItem(ThingRecord* key, uintptr_t* value, void* requestPointer) {
  RenameRequest* request = static_cast<RenameRequest*>(requestPointer);
  RDWorkItem* item = WorkItemOfVisit(key, value, "RDEnterNewNamesInNameIndex");
  if (item == nullptr) return false;
  const char* newName = RDNewIndexedName(request, item, MergeeOf(item));
  if (newName != nullptr) {
    // Marked before the call: a failed addition may have entered some keys.
    item->newNameIndexed = 1;
    if (ChangeNameIndexForFSOQuietly(request->volume, item->object, nullptr, newName) != B_OK) return false;
  }
  if (item->placeholder != nullptr) {
    item->placeholderIndexed = 1;
    if (AddFreshThingToStandardIndices(request->volume, item->placeholder) != B_OK) return false;
  }
  return true;
}

// Visit: takes out again what EnterNewNamesOfOneItem entered.
bool TakeOutNewNamesOfOneItem(ThingRecord* key, uintptr_t* value, void* requestPointer) {
  RenameRequest* request = static_cast<RenameRequest*>(requestPointer);
  RDWorkItem* item = WorkItemOfVisit(key, value, "RDEnterNewNamesInNameIndex");
  if (item == nullptr) return true;
  if (item->newNameIndexed) {
    ChangeNameIndexForFSOQuietly(request->volume, item->object, RDNewIndexedName(request, item, MergeeOf(item)),
                                 nullptr);
    item->newNameIndexed = 0;
  }
  if (item->placeholderIndexed) {
    RemoveStandardVirtualAttributesFromIndices(request->volume, item->placeholder);
    item->placeholderIndexed = 0;
  }
  return true;
}

}  // namespace

status_t RDEnterNewNamesInNameIndex(RenameRequest* request) {
  if (WalkWorkTree(request, EnterNewNamesOfOneItem)) return B_OK;
  kernel::dprintf("KOMU:RDEnterNewNamesInNameIndex Unable to enter the new names in the name index.\n");
  WalkWorkTree(request, TakeOutNewNamesOfOneItem);
  return B_NO_MEMORY;
}
