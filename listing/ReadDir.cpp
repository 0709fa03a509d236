// Reading a listing: the dot entries, then the chosen tree from where the
// previous call stopped, then keeping the last key for the next call.
#include <cstring>

#include "kernel/Kernel.h"
#include "listing/DirectoryListing.h"
#include "listing/ListingInternal.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

bool IsTextKeyType(uint32_t keyType) { return keyType == B_STRING_TYPE || keyType == B_MIME_STRING_TYPE; }

// Makes dot entries from the cookie's position on. False when a record could
// not be made (the count or buffer is used up, or the listing stopped): the
// same dot entry comes first in the next call, and the tree waits.
bool ListDotEntries(ListingContext* context, DirCookie* cookie) {
  context->valueIsVnodeID = true;
  bool goOn = true;
  while (cookie->position >= 0) {
    vnode_id entry = cookie->position <= LAST_DOT_ENTRY_POSITION
                         ? DotEntryVnodeID(context->volume, context->listed, cookie->position)
                         : 0;
    if (entry == 0) {
      cookie->position = DIR_POSITION_TREE_START;
      break;
    }
    ThingRecord name;
    AVLDupSetOutOfLineText(&name, g_MaxDotName + (LAST_DOT_ENTRY_POSITION + 1 - cookie->position));
    uintptr_t value = static_cast<uintptr_t>(entry);
    if (!AddDirEnt(&name, &value, context)) {
      goOn = false;
      break;
    }
    cookie->position++;
  }
  context->valueIsVnodeID = false;
  return goOn;
}

// The tree a cookie lists and the listing kind that names its entries; -1
// for an unknown variation (reported).
status_t ChooseTree(DirCookie* cookie, AVLDupTree** tree, int32_t* kind) {
  FSO* fso = cookie->node;
  switch (cookie->variation) {
    case DIR_VARIATION_DIRECTORY:
      if (fso->kind == FSO_KIND_INDEX) {
        *kind = LISTING_INDEX_KEYS;
        *tree = fso->index.keyTree;
      } else {
        *kind = LISTING_DIRECTORY_ENTRIES;
        *tree = fso->directory.entries;
      }
      return B_OK;
    case DIR_VARIATION_ATTRIBUTES:
      *kind = LISTING_ATTRIBUTE_NAMES;
      *tree = fso->attributes;  // none for an object without attributes
      return B_OK;
    case DIR_VARIATION_INDICES:
      *kind = LISTING_INDICES_DIRECTORY;
      *tree = fso->directory.entries;
      return B_OK;
    case DIR_VARIATION_QUERY:
      *kind = LISTING_QUERY_RESULTS;
      *tree = fso->index.keyTree;
      return B_OK;
    default:
      kernel::dprintf("KOMU:GenericReadDir: Bug!  Unknown directory listing variation %d for %s.\n",
                      static_cast<int>(cookie->variation), FSOAsString(fso));
      return B_ERROR;
  }
}

// Walks the tree within the key range, strictly after the last entry
// returned when there is one.
void WalkTree(AVLDupTree* tree, DirCookie* cookie, ListingContext* context) {
  const DirKeyRange& range = cookie->keyRange;
  const ThingRecord* low = range.noLowKey ? nullptr : &range.lowKey;
  int lowMode = range.lowInclusive ? -1 : +1;  // below or above every entry of an equal key
  uintptr_t lowValue = 0;
  const ThingRecord* high = range.noHighKey ? nullptr : &range.highKey;
  int highMode = range.highInclusive ? +1 : -1;
  uintptr_t highValue = 0;
  if (cookie->position == DIR_POSITION_AFTER_LAST) {
    if (range.ascending) {
      low = &cookie->lastKey;
      lowMode = 0;
      lowValue = cookie->lastValue;
    } else {
      high = &cookie->lastKey;
      highMode = 0;
      highValue = cookie->lastValue;
    }
  }
  // With a value mode of -1 or +1 a bound never equals an entry, so only the
  // continuation bound (mode 0) relies on being exclusive.
  bool query = context->listingKind == LISTING_QUERY_RESULTS;
  AVLDupIterate(tree, range.ascending != 0, low, lowMode, lowValue, false, high, highMode, highValue, false,
                query ? GatherQueryCandidate : AddDirEnt, context);
  if (query && context->candidateCount > 0) ExamineQueryCandidates(context);  // the tree's end came first
}

