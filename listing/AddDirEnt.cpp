// Making one dirent record for one visited tree entry: what the entry is
// shown as, and packing the record into the caller's buffer.
#include <cstdio>
#include <cstring>

#include "kernel/Kernel.h"
#include "listing/ListingInternal.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// Room for a key text and " #%08X", or a name of 255 bytes, and the NUL.
constexpr size_t NAME_BUFFER_SIZE = 256;
// Index key texts up to this long get " #" and the object's address.
constexpr size_t LONGEST_KEY_TEXT_WITH_SELECTOR = 245;

// What one record shows, before packing.
struct EntryRecord {
  int32_t device;         // d_dev
  vnode_id vnid;          // d_ino
  vnode_id parentVnid;    // d_pino
  const char* name;
  size_t nameLength;
};

bool Stop(ListingContext* context, status_t status) {
  context->result = status;
  return false;
}

// An entry that gets no record, now or later: the next call starts after it.
bool Skip(ListingContext* context, const ThingRecord* key, uintptr_t value) {
  context->lastKeyDone = key;
  context->lastValueDone = value;
  return true;
}

void PutBytes(uint8_t* record, size_t offset, const void* data, size_t size) {
  memcpy(record + offset, data, size);
}

// Writes the record at context->next; the caller checked the room.
void PackRecord(ListingContext* context, const EntryRecord& entry, size_t recordSize) {
  uint8_t* record = context->next;
  int32_t parentDevice = context->volume->nsid;
  int64_t vnid = entry.vnid;
  int64_t parentVnid = entry.parentVnid;
  uint16_t recordLength = static_cast<uint16_t>(recordSize);
  PutBytes(record, offsetof(komu_dirent, d_dev), &entry.device, sizeof(entry.device));
  PutBytes(record, offsetof(komu_dirent, d_pdev), &parentDevice, sizeof(parentDevice));
  PutBytes(record, offsetof(komu_dirent, d_ino), &vnid, sizeof(vnid));
  PutBytes(record, offsetof(komu_dirent, d_pino), &parentVnid, sizeof(parentVnid));
  PutBytes(record, offsetof(komu_dirent, d_reclen), &recordLength, sizeof(recordLength));
  PutBytes(record, DIRENT_NAME_OFFSET, entry.name, entry.nameLength);
  record[DIRENT_NAME_OFFSET + entry.nameLength] = '\0';
  record[recordSize - 1] = 0;  // the spare byte
}

// Steps 5 and 6: packs the record when it fits. False (with the context's
// result) when it does not.
bool EmitRecord(ListingContext* context, const EntryRecord& entry, const ThingRecord* key, uintptr_t value) {
  size_t recordSize = DIRENT_FIXED_SIZE + entry.nameLength;
  if (recordSize > context->bytesLeft) {
    if (context->entriesMade > 0) return Stop(context, B_OK);  // it comes first in the next call
    kernel::dprintf("KOMU:AddDirEnt: Buffer for dirent is too small, while preparing \"%s\".  Got %d bytes of data, but buffer is %d bytes big.\n",
                    entry.name, static_cast<int>(recordSize), static_cast<int>(context->bytesLeft));
    return Stop(context, B_BAD_VALUE);
  }
  PackRecord(context, entry, recordSize);
  context->entriesMade++;
  context->entriesAllowed--;
  context->next += recordSize;
  context->bytesLeft -= recordSize;
  context->lastKeyDone = key;
  context->lastValueDone = value;
  return true;
}

// The key's text form into buffer (NAME_BUFFER_SIZE bytes). A text key of at
// most 255 bytes is used where it lies, without a copy. Sets *name and
// *length; false (reported) when the key cannot be converted.
bool KeyText(const ListingContext* context, const ThingRecord* key, char* buffer, const char** name,
             size_t* length) {
  if (context->keyType == B_STRING_TYPE || context->keyType == B_MIME_STRING_TYPE) {
    const char* text = AVLDupThingText(key);
    if (text == nullptr) text = "";
    size_t textLength = strlen(text);
    if (textLength < NAME_BUFFER_SIZE) {
      *name = text;
      *length = textLength;
      return true;
    }
  }
  if (!AVLDupConvertThingToString(key, context->keyType, buffer, NAME_BUFFER_SIZE)) {
    kernel::dprintf("KOMU:AddDirEnt: Bug!  Unable to convert key to a string for the thing name.\n");
    return false;
  }
  *name = buffer;
  *length = strlen(buffer);
  return true;
}

