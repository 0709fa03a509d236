/* libkomu: typed attributes, indices, queries and live queries of mounted
 * komufs volumes, for programs in C or any language with a C interface.
 *
 * Every call takes a path on a komufs mount and talks to that mount's daemon
 * over its control socket, as the komu tools do (they are built on the same
 * code): the daemon runs each request as the calling process's user with the
 * POSIX rules, and a call succeeds only where the matching komu subcommand
 * would. Paths handed to callbacks are the exact bytes of the file's absolute
 * path (no character set assumed); a NUL ends them, and their length is given
 * too.
 *
 * Errors: a call that fails returns -1 (or NULL) and sets errno (ENOENT,
 * ENODATA for a missing attribute, EACCES, EPERM, EEXIST, EINVAL for a query
 * that does not parse, ENOTSUP for a path not on a komufs volume, EPROTO or
 * ECONNRESET for a broken conversation, ...); komu_last_error() then gives
 * one line saying why.
 *
 * Thread safety: calls on different komu_live handles, and every other call,
 * may run on any threads at once; one komu_live handle is used by one thread at
 * a time. komu_last_error() is per thread.
 *
 * Link with `pkg-config --cflags --libs komu`. */
#ifndef KOMU_H
#define KOMU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOMU_API __attribute__((visibility("default")))

/* Type codes: four characters packed most significant first. */
#define KOMU_TYPE_CODE(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define KOMU_TYPE_STRING KOMU_TYPE_CODE('C', 'S', 'T', 'R') /* text with its NUL */
#define KOMU_TYPE_MIME KOMU_TYPE_CODE('M', 'I', 'M', 'S')
#define KOMU_TYPE_INT8 KOMU_TYPE_CODE('B', 'Y', 'T', 'E')
#define KOMU_TYPE_UINT8 KOMU_TYPE_CODE('U', 'B', 'Y', 'T')
#define KOMU_TYPE_INT16 KOMU_TYPE_CODE('S', 'H', 'R', 'T')
#define KOMU_TYPE_UINT16 KOMU_TYPE_CODE('U', 'S', 'H', 'T')
#define KOMU_TYPE_INT32 KOMU_TYPE_CODE('L', 'O', 'N', 'G')
#define KOMU_TYPE_UINT32 KOMU_TYPE_CODE('U', 'L', 'N', 'G')
#define KOMU_TYPE_INT64 KOMU_TYPE_CODE('L', 'L', 'N', 'G')
#define KOMU_TYPE_UINT64 KOMU_TYPE_CODE('U', 'L', 'L', 'G')
#define KOMU_TYPE_FLOAT KOMU_TYPE_CODE('F', 'L', 'O', 'T')
#define KOMU_TYPE_DOUBLE KOMU_TYPE_CODE('D', 'B', 'L', 'E')
#define KOMU_TYPE_TIME KOMU_TYPE_CODE('T', 'I', 'M', 'E') /* int32 seconds since 1970 */
#define KOMU_TYPE_BOOL KOMU_TYPE_CODE('B', 'O', 'O', 'L')
#define KOMU_TYPE_CHAR KOMU_TYPE_CODE('C', 'H', 'A', 'R')
#define KOMU_TYPE_RAW KOMU_TYPE_CODE('R', 'A', 'W', 'T')

/* The reason the last failed call on this thread gave ("" when none). */
KOMU_API const char* komu_last_error(void);

/* ---- Attributes of the file at path (links followed) ---- */

/* Writes (replaces) the whole value. Numbers are in the machine's byte order. */
KOMU_API int komu_write_attr(const char* path, const char* name, uint32_t type, const void* value, size_t size);
/* Reads a value: copies at most `size` bytes to buffer (which may be NULL
 * with size 0), sets *type when type is not NULL, and returns the value's
 * whole size, so that a second call with a buffer that large gets it all. */
KOMU_API long komu_read_attr(const char* path, const char* name, uint32_t* type, void* buffer, size_t size);
KOMU_API int komu_remove_attr(const char* path, const char* name);
/* Calls fn for each attribute; a nonzero answer from fn stops the listing
 * and is returned. */
typedef int (*komu_attr_fn)(const char* name, uint32_t type, int64_t size, void* data);
KOMU_API int komu_list_attrs(const char* path, komu_attr_fn fn, void* data);

/* ---- Indices of the volume holding path ---- */

#define KOMU_INDEX_MULTIPLE_KEYWORDS 1 /* komu_make_index: a multiple-keywords string index */
#define KOMU_INDEX_LONG 1              /* komu_list_indices: fill every field, not only the name */

KOMU_API int komu_make_index(const char* path, const char* name, uint32_t type, int flags);
KOMU_API int komu_remove_index(const char* path, const char* name);
typedef struct komu_index_info {
  const char* name;
  uint32_t type;
  int64_t entries;
  int64_t modified; /* seconds since 1970 */
  int64_t created;
  uint32_t uid;
  uint32_t gid;
} komu_index_info;
typedef int (*komu_index_fn)(const komu_index_info* index, void* data);
KOMU_API int komu_list_indices(const char* path, int flags, komu_index_fn fn, void* data);

/* ---- Queries ---- */

/* Runs a query on the volume holding volume_path; under, when not NULL, is a
 * directory: only matches in it or below it come (as find DIR). fn gets each
 * match's absolute path; a nonzero answer stops the query and is returned. */
typedef int (*komu_path_fn)(const char* path, size_t length, void* data);
KOMU_API int komu_query(const char* volume_path, const char* under, const char* expression, komu_path_fn fn,
                        void* data);

/* A live query: first the matches (KOMU_RESULT each), then KOMU_END_OF_RESULTS,
 * then KOMU_STARTS and KOMU_STOPS as objects start and stop matching, and
 * KOMU_LOST when the reader fell behind and `lost` updates were dropped (the
 * stream goes on). Replaying KOMU_STARTS and KOMU_STOPS on the results gives
 * the matches at any moment. */
typedef struct komu_live komu_live;
enum komu_event_kind { KOMU_RESULT = 1, KOMU_END_OF_RESULTS, KOMU_STARTS, KOMU_STOPS, KOMU_LOST };
typedef struct komu_event {
  int kind;            /* a komu_event_kind */
  const char* path;    /* valid until the next call on the handle; "" for END_OF_RESULTS and LOST */
  size_t path_length;
  int64_t lost;        /* KOMU_LOST: how many updates */
} komu_event;

KOMU_API komu_live* komu_live_open(const char* volume_path, const char* under, const char* expression);
/* Waits up to timeout_ms (-1: without end) for the next event: 1 with *event
 * filled, 0 when the time ran out, -1 on an error (the handle is then done). */
KOMU_API int komu_live_next(komu_live* live, int timeout_ms, komu_event* event);
/* A descriptor that polls readable when komu_live_next may have an event
 * (it may also have one buffered: call it with timeout 0 until it gives 0). */
KOMU_API int komu_live_fd(const komu_live* live);
/* Ends the live query and frees the handle (NULL is fine). */
KOMU_API void komu_live_close(komu_live* live);

#ifdef __cplusplus
}
#endif

#endif /* KOMU_H */