// Keeps the last key made for the next call (invariant 2 of the cookie).
// B_NO_MEMORY (reported) when a long text cannot be copied: the cookie keeps
// its previous key.
status_t RememberLastKey(DiskVolume* volume, DirCookie* cookie, const ListingContext* context) {
  const ThingRecord* key = context->lastKeyDone;
  uint32_t keyType = cookie->keyType;
  if (IsTextKeyType(keyType)) {
    const char* text = AVLDupThingText(key);
    if (text == nullptr) text = "";
    size_t length = strlen(text);
    if (length < DIR_LAST_NAME_SIZE) {
      ReleaseLastKey(volume, cookie);
      memcpy(cookie->lastName, text, length + 1);
      AVLDupSetOutOfLineText(&cookie->lastKey, cookie->lastName);
    } else {
      // Too long for lastName: a cut text would sort before the key and make
      // the next call return it again, so the cookie keeps a whole copy.
      ThingRecord copy;
      if (!AVLDupCopyThingArray(&copy, key, keyType, 1, volume->poolAllocate, volume->poolFree,
                                volume->poolHandle)) {
        kernel::dprintf("KOMU:GenericReadDir: Ran out of memory while trying to copy a key for %s, type %s, cookie:$%X (#%d:%s)\n",
                        FSOAsString(cookie->node), TypeCodeAsString(keyType), Low32(cookie),
                        static_cast<int>(cookie->position), cookie->lastName);
        return B_NO_MEMORY;
      }
      ReleaseLastKey(volume, cookie);
      cookie->lastKey = copy;
      cookie->lastKeyOwned = 1;
      AVLDupConvertThingToString(key, keyType, cookie->lastName, sizeof(cookie->lastName));
    }
  } else {
    ReleaseLastKey(volume, cookie);
    cookie->lastKey = *key;  // a number: the record is the whole key
    if (!AVLDupConvertThingToString(key, keyType, cookie->lastName, sizeof(cookie->lastName))) {
      strcpy(cookie->lastName, "?");
    }
  }
  cookie->lastValue = context->lastValueDone;
  cookie->position = DIR_POSITION_AFTER_LAST;
  return B_OK;
}

// Steps 4 to 6 of reading, under the cookie's semaphore and the object's read
// lock. B_OK with the records in the context (its result may carry the
// status that stopped the listing); or -1 / B_NO_MEMORY, after which the
// caller puts the cookie back as it was.
status_t ListUnderLock(ListingContext* context, DirCookie* cookie) {
  if (!ListDotEntries(context, cookie)) return B_OK;
  AVLDupTree* tree = nullptr;
  int32_t kind = LISTING_DIRECTORY_ENTRIES;
  status_t status = ChooseTree(cookie, &tree, &kind);
  if (status != B_OK) return status;
  context->listingKind = kind;
  context->keyType = cookie->keyType;
  context->lastKeyDone = nullptr;
  if (tree != nullptr) WalkTree(tree, cookie, context);
  if (context->lastKeyDone == nullptr) return B_OK;
  return RememberLastKey(context->volume, cookie, context);
}

// Reading sets the access date under a read lock, which several listings of
// one object may hold at once: the store is atomic so that they do not race.
void StoreAccessDateNow(FSO* fso) {
  __atomic_store_n(&fso->accessDate, kernel::real_time_clock_usecs(), __ATOMIC_RELAXED);
}

}  // namespace

status_t GenericReadDir(DiskVolume* volume, void* node, DirCookie* cookie, int32_t* count, void* buffer,
                        size_t bufferSize) {
  if (count == nullptr || buffer == nullptr || bufferSize < DIRENT_FIXED_SIZE || *count <= 0) {
    kernel::dprintf("KOMU:GenericReadDir: NULL pointers or other silly input values.\n");
    return B_ERROR;
  }
  status_t status = BeginDirCookieCall("GenericReadDir", volume, node, cookie);
  if (status != B_OK) return status;
  FSO* fso = cookie->node;
  status = ReadLock(fso);
  if (status != B_OK) {
    kernel::dprintf("KOMU:GenericReadDir: unable to get read lock for %s.\n", FSOAsString(fso));
    kernel::release_sem(cookie->semaphore);
    return status;
  }

  ListingContext context;
  memset(&context, 0, sizeof(context));
  context.volume = volume;
  context.listed = fso;
  context.listingKind = LISTING_DIRECTORY_ENTRIES;
  context.result = B_OK;
  context.cookie = cookie;
  context.keyType = B_STRING_TYPE;
  context.entriesAllowed = *count;
  context.next = static_cast<uint8_t*>(buffer);
  context.bytesLeft = bufferSize;

  int32_t positionBefore = cookie->position;
  status = ListUnderLock(&context, cookie);
  if (status != B_OK) {
    cookie->position = positionBefore;  // lastKey is untouched: the next call repeats this one
  } else {
    StoreAccessDateNow(fso);
    *count = context.entriesMade;
    status = context.result;
  }
  ReadUnlock(fso);
  kernel::release_sem(cookie->semaphore);
  return status;
}
