// Exchanging two names: the object under sourceName in the source directory
// and the object under destinationName in the destination directory trade
// places, of any kinds, in one step that lookups, listings and stat see
// whole or not at all.
//
// An exchange takes nothing away from anything: each object keeps its extra
// parents and everything below it, and only its name and main parent
// change. So every object stays reachable from the root unless a directory
// would move into its own subtree, which is refused before anything is
// locked for writing. The attempt therefore needs work items for four
// objects alone (the two objects and the two directories), locked and
// released as any attempt's items are (RenameRequest.h).
//
// Applying changes entries only in place (AVLDupChangeValueInPlace): each
// directory keeps its name, now naming the other object, so nothing needs
// memory once the locks are held; the two new TrueNames and the new names'
// index entries are made beforehand.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "namespace/RenameRequest.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

constexpr int WRITE_ACCESS = 2;
constexpr uint32_t DATE_MASK_ACCESS_AND_STATUS = DATE_MASK_ACCESS | DATE_MASK_STATUS_CHANGE;

// Whether moving into directory would put `moving` below itself: directory
// is `moving` or lies in its subtree. Main parents change only inside
// attempts, which take turns, so the chain holds still while it is read.
bool WouldMoveIntoItself(const FSO* moving, const FSO* directory) {
  if (!CountsAsSubdirectory(moving)) return false;
  bool found = false;
  kernel::BeginUnlockedRead();
  for (const FSO* step = directory; step != nullptr && !found; step = LoadMainParent(step)) found = step == moving;
  kernel::EndUnlockedRead();
  return found;
}

