// The life of a directory cookie: opening, closing, rewinding and freeing,
// and the guards every cookie-taking engine operation starts with.
#include <cstdio>
#include <cstring>

#include "kernel/Kernel.h"
#include "listing/DirectoryListing.h"
#include "listing/ListingInternal.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

// Opens a cookie for listing a directory, an index, an object's attributes or a query, and later
// rewinds, closes and frees it. Opening read-locks the object, checks read permission and builds
// the cookie, whose semaphore then serialises the calls made on it. Closing and rewinding pass
// through BeginDirCookieCall, which returns B_OK with that semaphore held. Closing only marks the
// cookie, so that guard refuses later calls; the keys, semaphore, query state and memory last
// until GenericFreeDirCookie, which comes after the close and takes no semaphore itself.
const char g_RewoundLastName[] = "Rewound...";

namespace {

// The r bit of a Unix rwx triple (r = 4, w = 2, x = 1).
constexpr int READ_ACCESS = 4;

// The node as an object, or nullptr for a view or a record failing the stamp test.
FSO* ObjectOfNode(void* node) {
  FSO* fso = static_cast<FSO*>(node);
  // The view test comes first, so the stamp test runs only on a node that is the object itself.
  if (ViewCodeOf(node) != VIEW_OBJECT || !IsValidFSO(fso)) return nullptr;
  return fso;
}

// Shared by opening and rewinding, so a rewound cookie starts exactly where a new one does.
int32_t OpeningPosition(int32_t variation) {
  return variation == DIR_VARIATION_DIRECTORY ? 0 : DIR_POSITION_TREE_START;
}

// Step 5 of opening: the kind the variation needs, and the key type and start
// position that follow from it. 0, B_NOT_A_DIRECTORY or -1, each reported.
status_t SetUpVariation(FSO* fso, DirCookie* cookie) {
  int32_t kind = fso->kind;
  // Text keys are the default for directories and attributes; an index replaces this with its own
  // key type below. ReleaseLastKey and GenericFreeDirCookie free keys by this type, so it must not
  // change while the cookie holds any.
  cookie->keyType = B_STRING_TYPE;
  cookie->position = OpeningPosition(cookie->variation);
  switch (cookie->variation) {
    case DIR_VARIATION_DIRECTORY:
      if (kind == FSO_KIND_INDEX) {
        cookie->keyType = fso->index.indexType;
      } else if (kind != FSO_KIND_DIRECTORY) {
        kernel::dprintf("KOMU:GenericOpenDir: %s isn't a directory or index object!\n", FSOAsString(fso));
        return B_NOT_A_DIRECTORY;
      }
      return B_OK;
    case DIR_VARIATION_ATTRIBUTES:
      return B_OK;
    case DIR_VARIATION_INDICES:
      if (kind != FSO_KIND_DIRECTORY) {
        kernel::dprintf("KOMU:GenericOpenDir: %s (the indices directory) isn't a directory!\n", FSOAsString(fso));
        return B_NOT_A_DIRECTORY;
      }
      return B_OK;
    case DIR_VARIATION_QUERY:
      if (kind != FSO_KIND_INDEX) {
        kernel::dprintf("KOMU:GenericOpenDir: %s (the main index in the query) isn't an index!\n",
                        FSOAsString(fso));
        return B_NOT_A_DIRECTORY;
      }
      cookie->keyType = fso->index.indexType;
      return B_OK;
    default:
      kernel::dprintf("KOMU:GenericOpenDir: Bug!  Requested directory variation %d isn't a known one.  Was doing %s.\n",
                      static_cast<int>(cookie->variation), FSOAsString(fso));
      return B_ERROR;
  }
}

// Query state and hooks come both or not at all. GenericFreeDirCookie relies on this: it calls
// disposeState without a test whenever queryState is set.
bool QueryArgumentsAreWhole(int32_t variation, QueryState* queryState, const DirQueryHooks* hooks) {
  if (variation != DIR_VARIATION_QUERY) return queryState == nullptr && hooks == nullptr;
  return queryState != nullptr && hooks != nullptr && hooks->candidateMatches != nullptr &&
         hooks->disposeState != nullptr;
}

// Steps 3 to 6 of opening, under the read lock: the cookie with its
// semaphore, or nullptr with *status set and nothing left behind.
DirCookie* MakeDirCookie(DiskVolume* volume, FSO* fso, int32_t variation, QueryState* queryState,
                         const DirQueryHooks* hooks, const DirKeyRange* keyRange, status_t* status) {
  // The cookie is built on the stack and copied to pool memory as the last step, so a failure on
  // the way leaves only the semaphore to undo.
  DirCookie made;
  memset(&made, 0, sizeof(made));
  made.node = fso;
  made.variation = variation;
  made.queryState = queryState;
  made.queryHooks = hooks;
  made.isOpen = 1;
  // A plain structure copy: key data the range points to is not duplicated.
  made.keyRange = keyRange != nullptr ? *keyRange : WholeTreeKeyRange();
  made.lastValue = 0;

  char name[DIR_COOKIE_SEMAPHORE_NAME_LENGTH + 1];
  // snprintf cuts a long object name to fit, which is harmless in a label.
  snprintf(name, sizeof(name), "DirCookie %s", fso->trueName != nullptr ? fso->trueName : "");
  made.semaphore = kernel::create_sem(1, name);
  // create_sem returns either an ID or a negative error code, so the value itself serves as the
  // status.
  if (made.semaphore < 0) {
    kernel::dprintf("KOMU:GenericOpenDir: Unable to create semaphore for cookie for %s, error code %d!\n",
                    FSOAsString(fso), static_cast<int>(made.semaphore));
    *status = made.semaphore;
    return nullptr;
  }
  *status = SetUpVariation(fso, &made);
  DirCookie* cookie = nullptr;
  if (*status == B_OK) {
    cookie = static_cast<DirCookie*>(volume->poolAllocateIdentity(volume->poolHandle, sizeof(DirCookie)));
    if (cookie == nullptr) {
      kernel::dprintf("KOMU:GenericOpenDir: unable to create cookie when opening %s, out of memory.\n",
                      FSOAsString(fso));
      *status = B_NO_MEMORY;
    }
  }
  // Reached by both an unsuitable object and a failed allocation; *status already tells which.
  if (cookie == nullptr) {
    kernel::delete_sem(made.semaphore);
    return nullptr;
  }
  *cookie = made;
  return cookie;
}

// Takes the cookie's semaphore (no time limit); prints the failure line.
status_t AcquireDirCookie(const char* operation, DirCookie* cookie) {
  // A signal can end the wait with an error. The semaphore is then not held, and the caller must
  // not release it.
  status_t status = kernel::acquire_sem_etc(cookie->semaphore, 1, B_CAN_INTERRUPT, 0);
  if (status != B_OK) {
    kernel::dprintf("KOMU:%s: failed to aquire cookie semaphore for %s, semaphoreID is %d, error %d.\n",
                    operation, FSOAsString(cookie->node), static_cast<int>(cookie->semaphore),
                    static_cast<int>(status));
  }
  return status;
}

}  // namespace

