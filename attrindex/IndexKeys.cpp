// One key of one index: the key text an index shows for an entry, and adding
// or removing a single (key, object) pair with its node-monitor notification.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"

namespace {

// " #" and eight hexadecimal digits of the object's address.
constexpr size_t ADDRESS_SUFFIX_LENGTH = 10;

// Builds the tree key for keySize bytes of key data. Text keys point at the
// caller's data (the tree copies them when it stores them).
bool BuildKeyThing(int32_t elementSize, const void* keyData, ThingRecord* key) {
  memset(key, 0, sizeof(*key));
  switch (elementSize) {
    case 0:
      AVLDupSetOutOfLineText(key, static_cast<const char*>(keyData));
      return true;
    case 1:
    case 2:
    case 4:
    case 8:
      memcpy(key->bytes, keyData, static_cast<size_t>(elementSize));
      return true;
    default:
      return false;
  }
}

void NotifyIndexChange(DiskVolume* volume, bool add, FSO* index, FSO* fso, const char* keyText) {
  const void* nodeView = reinterpret_cast<const char*>(fso) + VIEW_FAKE_SYMBOLIC_LINK;
  status_t status = kernel::notify_listener(add ? B_ENTRY_CREATED : B_ENTRY_REMOVED, volume->nsid,
                                            VnodeIDOf(index), 0,
                                            VnodeIDOf(fso, VIEW_FAKE_SYMBOLIC_LINK), keyText);
  if (status == B_OK) return;
  if (add) {
    kernel::dprintf("KOMU:AddOrRemoveOneKeyInIndex: B_ENTRY_CREATED notification for creating %s in %s (key %s), error code %d.\n",
                    FSOAsString(nodeView), FSOAsString(index), keyText, static_cast<int>(status));
  } else {
    kernel::dprintf("KOMU:AddOrRemoveOneKeyInIndex: B_ENTRY_REMOVED notification for removing %s from %s (key %s), error code %d.\n",
                    FSOAsString(nodeView), FSOAsString(index), keyText, static_cast<int>(status));
  }
}

}  // namespace

char* FormatIndexKeyText(const ThingRecord* key, uint32_t indexType, const void* object, char* buffer) {
  if (!AVLDupConvertThingToString(key, indexType, buffer, INDEX_KEY_TEXT_SIZE)) {
    strcpy(buffer, "?");
  }
  buffer[INDEX_KEY_TEXT_SIZE - 1] = '\0';
  size_t length = strlen(buffer);
  if (length + ADDRESS_SUFFIX_LENGTH <= INDEX_KEY_TEXT_SIZE - 1) {
    // " #%08X" without printf: this runs for every key an index gains or loses.
    static const char kHexDigits[] = "0123456789ABCDEF";
    uint32_t address = Low32(object);
    char* out = buffer + length;
    *out++ = ' ';
    *out++ = '#';
    for (int shift = 28; shift >= 0; shift -= 4) *out++ = kHexDigits[(address >> shift) & 0xF];
    *out = '\0';
  }
  return buffer;
}

status_t AddOrRemoveOneKeyInIndex(DiskVolume* volume, bool add, FSO* index, uint32_t indexType,
                                  int32_t elementSize, FSO* fso, const void* keyData,
                                  int32_t keySize) {
  if (keySize <= 0) {
    kernel::dprintf("KOMU:AddOrRemoveOneKeyInIndex: Key's data is size %d; even empty strings have 1 byte.  Thing %s, in %s.\n",
                    static_cast<int>(keySize), FSOAsString(fso), FSOAsString(index));
    return B_ERROR;
  }
  if (elementSize != 0 && elementSize != keySize) {
    kernel::dprintf("KOMU:AddOrRemoveOneKeyInIndex: Key's data is size %d while we were expecting %d.  Thing %s, in %s.\n",
                    static_cast<int>(keySize), static_cast<int>(elementSize), FSOAsString(fso),
                    FSOAsString(index));
    return B_ERROR;
  }
  ThingRecord key;
  if (!BuildKeyThing(elementSize, keyData, &key)) {
    kernel::dprintf("KOMU:AddOrRemoveOneKeyInIndex: Unhandled data element size of %d, type %s.  Thing %s in %s.\n",
                    static_cast<int>(elementSize), TypeCodeAsString(indexType), FSOAsString(fso),
                    FSOAsString(index));
    return B_ERROR;
  }
  // The key's text is made only when a message or a notification needs it.
  char keyTextBuffer[INDEX_KEY_TEXT_SIZE];
  const char* keyTextMade = nullptr;
  auto keyText = [&] {
    if (keyTextMade == nullptr) keyTextMade = FormatIndexKeyText(&key, indexType, fso, keyTextBuffer);
    return keyTextMade;
  };

  uintptr_t value = reinterpret_cast<uintptr_t>(fso);
  if (add) {
    int result = AVLDupAdd(index->index.keyTree, &key, value);
    if (result < 0) {
      kernel::dprintf("KOMU:AddOrRemoveOneKeyInIndex: Out of memory (AVL code %d) while adding thing %s to %s.\n",
                      result, FSOAsString(fso), FSOAsString(index));
      return B_NO_MEMORY;
    }
    if (result == 1) {
      // A repeated word of one value is expected in a multiple-keyword index;
      // in a single-keyword index one object has one key, so a repeat means
      // some earlier removal was missed.
      bool harmless = index->index.multipleKeywords != 0;
      if (harmless)
        kernel::dprintf(
            "KOMU:AddOrRemoveOneKeyInIndex: You are wasting time with duplicate keys in a multiple keyword attribute "
            "because key (%s) is already in %s for %s.\n",
            keyText(), FSOAsString(index), FSOAsString(fso));
      else
        kernel::dprintf("KOMU:AddOrRemoveOneKeyInIndex: Bug!  It seems that key (%s) is already in %s for %s.\n",
                        keyText(), FSOAsString(index), FSOAsString(fso));
      return harmless ? B_OK : B_ERROR;
    }
  } else if (!AVLDupDelete(index->index.keyTree, &key, value)) {
    kernel::dprintf("KOMU:AddOrRemoveOneKeyInIndex: Key (%s) can't be deleted from %s for %s, because it is not there.\n",
                    keyText(), FSOAsString(index), FSOAsString(fso));
    return B_OK;
  }
  if (kernel::NotificationsWanted()) NotifyIndexChange(volume, add, index, fso, keyText());
  return B_OK;
}