char* PoolCopy(DiskVolume* volume, const char* text) {
  size_t length = strlen(text);
  char* copy = static_cast<char*>(volume->poolAllocate(volume->poolHandle, length + 1));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

status_t MarkedItem(RenameRequest* request, FSO* object, const char* role) {
  RDWorkItem* item = nullptr;
  status_t status = MakeFSOWorkItemSafely(request, object, &item);
  if (status != B_OK) {
    kernel::dprintf("KOMU:RDExchange Unable to add work unit to tree, code %d for %s %s.\n", static_cast<int>(status),
                    role, FSOAsString(object));
    return status;
  }
  item->needsWriteLock = 1;
  return B_OK;
}

// The old name leaves the name index (the new one went in beforehand) and
// live queries hear of both, in the order of the change.
void MoveInNameIndex(RenameRequest* request, FSO* object) {
  RDWorkItem* item = GetFSOWorkItem(request, object);
  const char* newName = RDNewIndexedName(request, item, nullptr);
  if (newName == nullptr) return;
  ChangeNameIndexForFSO(request->volume, object, object->trueName, item->newNameIndexed ? nullptr : newName);
  if (item->newNameIndexed) TellLiveQueriesAboutName(request->volume, object, newName, true);
}

void NotifyMoved(DiskVolume* volume, FSO* from, FSO* to, FSO* object, const char* name) {
  status_t status = kernel::notify_listener(B_ENTRY_MOVED, volume->nsid, VnodeIDOf(from), VnodeIDOf(to),
                                            VnodeIDOf(object), name);
  if (status != B_OK) {
    kernel::dprintf(
        "KOMU:RDExchange: B_ENTRY_MOVED notification for movement of %s from %s to %s, new name \"%s\", error code "
        "%d.\n",
        FSOAsString(object), FSOAsString(from), FSOAsString(to), name, static_cast<int>(status));
  }
}

// With all four objects write-locked: the two entries trade their objects.
status_t ApplyExchange(RenameRequest* request) {
  DiskVolume* volume = request->volume;
  FSO* source = request->sourceDirectory;
  FSO* destination = request->destinationDirectory;
  FSO* first = request->renamedObject;
  FSO* second = request->exchangedObject;
  ChangeFSODates(volume, source, DATE_MASK_ACCESS_AND_STATUS, DATE_NOW);
  if (destination != source) ChangeFSODates(volume, destination, DATE_MASK_ACCESS_AND_STATUS, DATE_NOW);
  ChangeFSODates(volume, first, DATE_MASK_STATUS_CHANGE, DATE_NOW);
  ChangeFSODates(volume, second, DATE_MASK_STATUS_CHANGE, DATE_NOW);
  MoveInNameIndex(request, first);
  MoveInNameIndex(request, second);
  NotifyMoved(volume, source, destination, first, request->destinationName);
  NotifyMoved(volume, destination, source, second, request->sourceName);

  ThingRecord sourceKey;
  ThingRecord destinationKey;
  AVLDupSetOutOfLineText(&sourceKey, first->trueName);
  AVLDupSetOutOfLineText(&destinationKey, second->trueName);
  if (!ChangeDirectoryEntry_locked(source, &sourceKey, first, second)) {
    kernel::dprintf("KOMU:RDExchange Bug!  Unable to overwrite the entry of %s in %s with %s.\n", FSOAsString(first),
                    FSOAsString(source), FSOAsString(second));
    return B_ERROR;
  }
  if (!ChangeDirectoryEntry_locked(destination, &destinationKey, second, first)) {
    kernel::dprintf("KOMU:RDExchange Bug!  Unable to overwrite the entry of %s in %s with %s.\n", FSOAsString(second),
                    FSOAsString(destination), FSOAsString(first));
    ChangeDirectoryEntry_locked(source, &sourceKey, second, first);  // as it was
    return B_ERROR;
  }
  PublishMainParent(first, destination);
  PublishMainParent(second, source);
  request->oldTrueName = first->trueName;
  PublishTrueName(first, request->newTrueName);
  request->newTrueName = nullptr;
  request->exchangeOldTrueName = second->trueName;
  PublishTrueName(second, request->exchangeNewTrueName);
  request->exchangeNewTrueName = nullptr;
  request->retiredMemory = 1;  // the former names go at cleanup, once no unlocked reader holds them
  return B_OK;
}

// Finds, checks and holds the two objects; the steps before locking.
status_t GatherExchange(RenameRequest* request, AttemptHold* source, AttemptHold* destination) {
  DiskVolume* volume = request->volume;
  status_t status = HoldDirectory(volume, request->sourceDirectory, source, &request->attemptReadLocks[0], "source");
  if (status != B_OK) return status;
  if (request->destinationDirectory != request->sourceDirectory) {
    status = HoldDirectory(volume, request->destinationDirectory, destination, &request->attemptReadLocks[1],
                           "destination");
    if (status != B_OK) return status;
  }
  FSO* directories[2] = {request->sourceDirectory, request->destinationDirectory};
  for (FSO* directory : directories) {
    status = PermissionAllowed(volume, directory, WRITE_ACCESS);
    if (status != B_OK) {
      kernel::dprintf("KOMU:RDExchange Don't have write access permission for %s (need the w flag).\n",
                      FSOAsString(directory));
      return status;
    }
  }
  request->renamedObject = FindEntryInDirectory(request->sourceDirectory, request->sourceName);
  request->exchangedObject = FindEntryInDirectory(request->destinationDirectory, request->destinationName);
  if (request->renamedObject == nullptr || request->exchangedObject == nullptr) {
    kernel::dprintf("KOMU:RDExchange Can't find \"%s\" in %s or \"%s\" in %s.\n", request->sourceName,
                    FSOAsString(request->sourceDirectory), request->destinationName,
                    FSOAsString(request->destinationDirectory));
    return B_ENTRY_NOT_FOUND;
  }
  if (request->renamedObject == request->exchangedObject) return B_OK;  // one name: nothing to trade
  status = RefuseFixedObject(volume, request->renamedObject, false);
  if (status == B_OK) status = RefuseFixedObject(volume, request->exchangedObject, false);
  if (status != B_OK) return status;
  if (WouldMoveIntoItself(request->renamedObject, request->destinationDirectory) ||
      WouldMoveIntoItself(request->exchangedObject, request->sourceDirectory)) {
    kernel::dprintf("KOMU:RDExchange %s and %s can't trade places: a directory would move into itself.\n",
                    FSOAsString(request->renamedObject), FSOAsString(request->exchangedObject));
    return B_BAD_VALUE;
  }
  request->newTrueName = PoolCopy(volume, request->destinationName);
  request->exchangeNewTrueName = PoolCopy(volume, request->sourceName);
  if (request->newTrueName == nullptr || request->exchangeNewTrueName == nullptr) {
    kernel::dprintf("KOMU:RDExchange Unable to allocate the new names \"%s\" and \"%s\".\n", request->destinationName,
                    request->sourceName);
    return B_NO_MEMORY;
  }
  status = MarkedItem(request, request->renamedObject, "the first object");
  if (status == B_OK) status = MarkedItem(request, request->exchangedObject, "the second object");
  if (status == B_OK) status = MarkedItem(request, request->sourceDirectory, "the source");
  if (status == B_OK) status = MarkedItem(request, request->destinationDirectory, "the destination");
  if (status != B_OK) return status;
  UnlockHold(source);  // the work items hold (or took over) locks of their own; the references go last
  UnlockHold(destination);
  return B_OK;
}

}  // namespace

status_t RDRunExchangeAttempt(RenameRequest* request, AttemptHold* source, AttemptHold* destination) {
  if (request->sourceDirectory == nullptr || request->sourceName == nullptr) return B_BAD_VALUE;
  status_t status = GatherExchange(request, source, destination);
  if (status != B_OK || request->renamedObject == request->exchangedObject) return status;
  if (!RDWriteLockThingsNeedingChanges(request)) {
    kernel::dprintf("KOMU:RDExchange unable to get write locks for everything which is changing.\n");
    return B_EDEADLK;
  }
  status = RDEnterNewNamesInNameIndex(request);
  if (status != B_OK) return status;
  return ApplyExchange(request);
}