// Kind 4: loads and read-locks the candidate, asks the query whether it
// matches and makes its record while it is still locked. Skips (true) what
// cannot be examined; stops with B_EDEADLK when the candidate stays locked.
bool AddQueryResult(ListingContext* context, ThingRecord* key, uintptr_t value) {
  DiskVolume* volume = context->volume;
  FSO* candidate = reinterpret_cast<FSO*>(value);
  if (!IsValidFSO(candidate)) {
    kernel::dprintf("KOMU:AddDirEnt: Bug!  Skipping corrupt value in %s.\n", FSOAsString(context->listed));
    return Skip(context, key, value);
  }
  vnode_id vnid = VnodeIDOf(candidate);
  void* loaded = nullptr;
  status_t status = kernel::get_vnode(volume->nsid, vnid, &loaded);
  if (status != B_OK) {
    kernel::dprintf("KOMU:AddDirEnt: get_vnode failed while trying to examine %s for a query, code %d.  Skipping it.\n",
                    FSOAsString(candidate), static_cast<int>(status));
    return Skip(context, key, value);
  }
  bool goOn = true;
  if (loaded != candidate) {
    kernel::dprintf("KOMU:AddDirEnt: Bug!  get_vnode handed back $%X for %s.  Skipping it.\n", Low32(loaded),
                    FSOAsString(candidate));
    Skip(context, key, value);
  } else if ((status = ReadLock(candidate, true)) != B_OK) {
    if (status == B_EDEADLK) {
      goOn = Stop(context, status);  // not done: the next call tries it again
    } else {
      kernel::dprintf("KOMU:AddDirEnt: ReadLock failed while trying to examine %s for a query, code %d.  Skipping it.\n",
                      FSOAsString(candidate), static_cast<int>(status));
      Skip(context, key, value);
    }
  } else {
    DirCookie* cookie = context->cookie;
    if (cookie->queryHooks->candidateMatches(volume, cookie->queryState, candidate)) {
      EntryRecord entry;
      entry.device = volume->nsid;
      entry.vnid = VnodeIDOf(candidate);
      FSO* parent = candidate->mainParent;
      entry.parentVnid = IsValidFSO(parent) ? VnodeIDOf(parent) : 0;
      entry.name = candidate->trueName != nullptr ? candidate->trueName : "";
      entry.nameLength = strlen(entry.name);
      goOn = EmitRecord(context, entry, key, value);
    } else {
      Skip(context, key, value);
    }
    ReadUnlock(candidate);
  }
  kernel::put_vnode(volume->nsid, vnid);
  return goOn;
}

// The parts of a candidate's record that the stamp test and AddQueryResult
// read first: its first two cache lines.
void PrefetchCandidate(uintptr_t value) {
  const char* record = reinterpret_cast<const char*>(value);
  __builtin_prefetch(record);
  __builtin_prefetch(record + 64);
}

// How far ahead of the candidate being examined the name of a later one is
// fetched: by then that candidate's record has arrived.
constexpr int32_t NAME_PREFETCH_DISTANCE = 4;

// Fetches the name of a candidate that passed the stamp test but is not
// locked yet. The pointer is only a hint to the processor, never followed:
// a rename changing it meanwhile costs a wasted fetch. Names are published
// atomically, so a relaxed load (a plain load on this machine) reads it
// without a race.
void PrefetchNameOf(const FSO* candidate) { __builtin_prefetch(__atomic_load_n(&candidate->trueName, __ATOMIC_RELAXED)); }

bool ArgumentsAreGood(ThingRecord* key, uintptr_t* value, ListingContext* context) {
  if (key != nullptr && value != nullptr && context != nullptr) return true;
  kernel::dprintf("KOMU:AddDirEnt: Bug!  Bad arguments.\n");
  if (context != nullptr) context->result = B_ERROR;
  return false;
}

