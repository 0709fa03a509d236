// The query state record and the volume's live query list.
//
// Query state record: one zero-filled pool block per open query, owned by
// the query's directory cookie (DirCookie::queryState, listing/
// DirectoryListing.h) from a successful opening on:
//   field          | meaning
//   tokenizedQuery | the tokenized query (query/ParseTree.h); the tree points into it
//   parseTree      | the parse tree; its comparisons hold no index any more
//   nextLiveQuery  | next record of the live query list, nullptr at its end
//   port           | port of the live updates; -1 for a query that is not live
//   token          | the caller's token, handed back in every update
//   listed         | the record is in the live query list
//   buffers        | scratch space of the listing's tests of candidates
//
// Live query list: records linked through nextLiveQuery from the volume's
// liveQueryListHead, newest first.
//
// Thread safety: nextLiveQuery, listed and the volume's liveQueryListHead are
// changed only under the list's write lock (WriteLockLiveQueryList) and read
// under at least its read lock; the live-query pass walks the list under the
// read lock. The head alone is also loaded without the lock, only to learn
// whether it is null (LiveQueriesListed, volume/DiskVolume.h). buffers are used only by the listing, under the cookie's
// semaphore. The other fields are set before the record is published (in the
// list or the cookie) and never change until it is released.
//
// Invariants:
//   1. listed is set exactly while the record is reachable from
//      liveQueryListHead, and only records with port >= 0 are ever listed.
//   2. A listed record, its tokenized query and its parse tree are never
//      released: whoever frees the record takes it out of the list first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/KernelTypes.h"
#include "query/ParseTree.h"
#include "query/QueryMatch.h"

struct DiskVolume;

struct QueryState {
  TokenizedQuery* tokenizedQuery;  // owned
  ParseTreeNode* parseTree;        // owned
  QueryState* nextLiveQuery;       // guarded by the live query list lock
  int32_t port;                    // -1: not live
  int32_t token;                   // handed back with every update
  uint8_t listed;                  // guarded by the live query list lock
  QueryMatchBuffers buffers;       // the listing's scratch, under the cookie semaphore
};

inline bool IsLiveQuery(const QueryState* state) { return state->port >= 0; }

// Puts state at the head of the list under the list's write lock. 0, or the
// lock's status (reported by the lock); state is then not listed.
status_t AddLiveQuery(DiskVolume* volume, QueryState* state);
// Takes state out of the list (wherever it stands) under the write lock.
// 0 also when it was not listed; otherwise the lock's status, and state stays
// listed. A listed record missing from the list is reported as a bug.
status_t RemoveLiveQuery(DiskVolume* volume, QueryState* state);

// Releases the tokenized query, the parse tree and the record, which must not
// be listed. Nothing for nullptr.
void FreeQueryState(DiskVolume* volume, QueryState* state);

// ---- Printable copy of a query, for messages ---------------------------------------------------
// Query texts of up to 499 bytes are shown whole; longer ones as their first
// 465 bytes and "... and N more bytes", which always fits the buffer.
constexpr size_t PRINTABLE_QUERY_SIZE = 512;
constexpr size_t LONGEST_PRINTABLE_QUERY = 499;
constexpr size_t PRINTABLE_QUERY_HEAD = 465;
void MakePrintableQuery(const char* query, char* buffer);
