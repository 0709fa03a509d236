// Queries through the query slots: results over each standard index and over
// created indices, the index each query walks, results read in pieces while
// objects change, queries that match nothing, bad query texts, and what a
// failed opening gives back.
#include "LiveQueryFixture.h"

#include <atomic>
#include <thread>

#include "attrindex/IndexManagement.h"
#include "attrindex/IndexMaintenance.h"
#include "support/FaultHarness.h"
#include "volume/Locks.h"

namespace {

class QueryResults : public LiveQueryFixture {
 protected:
  void SetUp() override {
    LiveQueryFixture::SetUp();
    ASSERT_EQ(host.CreateIndex("colour", B_STRING_TYPE), B_OK) << LogText();
    ASSERT_EQ(host.CreateIndex("rating", B_INT32_TYPE), B_OK) << LogText();
    MakeDirectory("/", "docs");
    struct Made { const char* path; const char* colour; int32_t rating; size_t size; };
    const Made made[] = {
        {"/a.txt", "red", 5, 10},          {"/b.txt", "blue", 2, 200},
        {"/c.dat", "red", 9, 150},         {"/docs/d.txt", "green", 7, 0},
        {"/docs/report", nullptr, 0, 120},
    };
    for (const Made& m : made) {
      std::string path = m.path;
      size_t slash = path.rfind('/');
      MakeFile(slash == 0 ? "/" : path.substr(0, slash), path.c_str() + slash + 1);
      if (m.colour != nullptr) {
        ASSERT_EQ(WriteText(path, "colour", m.colour), B_OK) << LogText();
      }
      if (m.rating != 0) {
        ASSERT_EQ(WriteInt32(path, "rating", m.rating), B_OK) << LogText();
      }
      if (m.size != 0) Grow(path, m.size);
    }
    double weight = 2.5;  // an attribute without an index
    size_t length = sizeof(weight);
    ASSERT_EQ(host.WriteAttr(VnidOf("/a.txt"), "weight", B_DOUBLE_TYPE, &weight, &length, 0), B_OK);
  }
  // The index a query's cookie lists.
  FSO* IndexOf(const QueryHandle& query) { return CookieOf(query)->node; }
  FSO* StandardIndex(int slot) { return FSOOf(volume->standardIndexVnids[slot]); }
  FSO* CreatedIndex(const char* name) { return At(std::string(g_IndicesDirectoryName) + "/" + name); }
};

TEST_F(QueryResults, EachQueryWalksItsBestIndexAndListsExactlyTheMatches) {
  // b.txt gets a modification date far beyond every other one.
  const int64_t future = 4102444800000000;  // 2100-01-01 in microseconds
  komuhost::Volume::PreciseTimes times;
  times.modificationDate = future;
  ASSERT_EQ(host.WStatPrecise(VnidOf("/b.txt"), komuhost::Volume::StatInfo(), WSTAT_MTIME, times), B_OK) << LogText();
  struct Case {
    std::string query;
    std::string index;  // "name", "size", "last_modified" or a created index
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"name == *.txt", "name", {"a.txt", "b.txt", "d.txt"}},
      {"name == \"report\"", "name", {"report"}},
      {"size > 100", "size", {"b.txt", "c.dat", "report"}},
      {"size >= 10 && size <= 150", "size", {"a.txt", "c.dat", "report"}},
      {"last_modified >= " + std::to_string(future), "last_modified", {"b.txt"}},
      {"last_modified > 0 && last_modified < " + std::to_string(future) + " && size == 200", "size", {}},
      {"colour == red", "colour", {"a.txt", "c.dat"}},
      {"colour == red || colour == blue", "colour", {"a.txt", "b.txt", "c.dat"}},
      {"rating >= 5 && rating < 9", "rating", {"a.txt", "d.txt"}},
      {"rating > 1 && name == *.txt", "rating", {"a.txt", "b.txt", "d.txt"}},
      {"colour == red && size > 100", "colour", {"c.dat"}},
      {"!(colour == red)", "colour", {"b.txt", "d.txt"}},
      // Two indices joined by OR and an attribute without an index: nothing
      // narrows them, so they walk the whole name index.
      {"rating == 2 || colour == green", "name", {"b.txt", "d.txt"}},
      {"weight > 2", "name", {"a.txt"}},
      {"(>< colour) && size > 0", "size", {"report"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    QueryHandle query;
    ASSERT_EQ(host.OpenQuery(c.query.c_str(), &query), B_OK) << LogText();
    FSO* expectedIndex = c.index == "name"            ? StandardIndex(STANDARD_INDEX_NAME)
                         : c.index == "size"          ? StandardIndex(STANDARD_INDEX_SIZE)
                         : c.index == "last_modified" ? StandardIndex(STANDARD_INDEX_LAST_MODIFIED)
                                                      : CreatedIndex(c.index.c_str());
    EXPECT_EQ(IndexOf(query), expectedIndex) << IndexOf(query)->trueName;
    std::vector<DirEntry> entries;
    EXPECT_EQ(host.ReadRestOfQuery(query, &entries), B_OK) << LogText();
    EXPECT_EQ(SortedNames(entries), c.names);
    for (const DirEntry& entry : entries) {
      FSO* object = FSOOf(entry.ino);
      ASSERT_TRUE(IsValidFSO(object)) << entry.name;
      EXPECT_STREQ(object->trueName, entry.name.c_str());
      EXPECT_EQ(entry.pino, VnodeIDOf(object->mainParent));
      EXPECT_EQ(entry.dev, volume->nsid);
    }
    EXPECT_EQ(host.CloseQuery(&query), B_OK);
  }
}

TEST_F(QueryResults, AQueryThatMatchesNothingListsNothingOnEveryRead) {
  for (const char* text : {"colour == purple", "rating > 100", "name == zzz*", "weight < 0", "size > 1000000"}) {
    SCOPED_TRACE(text);
    QueryHandle query;
    ASSERT_EQ(host.OpenQuery(text, &query), B_OK) << LogText();
    for (int read = 0; read < 3; read++) {
      std::vector<DirEntry> entries;
      EXPECT_EQ(host.ReadQuery(query, 16, 4096, &entries), B_OK) << LogText();
      EXPECT_TRUE(entries.empty());
    }
    EXPECT_EQ(host.CloseQuery(&query), B_OK);
  }
}

// Between two reads of one entry each, objects start and stop matching: an
// object still to come that stops matching is not listed, one that starts
// matching beyond the last entry listed is, and no entry comes twice.
TEST_F(QueryResults, ResultsReadInSmallPiecesFollowChangesBetweenReads) {
  for (int i = 10; i < 30; i++) {
    std::string name = "r" + std::to_string(i);
    MakeFile("/", name.c_str());
    ASSERT_EQ(WriteInt32("/" + name, "rating", 100 + i), B_OK);
  }
  QueryHandle query;
  ASSERT_EQ(host.OpenQuery("rating >= 110", &query), B_OK) << LogText();
  std::vector<std::string> listed;
  std::vector<DirEntry> entries;
  ASSERT_EQ(host.ReadQuery(query, 1, 4096, &entries), B_OK);
  ASSERT_EQ(SortedNames(entries), std::vector<std::string>{"r10"});
  listed.push_back(entries[0].name);
  // r20 (not listed yet) stops matching, r11 gets a key beyond every other
  // one, l1 a key in the part still to come, e1 the key of the entry just
  // listed (whether it comes depends on its address: at most once).
  ASSERT_EQ(WriteInt32("/r20", "rating", 1), B_OK);
  ASSERT_EQ(WriteInt32("/r11", "rating", 500), B_OK);
  MakeFile("/", "e1");
  ASSERT_EQ(WriteInt32("/e1", "rating", 110), B_OK);
  MakeFile("/", "l1");
  ASSERT_EQ(WriteInt32("/l1", "rating", 400), B_OK);
  while (true) {
    // A buffer that holds one record of a three-letter name only.
    ASSERT_EQ(host.ReadQuery(query, 8, DIRENT_FIXED_SIZE + 4, &entries), B_OK) << LogText();
    if (entries.empty()) break;
    ASSERT_EQ(entries.size(), 1u);
    listed.push_back(entries[0].name);
    if (listed.size() > 40) break;
  }
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an entry came twice";
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "r20"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "r11"), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "l1"), 1);
  EXPECT_EQ(listed.back(), "r11");  // the largest key comes last
  for (int i = 12; i < 30; i++) {
    if (i == 20) continue;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "r" + std::to_string(i)), 1) << i;
  }
  EXPECT_EQ(host.CloseQuery(&query), B_OK);
}