// Examines the oldest candidate waiting; after a stop none waits any more.
bool ExamineOldestCandidate(ListingContext* context) {
  if (context->candidateCount > NAME_PREFETCH_DISTANCE) {
    // Only a record that passes the stamp test is read further.
    int32_t later = (context->firstCandidate + NAME_PREFETCH_DISTANCE) % QUERY_CANDIDATE_WINDOW;
    FSO* candidate = reinterpret_cast<FSO*>(context->candidates[later].value);
    if (IsValidFSO(candidate)) PrefetchNameOf(candidate);
  }
  QueryCandidate oldest = context->candidates[context->firstCandidate];
  context->firstCandidate = (context->firstCandidate + 1) % QUERY_CANDIDATE_WINDOW;
  context->candidateCount--;
  if (context->entriesAllowed > 0 && AddQueryResult(context, oldest.key, oldest.value)) return true;
  context->candidateCount = 0;
  return false;
}

}  // namespace

bool GatherQueryCandidate(ThingRecord* key, uintptr_t* value, void* userData) {
  ListingContext* context = static_cast<ListingContext*>(userData);
  if (!ArgumentsAreGood(key, value, context)) return false;
  if (context->entriesAllowed <= 0) return false;
  PrefetchCandidate(*value);
  int32_t slot = (context->firstCandidate + context->candidateCount) % QUERY_CANDIDATE_WINDOW;
  context->candidates[slot] = QueryCandidate{key, *value};
  context->candidateCount++;
  if (context->candidateCount < QUERY_CANDIDATE_WINDOW) return true;
  return ExamineOldestCandidate(context);
}

bool ExamineQueryCandidates(ListingContext* context) {
  while (context->candidateCount > 0)
    if (!ExamineOldestCandidate(context)) return false;
  return true;
}

bool AddDirEnt(ThingRecord* key, uintptr_t* value, void* userData) {
  ListingContext* context = static_cast<ListingContext*>(userData);
  if (!ArgumentsAreGood(key, value, context)) return false;
  if (context->entriesAllowed <= 0) return false;

  int32_t kind = context->listingKind;
  if (kind == LISTING_QUERY_RESULTS) return AddQueryResult(context, key, *value);

  EntryRecord entry;
  entry.device = context->volume->nsid;
  entry.parentVnid = VnodeIDOf(context->listed);
  FSO* object = reinterpret_cast<FSO*>(*value);
  if (context->valueIsVnodeID) {
    entry.vnid = static_cast<vnode_id>(*value);
  } else if (kind == LISTING_ATTRIBUTE_NAMES) {
    entry.device = 0;
    entry.vnid = 0;
  } else if (!IsValidFSO(object)) {
    // A dead record in an index is no entry and no fault (attrindex/IndexMaintenance.h).
    if (kind == LISTING_DIRECTORY_ENTRIES) {
      kernel::dprintf("KOMU:AddDirEnt: Bug!  Skipping corrupt value in %s.\n", FSOAsString(context->listed));
    }
    return Skip(context, key, *value);
  } else if (kind == LISTING_INDICES_DIRECTORY && object->kind != FSO_KIND_INDEX) {
    return Skip(context, key, *value);
  } else {
    entry.vnid = VnodeIDOf(object, kind == LISTING_INDEX_KEYS ? VIEW_FAKE_SYMBOLIC_LINK : VIEW_OBJECT);
  }

  char buffer[NAME_BUFFER_SIZE];
  if (!KeyText(context, key, buffer, &entry.name, &entry.nameLength)) return Stop(context, B_ERROR);
  if (kind == LISTING_INDEX_KEYS && entry.nameLength <= LONGEST_KEY_TEXT_WITH_SELECTOR) {
    if (entry.name != buffer) {
      memcpy(buffer, entry.name, entry.nameLength + 1);
      entry.name = buffer;
    }
    entry.nameLength += static_cast<size_t>(
        snprintf(buffer + entry.nameLength, NAME_BUFFER_SIZE - entry.nameLength, " #%08X", Low32(object)));
  }
  return EmitRecord(context, entry, key, *value);
}
