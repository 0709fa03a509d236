// libkomu's C interface through a real mount: attributes, indices, queries
// (with a subtree) and a live query's events, and its errors. Needs root and
// /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "komu.h"

namespace {

using komutest::ToolResult;

// Exercises the C interface directly and cross-checks its effects with the command-line tools,
// getxattr and a second process under another user. Query and NextEvent turn the callback and
// polling calls into sets and strings the tests can compare. Failures are checked in three places:
// the return value, errno and the text of komu_last_error. The live query test depends on order:
// it drains the initial results up to the end marker before it changes files and expects events.
class Library : public komutest::ToolMount {
 protected:
  std::set<std::string> Query(const char* expression, const char* under = nullptr) {
    std::set<std::string> paths;
    // The lambda captures nothing so that it can convert to a C function pointer; the set reaches
    // it through the data argument. Returning 0 lets the query continue. Because paths go into a
    // set, a path reported twice would not show here.
    int status = komu_query(mountPoint.c_str(), under, expression, [](const char* path, size_t length, void* data) {
      EXPECT_EQ(std::strlen(path), length);  // NUL-terminated too
      static_cast<std::set<std::string>*>(data)->insert(std::string(path, length));
      return 0;
    }, &paths);
    EXPECT_EQ(status, 0) << expression << ": " << komu_last_error();
    return paths;
  }
  // The next event within seconds, skipping nothing; false when none came.
  bool NextEvent(komu_live* live, int* kind, std::string* path, int seconds = 10) {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    komu_event event;
    while (std::chrono::steady_clock::now() < end) {
      // Waits in slices of 100 ms so that the deadline is looked at between them. A negative
      // answer is an error, 0 means nothing came in this slice, and anything else is an event.
      int got = komu_live_next(live, 100, &event);
      if (got < 0) {
        // The caller gets false both for an error and for a timeout; the recorded failure is what
        // tells them apart.
        ADD_FAILURE() << komu_last_error();
        return false;
      }
      if (got == 0) continue;
      *kind = event.kind;
      // The path is copied by its length into the caller's string, so it outlives the local event.
      path->assign(event.path, event.path_length);
      return true;
    }
    return false;
  }
};

TEST_F(Library, AttributesGoInAndOutWithTheirTypesAndErrnos) {
  ASSERT_TRUE(komutest::WriteFile(At("f"), ""));
  std::string f = At("f");
  int32_t rating = -7;
  ASSERT_EQ(komu_write_attr(f.c_str(), "rating", KOMU_TYPE_INT32, &rating, sizeof rating), 0) << komu_last_error();
  // The 6 bytes are the five letters and the terminating NUL, which is why the later size checks
  // for note expect 6.
  ASSERT_EQ(komu_write_attr(f.c_str(), "note", KOMU_TYPE_STRING, "hello", 6), 0) << komu_last_error();
  // The tools and the extended attributes see what the library wrote.
  EXPECT_EQ(Komu("catattr rating f").out, "f : int32 : -7\n");
  char xattr[16] = {};
  EXPECT_EQ(getxattr(f.c_str(), "user.note", xattr, sizeof xattr), 6);
  // Read whole, then into a buffer too small: the size says how much there is.
  uint32_t type = 0;
  int32_t back = 0;
  EXPECT_EQ(komu_read_attr(f.c_str(), "rating", &type, &back, sizeof back), 4);
  EXPECT_EQ(type, KOMU_TYPE_INT32);
  EXPECT_EQ(back, -7);
  char small[3] = {};
  // The return value is the full size, 6, though only 3 bytes fit. What fits is filled in without
  // a terminator, so the next line builds the string from an explicit length.
  EXPECT_EQ(komu_read_attr(f.c_str(), "note", &type, small, sizeof small), 6);
  EXPECT_EQ(std::string(small, 3), "hel");
  // With no buffer at all the call still answers the size, and the type may be null too.
  EXPECT_EQ(komu_read_attr(f.c_str(), "note", nullptr, nullptr, 0), 6);
  std::map<std::string, int64_t> listed;
  ASSERT_EQ(komu_list_attrs(f.c_str(), [](const char* name, uint32_t, int64_t size, void* data) {
              (*static_cast<std::map<std::string, int64_t>*>(data))[name] = size;
              return 0;
            }, &listed), 0);
  // The whole map is compared, so an unexpected extra attribute would fail as well.
  EXPECT_EQ(listed, (std::map<std::string, int64_t>{{"note", 6}, {"rating", 4}}));
  // A callback that answers nonzero stops the listing and is the answer.
  EXPECT_EQ(komu_list_attrs(f.c_str(), [](const char*, uint32_t, int64_t, void*) { return 42; }, nullptr), 42);
  // Comes after the listing checks, and leaves note absent for the first two failure cases below.
  ASSERT_EQ(komu_remove_attr(f.c_str(), "note"), 0);

  std::string missing = At("missing");
  struct Case {
    const char* what;
    std::function<long()> call;
    int error;
    const char* inReason;
  } failures[] = {
      {"a missing attribute", [&] { return komu_read_attr(f.c_str(), "note", nullptr, nullptr, 0); }, ENODATA, "note"},
      {"removing it", [&] { return static_cast<long>(komu_remove_attr(f.c_str(), "note")); }, ENODATA, "note"},
      {"a missing file", [&] { return static_cast<long>(komu_write_attr(missing.c_str(), "a", KOMU_TYPE_INT32, &rating, 4)); },
       ENOENT, "missing"},
      {"off the volume", [&] { return static_cast<long>(komu_write_attr("/", "a", KOMU_TYPE_INT32, &rating, 4)); },
       ENOTSUP, "not on a komufs volume"},
      {"no name", [&] { return static_cast<long>(komu_write_attr(f.c_str(), "", KOMU_TYPE_INT32, &rating, 4)); },
       EINVAL, "name"},
  };
  for (const Case& c : failures) {
    // Cleared before each call so that a value left by the previous case can't satisfy the check.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what << ": " << komu_last_error();
    EXPECT_NE(std::string(komu_last_error()).find(c.inReason), std::string::npos) << c.what << ": " << komu_last_error();
  }
  // Another user is held to the permissions, as with the tools.
  ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  // The call has to come from a process with another user's identity, so Python loads the library
  // through ctypes. use_errno=True is needed for ctypes.get_errno to return the errno the library
  // call left.
  komutest::CommandResult other = komutest::RunCommand(
      AsUser(komutest::kOtherUser) + PythonOnLibkomu() + "-c 'import ctypes,sys; l=ctypes.CDLL(sys.argv[1], use_errno=True); "
      "r=l.komu_remove_attr(sys.argv[2].encode(), b\"rating\"); print(r, ctypes.get_errno())' " +
      komutest::Quoted(KOMU_LIBRARY) + " " + komutest::Quoted(f), 20);
  ASSERT_EQ(other.status, 0) << other.output;
  EXPECT_EQ(other.output, "-1 13\n");  // EACCES
  // The value is still there, so the refused removal changed nothing.
  EXPECT_EQ(Komu("catattr rating f").out, "f : int32 : -7\n");
}

TEST_F(Library, IndicesAreMadeListedAndRemoved) {
  ASSERT_EQ(komu_make_index(mountPoint.c_str(), "stars", KOMU_TYPE_INT32, 0), 0) << komu_last_error();
  ASSERT_EQ(komu_make_index(mountPoint.c_str(), "tags", KOMU_TYPE_STRING, KOMU_INDEX_MULTIPLE_KEYWORDS), 0);
  EXPECT_EQ(komu_make_index(mountPoint.c_str(), "stars", KOMU_TYPE_INT32, 0), -1);
  EXPECT_EQ(errno, EEXIST) << komu_last_error();
  std::map<std::string, komu_index_info> seen;
  ASSERT_EQ(komu_list_indices(mountPoint.c_str(), KOMU_INDEX_LONG, [](const komu_index_info* index, void* data) {
              // The struct is copied for use after the callback returns, while the map key takes
              // its own copy of the name.
              komu_index_info copy = *index;
              copy.name = nullptr;  // valid only during the call
              (*static_cast<std::map<std::string, komu_index_info>*>(data))[index->name] = copy;
              return 0;
            }, &seen), 0);
  ASSERT_EQ(seen.count("stars"), 1u);
  EXPECT_EQ(seen["stars"].type, KOMU_TYPE_INT32);
  EXPECT_GT(seen["stars"].created, 0);
  // Each count is 0 or 1, so a sum of 3 needs all three standard indices.
  EXPECT_EQ(seen.count("name") + seen.count("size") + seen.count("last_modified"), 3u);
  EXPECT_EQ(Komu("lsindex").out.find("stars\n") != std::string::npos, true);
  ASSERT_EQ(komu_remove_index(mountPoint.c_str(), "stars"), 0);
  EXPECT_EQ(Komu("lsindex").out.find("stars\n"), std::string::npos);
  EXPECT_EQ(komu_remove_index(mountPoint.c_str(), "size"), -1);  // a standard index
}

TEST_F(Library, QueriesAndLiveQueriesAgreeWithTheTools) {
  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
  // Every file holds four bytes, which is what size==4 matches.
  for (const char* file : {"a", "d/b", "d/c"}) ASSERT_TRUE(komutest::WriteFile(At(file), "1234"));
  std::set<std::string> all = Query("size==4");
  EXPECT_EQ(all, (std::set<std::string>{At("a"), At("d/b"), At("d/c")}));
  ToolResult tool = Komu("query -0 'size==4'");
  // With -0 each path ends in a NUL byte, so the output is the three path lengths plus 3. Unlike
  // the set above, this total would also change if a path came twice.
  EXPECT_EQ(tool.out.size(), At("a").size() + At("d/b").size() + At("d/c").size() + 3);
  EXPECT_EQ(Query("size==4", At("d").c_str()), (std::set<std::string>{At("d/b"), At("d/c")}));
  EXPECT_EQ(komu_query(mountPoint.c_str(), nullptr, "size==", [](const char*, size_t, void*) { return 0; }, nullptr),
            -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(std::string(komu_last_error()).find("not a valid query"), std::string::npos);
  // The subtree argument must name a directory; a is a regular file, hence ENOTDIR.
  EXPECT_EQ(komu_query(mountPoint.c_str(), At("a").c_str(), "size==4", [](const char*, size_t, void*) { return 0; },
                       nullptr),
            -1);
  EXPECT_EQ(errno, ENOTDIR);

  komu_live* live = komu_live_open(mountPoint.c_str(), At("d").c_str(), "size==4");
  ASSERT_NE(live, nullptr) << komu_last_error();
  EXPECT_GE(komu_live_fd(live), 0);
  std::set<std::string> first;
  int kind = 0;
  std::string path;
  while (NextEvent(live, &kind, &path) && kind == KOMU_RESULT) first.insert(path);
  // The loop ends at the first event that isn't an initial result. Had it ended on a timeout
  // instead, kind would not be the end marker and this check would fail.
  EXPECT_EQ(kind, KOMU_END_OF_RESULTS);
  EXPECT_EQ(first, (std::set<std::string>{At("d/b"), At("d/c")}));
  komu_event event;
  EXPECT_EQ(komu_live_next(live, 0, &event), 0);  // nothing yet: the time runs out at once
  // Written before d/new, so an event wrongly sent for it would be likely to arrive first and fail
  // the path check below.
  ASSERT_TRUE(komutest::WriteFile(At("outside"), "1234"));  // not under d
  ASSERT_TRUE(komutest::WriteFile(At("d/new"), "1234"));
  ASSERT_TRUE(NextEvent(live, &kind, &path));
  EXPECT_EQ(kind, KOMU_STARTS);
  EXPECT_EQ(path, At("d/new"));
  ASSERT_EQ(unlink(At("d/b").c_str()), 0);
  ASSERT_TRUE(NextEvent(live, &kind, &path));
  EXPECT_EQ(kind, KOMU_STOPS);
  EXPECT_EQ(path, At("d/b"));
  komu_live_close(live);
  // Closing a null handle must be accepted.
  komu_live_close(nullptr);
}

}  // namespace
