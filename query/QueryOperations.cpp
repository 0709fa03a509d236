// Opening, reading, closing and freeing queries (query/QueryOperations.h).
#include "query/QueryOperations.h"

#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "listing/DirectoryListing.h"
#include "query/IndexChoice.h"
#include "query/KeyRange.h"
#include "query/ParseTree.h"
#include "query/QueryListingHooks.h"
#include "query/QueryState.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

// Calls of the listing per read_query: the first and four more after a
// pause, each time an object stayed locked before any entry was made.
constexpr int READ_QUERY_ATTEMPTS = 5;

// What an opening holds so far; ReleaseOpening gives it back in reverse order.
struct Opening {
  TokenizedQuery* tokenized = nullptr;
  FSO* indicesDirectory = nullptr;
  ParseTreeNode* tree = nullptr;
  FSO* index = nullptr;  // loaded by the index choice
  DirKeyRange range = WholeTreeKeyRange();
  QueryState* state = nullptr;
};

// The state record is freed as a bare block. Its tokenizedQuery and parseTree are the same
// pointers the Opening holds, and they are freed once, through the Opening.
void ReleaseOpening(DiskVolume* volume, Opening* opening) {
  if (opening->index != nullptr) {
    // The keys are freed according to the index's type, which is read from the index itself, so
    // this has to happen before put_vnode gives up the load.
    FreeKeyRangeKeys(volume, &opening->range, opening->index->index.indexType);
    kernel::put_vnode(volume->nsid, VnodeIDOf(opening->index));
  }
  if (opening->state != nullptr) volume->poolFree(volume->poolHandle, opening->state);
  // Comparison nodes point at the token texts instead of copying them, so the tree goes before the
  // tokenized record.
  FreeParseTree(volume, opening->tree);
  PutIndicesDirectory(volume, opening->indicesDirectory, nullptr, nullptr);
  if (opening->tokenized != nullptr) volume->poolFree(volume->poolHandle, opening->tokenized);
}

// Steps 3 to 9 of opening: tokenize, parse, choose and make the state record.
status_t PrepareQuery(DiskVolume* volume, const char* query, const char* printable, port_id port, int32_t token,
                      Opening* opening) {
  // Results go into the Opening before the next step that can fail, so the early returns below
  // release nothing themselves; the caller passes the Opening to ReleaseOpening.
  opening->tokenized = StringToTokenizedQueryRecord(volume, query);
  if (opening->tokenized == nullptr) {
    kernel::dprintf("KOMU_open_query: Unable to tokenize this query: %s\n", printable);
    return B_NO_MEMORY;
  }
  opening->indicesDirectory = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
  if (opening->indicesDirectory == nullptr) {
    kernel::dprintf("KOMU_open_query: Unable to find indices directory.\n");
    return B_NOT_A_DIRECTORY;
  }
  int32_t position = 0;
  status_t status = TokensToParseTree(volume, opening->indicesDirectory, opening->tokenized, &position, &opening->tree);
  if (status != B_OK) {
    kernel::dprintf("KOMU_open_query: Unable to parse this query: %s\n", printable);
    return status;
  }
  // The last token is the end mark, which the parser leaves unconsumed, so a complete parse stops
  // exactly on it. For name == x the tokens are string, relation, string, end: tokenCount is 4 and
  // both positions are 3. With a stray ')' after x there are 5 tokens, the parser still stops at
  // 3, and 3 against 4 is refused.
  int32_t endPosition = opening->tokenized->tokenCount - 1;
  if (position != endPosition) {
    kernel::dprintf("KOMU_open_query: There were leftover tokens, stopped at index %d when it should have stopped at %d.  While parsing this query: %s\n",
                    static_cast<int>(position), static_cast<int>(endPosition), printable);
    return B_BAD_VALUE;
  }
  status = FindOptimalIndexAndRange(volume, opening->indicesDirectory, opening->tree, &opening->index, &opening->range);
  if (status != B_OK) {
    // ReleaseOpening takes a set index as the sign that a load and range keys are held, so after a
    // failed choice it must be empty.
    opening->index = nullptr;
    kernel::dprintf("KOMU_open_query: Failed to find optimal index, code %d.  While parsing this query: %s\n",
                    static_cast<int>(status), printable);
    return status;
  }
  // Clearing the field right after giving the directory back keeps ReleaseOpening from giving the
  // same one back again if a later step fails.
  PutIndicesDirectory(volume, opening->indicesDirectory, nullptr, nullptr);
  opening->indicesDirectory = nullptr;
  // The nodes' own index loads are no longer needed once the choice is made. The chosen index
  // stays loaded through opening->index, and the nodes keep their copied type, element size and
  // keyword flag.
  PutVnodeParseTree(volume, opening->tree);

  auto* state = static_cast<QueryState*>(volume->poolAllocateIdentity(volume->poolHandle, sizeof(QueryState)));
  if (state == nullptr) {
    kernel::dprintf("KOMU_open_query: Unable to allocate memory for the query state record.  While parsing this query: %s\n",
                    printable);
    return B_NO_MEMORY;
  }
  memset(state, 0, sizeof(*state));
  // The record only borrows these two until the listing has opened; up to then the Opening still
  // answers for them.
  state->tokenizedQuery = opening->tokenized;
  state->parseTree = opening->tree;
  state->nextLiveQuery = nullptr;
  // Ports of 0 and below are all stored as -1, so a query that is not live has one form.
  state->port = port > 0 ? port : -1;
  state->token = token;
  opening->state = state;
  return B_OK;
}

