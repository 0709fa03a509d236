// The query listing's hooks (query/QueryListingHooks.h).
#include "query/QueryListingHooks.h"

#include "kernel/Kernel.h"
#include "query/QueryMatch.h"
#include "query/QueryState.h"
#include "volume/FSO.h"

namespace {

// The engine holds candidate read-locked and the cookie's semaphore, so the
// state's scratch buffers are this call's alone.
bool CandidateMatchesQuery(DiskVolume* /*volume*/, QueryState* state, FSO* candidate) {
  return DoesFileMatchParseTree(candidate, state->parseTree, nullptr, nullptr, &state->buffers);
}

void DisposeQueryState(DiskVolume* volume, QueryState* state) {
  if (state == nullptr) return;
  // Closing takes a live query out of the list; it is still there when the
  // cookie is freed without closing or when closing could not lock the list.
  if (state->listed) {
    status_t status = RemoveLiveQuery(volume, state);
    if (status != B_OK) {
      // A pass may still read the record: keep it (and what it owns) rather
      // than free it under the pass; the pool goes at unmount.
      kernel::dprintf("KOMU:GenericFreeDirCookie: Bug!  Unable to take live query $%X out of the live query list, code %d; keeping it.\n",
                      Low32(state), static_cast<int>(status));
      return;
    }
  }
  FreeQueryState(volume, state);
}

}  // namespace

const DirQueryHooks g_QueryListingHooks = {CandidateMatchesQuery, DisposeQueryState};
