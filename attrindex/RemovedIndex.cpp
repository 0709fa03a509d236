// Retiring an index that has left the indices directory (see
// IndexManagement.h): its entries hold objects by pointer, and nothing takes
// an object out of an index that can no longer be found, so a removed index
// that is still held would otherwise keep naming objects after they are freed.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "attrindex/IndexManagement.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"

namespace {

// The first entry of a key tree, its key copied out of the tree (a text into
// `text`) so that deleting the entry cannot pull the key away under AVLDupDelete.
struct FirstEntry {
  bool found;
  bool tooLong;
  bool isText;
  ThingRecord key;
  uintptr_t value;
  char text[INDEX_KEY_TEXT_SIZE + 1];
};

bool CopyFirstEntry(ThingRecord* key, uintptr_t* value, void* userData) {
  FirstEntry* first = static_cast<FirstEntry*>(userData);
  first->found = true;
  first->value = *value;
  if (first->isText) {
    const char* text = AVLDupThingText(key);
    if (text == nullptr) text = "";
    size_t length = strnlen(text, INDEX_KEY_TEXT_SIZE + 1);
    first->tooLong = length > INDEX_KEY_TEXT_SIZE;
    if (!first->tooLong) {
      memcpy(first->text, text, length + 1);
      AVLDupSetOutOfLineText(&first->key, first->text);
    }
  } else {
    first->key = *key;
  }
  return false;  // one entry is all we want
}

}  // namespace

int32_t RetireDeletedIndex(DiskVolume* volume, FSO* index) {
  if (!IsValidFSO(index) || index->kind != FSO_KIND_INDEX) {
    kernel::dprintf("KOMU:RetireDeletedIndex: Bug!  %s isn't an index.\n", FSOAsString(index));
    return B_ERROR;
  }
  // Upkeep that read the old slot before it was cleared finds the index
  // without a parent once it holds the index's lock, and leaves it alone.
  const vnode_id vnid = VnodeIDOf(index);
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    if (StandardIndexVnid(volume, slot) == vnid) SetStandardIndexVnid(volume, slot, 0);
  }
  AVLDupTree* tree = index->index.keyTree;
  const bool isText = index->index.elementSize == 0;  // texts have no fixed width
  int32_t dropped = 0;
  while (AVLDupGetTreeCount(tree) > 0) {
    FirstEntry first;
    first.found = false;
    first.tooLong = false;
    first.isText = isText;
    AVLDupIterate(tree, true, nullptr, 0, 0, false, nullptr, 0, 0, false, CopyFirstEntry, &first);
    if (!first.found || first.tooLong || !AVLDupDelete(tree, &first.key, first.value)) {
      kernel::dprintf("KOMU:RetireDeletedIndex: Bug!  Unable to delete an entry of %s, %d left.\n",
                      FSOAsString(index), static_cast<int>(AVLDupGetTreeCount(tree)));
      return B_ERROR;
    }
    dropped++;
  }
  return dropped;
}