// Texts that do not make a query: the code, and the message naming the query.
TEST_F(QueryResults, BadQueryTextsAreRefusedWithTheirCodeAndMessage) {
  struct Case {
    std::string query;
    status_t status;
    std::string message;
  };
  // Texts of 600, 500 and 499 bytes that end before their value.
  const std::string longQuery = "(" + std::string(596, 'x') + " ==";
  const std::string justTooLong = "(" + std::string(496, 'x') + " ==";
  const std::string longestWhole = "(" + std::string(495, 'x') + " ==";
  ASSERT_EQ(longQuery.size(), 600u);
  ASSERT_EQ(justTooLong.size(), 500u);
  ASSERT_EQ(longestWhole.size(), 499u);
  const Case cases[] = {
      {"", B_BAD_VALUE, "KOMU_open_query: Unable to parse this query: \n"},
      {"colour ==", B_BAD_VALUE, "KOMU_open_query: Unable to parse this query: colour ==\n"},
      {"&& colour == red", B_BAD_VALUE, "KOMU_open_query: Unable to parse this query: && colour == red\n"},
      {"colour == red )", B_BAD_VALUE,
       "KOMU_open_query: There were leftover tokens, stopped at index 3 when it should have stopped at 4.  "
       "While parsing this query: colour == red )\n"},
      {"colour == red rating", B_BAD_VALUE,
       "KOMU_open_query: There were leftover tokens, stopped at index 3 when it should have stopped at 4.  "
       "While parsing this query: colour == red rating\n"},
      {longQuery, B_BAD_VALUE,
       "KOMU_open_query: Unable to parse this query: " + longQuery.substr(0, 465) + "... and 135 more bytes\n"},
      {justTooLong, B_BAD_VALUE,
       "KOMU_open_query: Unable to parse this query: " + justTooLong.substr(0, 465) + "... and 35 more bytes\n"},
      {longestWhole, B_BAD_VALUE, "KOMU_open_query: Unable to parse this query: " + longestWhole + "\n"},
  };
  const size_t poolBefore = PoolBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    kernel::ClearLog();
    QueryHandle query;
    EXPECT_EQ(host.OpenQuery(c.query.c_str(), &query), c.status);
    EXPECT_EQ(query.cookie, nullptr);
    std::vector<std::string> lines = kernel::LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back() + "\n", c.message) << LogText();
    EXPECT_EQ(PoolBytes(), poolBefore);
  }
  EXPECT_EQ(References(IndicesDirectory()), 0);
  EXPECT_EQ(References(CreatedIndex("colour")), 0);

  void* cookie = nullptr;
  kernel::ClearLog();
  EXPECT_EQ(host.ops().open_query(volume, nullptr, 0, -1, 0, &cookie), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_open_query: NULL query string.")) << LogText();
  EXPECT_EQ(host.ops().open_query(volume, "colour == red", 0, -1, 0, nullptr), B_ERROR);
  DiskVolume broken = *volume;
  broken.magic ^= 1;
  EXPECT_EQ(host.ops().open_query(&broken, "colour == red", 0, -1, 0, &cookie), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_open_query: invalid input disk volume pointer $")) << LogText();
  EXPECT_EQ(host.ops().close_query(&broken, cookie), B_ERROR);
  EXPECT_EQ(host.ops().close_query(volume, nullptr), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_close_query: NULL cookie pointer!")) << LogText();
  int32_t count = 1;
  EXPECT_EQ(host.ops().read_query(volume, nullptr, &count, nullptr, 0), B_ERROR);
  EXPECT_EQ(host.ops().free_querycookie(volume, nullptr, nullptr), B_ERROR);
  // A cookie of another listing is refused by every query slot.
  ExpectBugLines("is not a query's.");
  komuhost::Volume::OpenListing listing;
  ASSERT_EQ(host.OpenDirectory(VnodeIDOf(root), &listing), B_OK);
  kernel::ClearLog();
  std::vector<uint8_t> buffer(256);
  EXPECT_EQ(host.ops().read_query(volume, listing.cookie, &count, reinterpret_cast<komu_dirent*>(buffer.data()),
                                  buffer.size()),
            B_ERROR);
  EXPECT_EQ(host.ops().close_query(volume, listing.cookie), B_ERROR);
  EXPECT_EQ(host.ops().free_querycookie(volume, nullptr, listing.cookie), B_ERROR);
  EXPECT_EQ(LogCount("is not a query's."), 3) << LogText();
  EXPECT_EQ(host.CloseListing(&listing), B_OK);
  EXPECT_EQ(PoolBytes(), poolBefore);
}

// Every allocation and every semaphore creation of an opening failed in
// turn: each failure answers a status, leaves no cookie and no live query,
// and gives back every byte, semaphore and reference (the harness checks the
// balance); the run that fails nothing opens a query that works.
TEST_F(QueryResults, AFailedOpeningGivesBackEverythingItTook) {
  const char* text = "colour == \"r*\" && rating > 1 || name == *.dat";
  QueryHandle query;
  FaultRuns runs = Faults();
  runs.answers[kNotificationFault] = FaultAnswer::kNotInjected;  // an opening sends nothing
  runs.operation = [&] { return host.OpenLiveQuery(text, 5, &query); };
  runs.afterError = [&](const Fault&) {
    EXPECT_EQ(query.cookie, nullptr);
    EXPECT_EQ(volume->liveQueryListHead, nullptr);
    // Every failure is reported, by the opening or by the step that failed.
    EXPECT_FALSE(kernel::LogLines().empty());
    EXPECT_EQ(References(IndicesDirectory()), 0);
    EXPECT_EQ(References(CreatedIndex("colour")), 0);
    EXPECT_EQ(References(CreatedIndex("rating")), 0);
    EXPECT_EQ(References(StandardIndex(STANDARD_INDEX_NAME)), 0);
  };
  runs.afterSuccess = [&](const Fault*) {
    std::vector<DirEntry> entries;
    EXPECT_EQ(host.ReadRestOfQuery(query, &entries), B_OK);
    EXPECT_EQ(SortedNames(entries), (std::vector<std::string>{"a.txt", "c.dat"}));
    EXPECT_EQ(volume->liveQueryListHead, StateOf(query));
    EXPECT_EQ(host.CloseQuery(&query), B_OK);
    EXPECT_EQ(volume->liveQueryListHead, nullptr);
  };
  const size_t poolBefore = PoolBytes();
  FaultTally tally = runs.Run();
  // Tokens, nodes of the tree, the range's key copy, the state, the cookie.
  EXPECT_GE(tally.errors[kAllocationFault], 5);
  EXPECT_GE(tally.errors[kSemaphoreFault], 1);  // the cookie's semaphore
  EXPECT_EQ(PoolBytes(), poolBefore);
}

}  // namespace

namespace {

// An object listed once per key of a multiple-keyword value in the range.
TEST_F(QueryResults, AnObjectIsListedOncePerKeyItHasInTheRange) {
  ASSERT_EQ(host.CreateIndex("tags", B_STRING_TYPE, CREATE_INDEX_MULTIPLE_KEYWORDS), B_OK) << LogText();
  ASSERT_EQ(WriteText("/a.txt", "tags", "ruby rose blue rust"), B_OK);
  ASSERT_EQ(WriteText("/b.txt", "tags", "red"), B_OK);
  EXPECT_EQ(Query("tags == r*"), (std::vector<std::string>{"a.txt", "a.txt", "a.txt", "b.txt"}));
  EXPECT_EQ(Query("tags == blue"), std::vector<std::string>{"a.txt"});
}

// A candidate that another thread holds write-locked: the listing gives up on
// it after half a second, read_query steps back and tries again, five times
// in all; entries made before it are answered at once, and the listing goes
// on with the candidate once it is free.
class LockedCandidate : public QueryResults {
 protected:
  // Every pause and lock limit passes a thousand times faster.
  double KernelClockSpeed() const override { return 1000; }

  // Holds fso write-locked on a thread of its own until Release.
  void Hold(FSO* fso) {
    holder_ = std::thread([this, fso] {
      if (WriteLock(fso) != B_OK) {
        held_ = -1;
        return;
      }
      held_ = 1;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      WriteUnlock(fso);
    });
    while (held_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(held_.load(), 1);
  }
  void Release() {
    release_ = true;
    if (holder_.joinable()) holder_.join();
  }
  void TearDown() override {
    Release();
    QueryResults::TearDown();
  }

  std::thread holder_;
  std::atomic<int> held_{0};
  std::atomic<bool> release_{false};
};

TEST_F(LockedCandidate, ReadQueryStepsBackFiveTimesThenAnswersEDEADLK) {
  QueryHandle query;
  ASSERT_EQ(host.OpenQuery("colour == red", &query), B_OK) << LogText();
  // Candidates come in address order: hold the first, so that no entry comes first.
  FSO* first = At("/a.txt") < At("/c.dat") ? At("/a.txt") : At("/c.dat");
  FSO* second = first == At("/a.txt") ? At("/c.dat") : At("/a.txt");
  Hold(first);
  kernel::ClearLog();
  std::vector<DirEntry> entries;
  EXPECT_EQ(host.ReadQuery(query, 8, 4096, &entries), B_EDEADLK);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(LogCount("KOMU:ReadLock failed to aquire semaphore for "), 5) << LogText();
  Release();
  ASSERT_EQ(host.ReadQuery(query, 8, 4096, &entries), B_OK) << LogText();
  EXPECT_EQ(SortedNames(entries), (std::vector<std::string>{first->trueName, second->trueName}));
  EXPECT_EQ(host.CloseQuery(&query), B_OK);
}

TEST_F(LockedCandidate, EntriesBeforeALockedCandidateAreAnsweredAtOnce) {
  QueryHandle query;
  ASSERT_EQ(host.OpenQuery("colour == red", &query), B_OK) << LogText();
  FSO* first = At("/a.txt") < At("/c.dat") ? At("/a.txt") : At("/c.dat");
  FSO* second = first == At("/a.txt") ? At("/c.dat") : At("/a.txt");
  Hold(second);
  kernel::ClearLog();
  std::vector<DirEntry> entries;
  ASSERT_EQ(host.ReadQuery(query, 8, 4096, &entries), B_OK) << LogText();
  EXPECT_EQ(SortedNames(entries), std::vector<std::string>{first->trueName});
  EXPECT_EQ(LogCount("KOMU:ReadLock failed to aquire semaphore for "), 1) << LogText();
  // Freed during the pauses of the next call: it comes after a step back.
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Release();
  });
  ASSERT_EQ(host.ReadQuery(query, 8, 4096, &entries), B_OK) << LogText();
  releaser.join();
  EXPECT_EQ(SortedNames(entries), std::vector<std::string>{second->trueName});
  ASSERT_EQ(host.ReadQuery(query, 8, 4096, &entries), B_OK);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(host.CloseQuery(&query), B_OK);
}

}  // namespace
