// The live query list: pushing at the head and unlinking, each under the
// list's write lock (query/QueryState.h); the head is also read without the
// lock (LiveQueriesListed, volume/DiskVolume.h), so it is stored atomically.
#include <cstdio>
#include <cstring>

#include "kernel/Kernel.h"
#include "query/QueryState.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

status_t AddLiveQuery(DiskVolume* volume, QueryState* state) {
  status_t status = WriteLockLiveQueryList(volume);
  if (status != B_OK) return status;
  state->nextLiveQuery = volume->liveQueryListHead;
  state->listed = 1;
  // Published with release order: LiveQueriesListed reads the head unlocked.
  __atomic_store_n(&volume->liveQueryListHead, state, __ATOMIC_RELEASE);
  WriteUnlockLiveQueryList(volume);
  return B_OK;
}

status_t RemoveLiveQuery(DiskVolume* volume, QueryState* state) {
  status_t status = WriteLockLiveQueryList(volume);
  if (status != B_OK) return status;
  if (state->listed) {
    QueryState** link = &volume->liveQueryListHead;
    while (*link != nullptr && *link != state) link = &(*link)->nextLiveQuery;
    if (*link == state) {
      __atomic_store_n(link, state->nextLiveQuery, __ATOMIC_RELEASE);  // may be the head
    } else {
      kernel::dprintf("KOMU:RemoveLiveQuery: Bug!  Query state $%X is marked as live but is not in the live query list.\n",
                      Low32(state));
    }
    state->nextLiveQuery = nullptr;
    state->listed = 0;
  }
  WriteUnlockLiveQueryList(volume);
  return B_OK;
}

void FreeQueryState(DiskVolume* volume, QueryState* state) {
  if (state == nullptr) return;
  FreeParseTree(volume, state->parseTree);
  state->parseTree = nullptr;
  if (state->tokenizedQuery != nullptr) volume->poolFree(volume->poolHandle, state->tokenizedQuery);
  state->tokenizedQuery = nullptr;
  volume->poolFree(volume->poolHandle, state);
}

void MakePrintableQuery(const char* query, char* buffer) {
  size_t length = strlen(query);
  if (length <= LONGEST_PRINTABLE_QUERY) {
    memcpy(buffer, query, length + 1);
    return;
  }
  memcpy(buffer, query, PRINTABLE_QUERY_HEAD);
  snprintf(buffer + PRINTABLE_QUERY_HEAD, PRINTABLE_QUERY_SIZE - PRINTABLE_QUERY_HEAD, "... and %ld more bytes",
           static_cast<long>(length - PRINTABLE_QUERY_HEAD));
}