// The cookie of a query operation, or nullptr (reported) when there is none
// or it is not a query's.
DirCookie* QueryCookie(const char* operation, void* cookie) {
  // Reports its own failures under the operation's name, so callers only turn nullptr into
  // B_ERROR.
  auto* dirCookie = static_cast<DirCookie*>(cookie);
  if (dirCookie == nullptr) {
    kernel::dprintf("%s: NULL cookie pointer!\n", operation);
    return nullptr;
  }
  if (dirCookie->variation != DIR_VARIATION_QUERY || dirCookie->queryState == nullptr) {
    kernel::dprintf("%s: Bug!  Cookie $%X (variation %d) is not a query's.\n", operation, Low32(dirCookie),
                    static_cast<int>(dirCookie->variation));
    return nullptr;
  }
  return dirCookie;
}

}  // namespace

// Prepares everything in a local Opening, lets the listing engine make the cookie around it, and
// publishes a live query last. *cookie is written only on success.
int KOMU_open_query(void* ns, const char* query, uint32_t /*flags*/, port_id port, int32_t token, void** cookie) {
  auto* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_open_query: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  if (query == nullptr) {
    kernel::dprintf("KOMU_open_query: NULL query string.\n");
    return B_ERROR;
  }
  if (cookie == nullptr) {
    kernel::dprintf("KOMU_open_query: NULL cookie pointer.\n");
    return B_ERROR;
  }
  char printable[PRINTABLE_QUERY_SIZE];
  MakePrintableQuery(query, printable);

  Opening opening;
  status_t status = PrepareQuery(volume, query, printable, port, token, &opening);
  if (status != B_OK) {
    ReleaseOpening(volume, &opening);
    return status;
  }
  DirCookie* made = nullptr;
  // This is where ownership changes hands. If it fails, everything still belongs to the Opening
  // and is released here; if it succeeds, the Opening must not be released, because the cookie now
  // holds the same pointers.
  status = GenericOpenDir(volume, opening.index, &made, DIR_VARIATION_QUERY, opening.state, &g_QueryListingHooks,
                          &opening.range);
  if (status != B_OK) {
    kernel::dprintf("KOMU_open_query: Failed to set up the cookie, code %d.  While parsing this query: %s\n",
                    static_cast<int>(status), printable);
    ReleaseOpening(volume, &opening);
    return status;
  }
  // The cookie owns the state record, the range's keys and the index's load.
  QueryState* state = opening.state;
  // Publishing waits until no later step can fail, so an opening that is given up never has its
  // record in the live query list.
  if (IsLiveQuery(state) && AddLiveQuery(volume, state) != B_OK) {
    // The lock reported why; the query still answers, without live updates.
    state->port = -1;
  }
  *cookie = made;
  return B_OK;
}

int KOMU_read_query(void* ns, void* cookie, int32_t* count, komu_dirent* buffer, size_t bufferSize) {
  DirCookie* dirCookie = QueryCookie("KOMU_read_query", cookie);
  if (dirCookie == nullptr) return B_ERROR;
  auto* volume = static_cast<DiskVolume*>(ns);
  // The listing overwrites *count with the number of entries made, so the caller's limit is kept
  // for the retries. A null count is passed on for the listing to refuse.
  const int32_t asked = count != nullptr ? *count : 0;
  uint32_t seed = 0;
  for (int attempt = 1;; attempt++) {
    status_t status = GenericReadDir(volume, dirCookie->node, dirCookie, count, buffer, bufferSize);
    if (status != B_EDEADLK) return status;
    // Entries already made are delivered as a success; reporting the lock instead would lose them,
    // as the listing has moved past them.
    if (*count > 0) return B_OK;  // B_EDEADLK comes only after the count was checked
    // Tested before the delay, so five attempts have four pauses between them and the last failure
    // returns at once.
    if (attempt == READ_QUERY_ATTEMPTS) return B_EDEADLK;
    *count = asked;
    RandomDelay(&seed);
  }
}

int KOMU_close_query(void* ns, void* cookie) {
  auto* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_close_query: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  DirCookie* dirCookie = QueryCookie("KOMU_close_query", cookie);
  if (dirCookie == nullptr) return B_ERROR;
  QueryState* state = dirCookie->queryState;
  // On failure (reported by the lock) the record stays listed and freeing
  // the cookie takes it out.
  if (IsLiveQuery(state)) RemoveLiveQuery(volume, state);
  // The live query is taken off the list before this, so updates end before the listing closes.
  // The state record itself stays until the cookie is freed.
  return GenericCloseDir(volume, dirCookie->node, dirCookie);
}

int KOMU_free_querycookie(void* ns, void* /*node*/, void* cookie) {
  DirCookie* dirCookie = QueryCookie("KOMU_free_querycookie", cookie);
  if (dirCookie == nullptr) return B_ERROR;
  // Uses the node recorded in the cookie, which is the index the listing was opened on.
  return GenericFreeDirCookie(static_cast<DiskVolume*>(ns), dirCookie->node, dirCookie);
}
