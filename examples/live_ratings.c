/* Prints the files rated 4 or more on the volume holding the current
 * directory, then follows them as they come and go, until killed:
 *
 *   cc live_ratings.c $(pkg-config --cflags --libs komu) -o live_ratings
 *   ./live_ratings 'rating>=4' [DIR]
 */
#include <komu.h>
#include <stdio.h>

static int print_match(const char* path, size_t length, void* data) {
  (void)data;
  fwrite(path, 1, length, stdout);
  putchar('\n');
  return 0; /* nonzero would stop the query */
}

int main(int argc, char** argv) {
  const char* query = argc > 1 ? argv[1] : "rating>=4";
  const char* under = argc > 2 ? argv[2] : NULL;
  int32_t stars = 5;
  /* An attribute and a query, each one call. */
  if (komu_write_attr(".", "rating", KOMU_TYPE_INT32, &stars, sizeof stars) != 0)
    fprintf(stderr, "no rating for .: %s\n", komu_last_error());
  if (komu_query(".", under, query, print_match, NULL) != 0) {
    fprintf(stderr, "query: %s\n", komu_last_error());
    return 1;
  }
  /* A live query: the matches again, then + and - as they change. */
  komu_live* live = komu_live_open(".", under, query);
  if (live == NULL) {
    fprintf(stderr, "live query: %s\n", komu_last_error());
    return 1;
  }
  komu_event event;
  while (komu_live_next(live, -1, &event) > 0) {
    switch (event.kind) {
      case KOMU_RESULT: printf("= %s\n", event.path); break;
      case KOMU_END_OF_RESULTS: printf("(end of the first results)\n"); break;
      case KOMU_STARTS: printf("+ %s\n", event.path); break;
      case KOMU_STOPS: printf("- %s\n", event.path); break;
      case KOMU_LOST: printf("(%lld updates lost)\n", (long long)event.lost); break;
    }
    fflush(stdout);
  }
  fprintf(stderr, "live query ended: %s\n", komu_last_error());
  komu_live_close(live);
  return 1;
}