// Ascending and unbounded at both ends; the memset also clears the key fields that the two flags
// leave unused.
DirKeyRange WholeTreeKeyRange() {
  DirKeyRange range;
  memset(&range, 0, sizeof(range));
  range.ascending = 1;
  range.noLowKey = 1;
  range.noHighKey = 1;
  return range;
}

status_t GenericOpenDir(DiskVolume* volume, void* node, DirCookie** cookie, int32_t variation,
                        QueryState* queryState, const DirQueryHooks* hooks, const DirKeyRange* keyRange) {
  if (cookie == nullptr) {
    kernel::dprintf("KOMU:GenericOpenDir: NULL cookie pointer to pointer.\n");
    return B_ERROR;
  }
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU:GenericOpenDir: Invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  FSO* fso = ObjectOfNode(node);
  if (fso == nullptr) {
    kernel::dprintf("KOMU:GenericOpenDir: Invalid input FSO pointer $%X.\n", Low32(node));
    return B_ERROR;
  }
  if (!QueryArgumentsAreWhole(variation, queryState, hooks)) {
    kernel::dprintf("KOMU:GenericOpenDir: Bug!  Query state and query hooks go with variation %d only; got variation %d for %s.\n",
                    static_cast<int>(DIR_VARIATION_QUERY), static_cast<int>(variation), FSOAsString(fso));
    return B_ERROR;
  }
  // The lock is held until the cookie is made, because the permission check, the kind, the index
  // type and the name used for the semaphore all have to come from one state of the object.
  status_t status = ReadLock(fso);
  if (status != B_OK) {
    kernel::dprintf("KOMU:GenericOpenDir: unable to get read lock for %s.\n", FSOAsString(fso));
    return status;
  }
  status = PermissionAllowed(volume, fso, READ_ACCESS);
  if (status != B_OK) {
    kernel::dprintf("KOMU:GenericOpenDir: %s doesn't have read access permission for contents (need the r flag).\n",
                    FSOAsString(fso));
  } else {
    DirCookie* made = MakeDirCookie(volume, fso, variation, queryState, hooks, keyRange, &status);
    // *cookie is written only on success. After a failure the query state and range keys still
    // belong to the caller; after success a query's cookie disposes of them when freed.
    if (made != nullptr) *cookie = made;
  }
  ReadUnlock(fso);
  return status;
}

