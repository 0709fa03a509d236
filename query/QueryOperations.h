// The query operations of the kernel (fs_entry slots 58 to 61): opening a
// query, reading its results as directory entries, closing and freeing it.
// A query runs as a listing of the query variation (listing/
// DirectoryListing.h) over the index the index choice picks
// (query/IndexChoice.h); its cookie owns the query state record
// (query/QueryState.h). A query opened with a port above 0 is live: from the
// end of its opening to its closing, every attribute change that makes an
// object start or stop matching it sends a B_QUERY_UPDATE to that port
// (attrindex/LiveQueryPass.h).
//
// Lock order while opening: the indices directory (read) for tokenizing,
// parsing and choosing, given back before the listing opens; then the live
// query list (write) to publish a live query. Closing and freeing take the
// list's write lock alone. Reading holds what the listing engine holds.
//
// Invariants:
//   1. A failed opening releases everything its earlier steps took, in
//      reverse order: the key range's keys, the chosen index's load, the
//      state record, the parse tree (with the indices it still holds), the
//      indices directory, the tokenized query.
//   2. A live query's record leaves the live query list before it is freed,
//      even when closing could not lock the list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/Dirent.h"
#include "kernel/KernelTypes.h"

// flags are not looked at. 0 and *cookie; -1 (bad volume, no query text or
// no place for the cookie);
// B_NO_MEMORY; B_NOT_A_DIRECTORY (no indices directory); the parser's code;
// B_BAD_VALUE (tokens left over after a complete query); the index choice's
// code; the listing's code for a failed opening.
int KOMU_open_query(void* ns, const char* query, uint32_t flags, port_id port, int32_t token, void** cookie);
// Up to *count matching objects, one entry each (per key within the range).
// An object that stays locked for half a second makes the call step back and
// try again, five times in all; then B_EDEADLK. -1 without a cookie.
int KOMU_read_query(void* ns, void* cookie, int32_t* count, komu_dirent* buffer, size_t bufferSize);
// Ends the query's live updates, then closes the listing. -1 (bad volume, no
// cookie); B_FILE_ERROR when closed before.
int KOMU_close_query(void* ns, void* cookie);
// Releases the cookie and everything it owns; node is not used. -1 without a cookie.
int KOMU_free_querycookie(void* ns, void* node, void* cookie);