status_t CheckDirCookieArguments(const char* operation, DiskVolume* volume, void* node, DirCookie* cookie) {
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU:%s: invalid input disk volume pointer $%X.\n", operation, Low32(volume));
    return B_ERROR;
  }
  if (ObjectOfNode(node) == nullptr) {
    kernel::dprintf("KOMU:%s: invalid input FSO pointer $%X.\n", operation, Low32(node));
    return B_ERROR;
  }
  if (cookie == nullptr || cookie->node != node) {
    kernel::dprintf("KOMU:%s: %s doesn't match cookie!\n", operation, FSOAsString(node));
    return B_BAD_VALUE;
  }
  return B_OK;
}

void ReleaseLastKey(DiskVolume* volume, DirCookie* cookie) {
  // A key the cookie doesn't own is forgotten but not freed. Clearing both the flag and the key
  // makes a second call harmless.
  if (cookie->lastKeyOwned) {
    AVLDupFreeThingArray(&cookie->lastKey, cookie->keyType, 1, volume->poolFree, volume->poolHandle);
    cookie->lastKeyOwned = 0;
  }
  memset(&cookie->lastKey, 0, sizeof(cookie->lastKey));
}

status_t BeginDirCookieCall(const char* operation, DiskVolume* volume, void* node, DirCookie* cookie) {
  status_t status = CheckDirCookieArguments(operation, volume, node, cookie);
  if (status != B_OK) return status;
  status = AcquireDirCookie(operation, cookie);
  if (status != B_OK) return status;
  // Tested only with the semaphore held, so a close that finished while this call waited is
  // noticed.
  if (!cookie->isOpen) {
    kernel::dprintf("KOMU:%s: %s was closed earlier, no further operations allowed.\n", operation,
                    FSOAsString(node));
    // On any result but B_OK the semaphore is not held, so callers return at once; after B_OK they
    // must release it themselves.
    kernel::release_sem(cookie->semaphore);
    return B_FILE_ERROR;
  }
  return B_OK;
}

status_t GenericCloseDir(DiskVolume* volume, void* node, DirCookie* cookie) {
  status_t status = BeginDirCookieCall("GenericCloseDir", volume, node, cookie);
  if (status != B_OK) return status;
  // A second close fails with B_FILE_ERROR, since the guard finds this flag cleared.
  cookie->isOpen = 0;
  kernel::release_sem(cookie->semaphore);
  return B_OK;
}

status_t GenericRewindDir(DiskVolume* volume, void* node, DirCookie* cookie) {
  status_t status = BeginDirCookieCall("GenericRewindDir", volume, node, cookie);
  if (status != B_OK) return status;
  cookie->position = OpeningPosition(cookie->variation);
  // The last key and value go together with the position, so no trace of the earlier place in the
  // tree remains. The key range and query state are kept.
  ReleaseLastKey(volume, cookie);
  cookie->lastValue = 0;
  // lastName needs room for 11 bytes here: ten characters and the NUL.
  strcpy(cookie->lastName, g_RewoundLastName);
  kernel::release_sem(cookie->semaphore);
  return B_OK;
}

// No other call may still be using the cookie. A cookie that was never closed is reported but
// freed all the same, and a failing delete_sem is only logged.
status_t GenericFreeDirCookie(DiskVolume* volume, void* node, DirCookie* cookie) {
  status_t status = CheckDirCookieArguments("GenericFreeDirCookie", volume, node, cookie);
  if (status != B_OK) return status;
  if (cookie->isOpen) {
    kernel::dprintf("KOMU:GenericFreeDirCookie: Bug!  %s was not closed!\n", FSOAsString(node));
  }
  if (cookie->semaphore >= 0) {
    status = kernel::delete_sem(cookie->semaphore);
    if (status != B_OK) {
      kernel::dprintf("KOMU:GenericFreeDirCookie: Unable to delete semaphore %d in cookie for %s, code %d!\n",
                      static_cast<int>(cookie->semaphore), FSOAsString(node), static_cast<int>(status));
    }
    cookie->semaphore = -1;
  }
  // Gives back a vnode reference that GenericOpenDir did not take, so the opener must hold one and
  // leave it to the cookie. This has to precede the clearing of cookie->node.
  if (cookie->variation == DIR_VARIATION_INDICES) kernel::put_vnode(volume->nsid, VnodeIDOf(cookie->node));
  // Only a query has state, so this branch and the put_vnode above exclude each other. The range
  // keys must come from this volume's pool, as they are returned to it here; the reference given
  // back is the main index's.
  if (cookie->queryState != nullptr) {
    AVLDupFreeThingArray(&cookie->keyRange.lowKey, cookie->keyType, 1, volume->poolFree, volume->poolHandle);
    AVLDupFreeThingArray(&cookie->keyRange.highKey, cookie->keyType, 1, volume->poolFree, volume->poolHandle);
    kernel::put_vnode(volume->nsid, VnodeIDOf(cookie->node));
    cookie->queryHooks->disposeState(volume, cookie->queryState);
    cookie->queryState = nullptr;
  }
  ReleaseLastKey(volume, cookie);
  cookie->node = nullptr;
  volume->poolFree(volume->poolHandle, cookie);
  return B_OK;
}
