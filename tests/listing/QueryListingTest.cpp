// The query variation of the engine: an index's entries within a key range,
// in either direction, each candidate loaded, read-locked and asked through
// the query hook whether it matches; the cookie owning the query's state,
// key texts and index vnode. The hook here stands in for the query module.
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ListingFixture.h"

namespace {

// What the stand-in query state holds: the names that match, and what the
// hook saw. Allocated from the volume's pool, as a real state is.
struct FakeQuery {
  const std::set<std::string>* matching;  // nullptr: everything matches
  int calls;
  bool candidateWasLocked;                // every candidate read-locked at the call
  bool indexWasLocked;                    // the listed index read-locked at the call
  FSO* index;
};

std::atomic<int> g_Disposed{0};
// Runs inside every match call when set (the concurrency test's rendezvous).
std::function<void()> g_OnMatch;

bool FakeMatches(DiskVolume* /*volume*/, QueryState* state, FSO* candidate) {
  FakeQuery* query = reinterpret_cast<FakeQuery*>(state);
  if (g_OnMatch) g_OnMatch();
  query->calls++;
  query->candidateWasLocked &= kernel::SemaphoreFreeUnits(candidate->semaphoreID) == LOCK_CAPACITY - READER_UNITS;
  query->indexWasLocked &= kernel::SemaphoreFreeUnits(query->index->semaphoreID) <= LOCK_CAPACITY - READER_UNITS;
  return query->matching == nullptr || query->matching->count(candidate->trueName) != 0;
}

void FakeDispose(DiskVolume* volume, QueryState* state) {
  g_Disposed++;
  volume->poolFree(volume->poolHandle, state);
}

const DirQueryHooks kFakeHooks = {FakeMatches, FakeDispose};

class QueryListingTest : public ListingFixture {
 protected:
  void SetUp() override {
    ListingFixture::SetUp();
    g_Disposed = 0;
    index = MakeIndex("score", B_INT32_TYPE);
    MakeDirectory("/", "left");
    MakeDirectory("/", "right");
    // Keys 1..10 on files "f1".."f10", alternately in two directories.
    for (int32_t key = 1; key <= 10; key++) {
      std::string parent = key % 2 != 0 ? "/left" : "/right";
      FSO* file = MakeFile(parent, ("f" + std::to_string(key)).c_str());
      files.push_back(file);
      AddLongKey(index, key, file);
    }
  }

  FakeQuery* NewQuery(const std::set<std::string>* matching = nullptr) {
    auto* query = static_cast<FakeQuery*>(volume->poolAllocate(volume->poolHandle, sizeof(FakeQuery)));
    EXPECT_NE(query, nullptr);
    *query = FakeQuery{matching, 0, true, true, index};
    return query;
  }
  static DirKeyRange Range(bool ascending, int32_t low, bool lowInclusive, bool noLow, int32_t high,
                           bool highInclusive, bool noHigh) {
    DirKeyRange range = WholeTreeKeyRange();
    range.ascending = ascending;
    range.lowKey.int32Value = low;
    range.lowInclusive = lowInclusive;
    range.noLowKey = noLow;
    range.highKey.int32Value = high;
    range.highInclusive = highInclusive;
    range.noHighKey = noHigh;
    return range;
  }
  // Opens a query listing as the query operations do: the index's vnode is
  // loaded first and handed to the cookie.
  DirCookie* OpenQuery(FakeQuery* query, const DirKeyRange& range, status_t expected = B_OK) {
    void* node = nullptr;
    EXPECT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(index), &node), B_OK);
    DirCookie* cookie = nullptr;
    status_t status = GenericOpenDir(volume, index, &cookie, DIR_VARIATION_QUERY,
                                     reinterpret_cast<QueryState*>(query), &kFakeHooks, &range);
    EXPECT_EQ(status, expected) << LogText();
    if (status != B_OK) kernel::put_vnode(volume->nsid, VnodeIDOf(index));
    return cookie;
  }
  status_t Read(DirCookie* cookie, int32_t count, std::vector<DirEntry>* entries) {
    std::vector<uint8_t> buffer(4096);
    int32_t made = count;
    status_t status = GenericReadDir(volume, index, cookie, &made, buffer.data(), buffer.size());
    entries->clear();
    if (status == B_OK || status == B_EDEADLK) {
      EXPECT_TRUE(komuhost::Volume::DecodeDirents(buffer.data(), buffer.size(), made, entries));
    }
    return status;
  }
  std::vector<DirEntry> ReadAll(DirCookie* cookie, int32_t count) {
    std::vector<DirEntry> all;
    for (int call = 0; call < 1000; call++) {
      std::vector<DirEntry> piece;
      EXPECT_EQ(Read(cookie, count, &piece), B_OK) << LogText();
      if (piece.empty()) break;
      all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
  }
  void Finish(DirCookie* cookie) {
    EXPECT_EQ(GenericCloseDir(volume, index, cookie), B_OK);
    EXPECT_EQ(GenericFreeDirCookie(volume, index, cookie), B_OK);
  }

  FSO* index = nullptr;
  std::vector<FSO*> files;  // files[k - 1] carries key k
};

TEST_F(QueryListingTest, KeyRangesInBothDirections) {
  struct Case {
    const char* what;
    DirKeyRange range;
    std::vector<int32_t> keys;
  };
  const Case cases[] = {
      {"whole tree", Range(true, 0, false, true, 0, false, true), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"[3, 6]", Range(true, 3, true, false, 6, true, false), {3, 4, 5, 6}},
      {"(3, 6)", Range(true, 3, false, false, 6, false, false), {4, 5}},
      {"[3, 6) descending", Range(false, 3, true, false, 6, false, false), {5, 4, 3}},
      {"(8, end] descending", Range(false, 8, false, false, 0, false, true), {10, 9}},
      {"[start, 2]", Range(true, 0, false, true, 2, true, false), {1, 2}},
      {"empty (5, 5)", Range(true, 5, false, false, 5, false, false), {}},
      {"whole tree descending", Range(false, 0, false, true, 0, false, true), {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    for (int32_t count : {1, 3, 100}) {
      SCOPED_TRACE(std::string(c.what) + ", count " + std::to_string(count));
      FakeQuery* query = NewQuery();
      DirCookie* cookie = OpenQuery(query, c.range);
      ASSERT_NE(cookie, nullptr);
      std::vector<DirEntry> entries = ReadAll(cookie, count);
      ASSERT_EQ(entries.size(), c.keys.size());
      for (size_t i = 0; i < entries.size(); i++) {
        FSO* file = files[static_cast<size_t>(c.keys[i] - 1)];
        EXPECT_EQ(entries[i].name, "f" + std::to_string(c.keys[i]));
        EXPECT_EQ(entries[i].ino, VnodeIDOf(file));
        EXPECT_EQ(entries[i].pino, VnodeIDOf(file->mainParent));
        EXPECT_EQ(entries[i].dev, volume->nsid);
      }
      EXPECT_TRUE(query->candidateWasLocked);
      EXPECT_TRUE(query->indexWasLocked);
      // A rewind starts the range again.
      ASSERT_EQ(GenericRewindDir(volume, index, cookie), B_OK);
      EXPECT_EQ(ReadAll(cookie, count).size(), c.keys.size());
      Finish(cookie);
    }
  }
}

TEST_F(QueryListingTest, OnlyMatchingLiveCandidatesAreListed) {
  ExpectBugLines("Skipping corrupt value in");
  FSO corrupt = CorruptCopyOf(files[0]);
  AddLongKey(index, 4, &corrupt);
  std::set<std::string> matching = {"f2", "f4", "f9"};
  FakeQuery* query = NewQuery(&matching);
  DirCookie* cookie = OpenQuery(query, WholeTreeKeyRange());
  ASSERT_NE(cookie, nullptr);
  std::vector<DirEntry> entries = ReadAll(cookie, 2);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"f2", "f4", "f9"}));
  EXPECT_EQ(query->calls, 10);  // once per live candidate, never for the corrupt entry
  EXPECT_EQ(LogCount("KOMU:AddDirEnt: Bug!  Skipping corrupt value in"), 1) << LogText();
  Finish(cookie);
  ThingRecord key{};
  key.int32Value = 4;
  EXPECT_TRUE(AVLDupDelete(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(&corrupt)));
  // The candidates were given back: nothing holds them any more.
  for (FSO* file : files) EXPECT_EQ(Held(file), 0);
}

// A candidate that stays write-locked stops the listing with B_EDEADLK after
// half a second; the records before it come back, and the next call starts
// with that candidate.
TEST_F(QueryListingTest, ALockedCandidateStopsTheListingWhichThenContinues) {
  FakeQuery* query = NewQuery();
  DirCookie* cookie = OpenQuery(query, WholeTreeKeyRange());
  ASSERT_NE(cookie, nullptr);
  std::vector<DirEntry> entries;
  ASSERT_EQ(Read(cookie, 2, &entries), B_OK);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"f1", "f2"}));

  FSO* blocked = files[4];  // f5
  ASSERT_EQ(WriteLock(blocked), B_OK);
  status_t status = Read(cookie, 100, &entries);
  EXPECT_EQ(status, B_EDEADLK);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"f3", "f4"}));
  EXPECT_EQ(Read(cookie, 100, &entries), B_EDEADLK);
  EXPECT_TRUE(entries.empty());
  ASSERT_EQ(WriteUnlock(blocked), B_OK);

  EXPECT_EQ(Names(ReadAll(cookie, 100)), (std::vector<std::string>{"f5", "f6", "f7", "f8", "f9", "f10"}));
  EXPECT_EQ(Held(blocked), 0);
  Finish(cookie);
}

// Candidates are examined in groups; a call that ends inside a group, for
// want of count or buffer room, must leave the rest of the group for the
// next call: every match comes once, in key order, in both directions, and
// no candidate is asked twice when the count is what ends a call.
TEST_F(QueryListingTest, ResultsAcrossManyCandidatesComeOnceInOrderWhereverACallEnds) {
  std::set<std::string> matching;
  for (int32_t key = 11; key <= 53; key++) {
    FSO* file = MakeFile(key % 2 != 0 ? "/left" : "/right", ("f" + std::to_string(key)).c_str());
    files.push_back(file);
    AddLongKey(index, key, file);
  }
  for (int32_t key = 1; key <= 53; key++)
    if (key % 3 != 0) matching.insert("f" + std::to_string(key));
  std::vector<std::string> ascending;
  for (int32_t key = 1; key <= 53; key++)
    if (key % 3 != 0) ascending.push_back("f" + std::to_string(key));
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());

  for (bool up : {true, false}) {
    // Ending by count: each candidate is examined exactly once.
    for (int32_t count : {1, 5, 15, 16, 17, 35, 100}) {
      SCOPED_TRACE(std::string(up ? "ascending" : "descending") + ", count " + std::to_string(count));
      FakeQuery* query = NewQuery(&matching);
      DirCookie* cookie = OpenQuery(query, Range(up, 0, false, true, 0, false, true));
      ASSERT_NE(cookie, nullptr);
      EXPECT_EQ(Names(ReadAll(cookie, count)), up ? ascending : descending);
      EXPECT_EQ(query->calls, 53);
      Finish(cookie);
    }
    // Ending by buffer room: one to three records of names "fNN" fit.
    for (size_t records : {1, 2, 3}) {
      SCOPED_TRACE(std::string(up ? "ascending" : "descending") + ", room for " + std::to_string(records));
      FakeQuery* query = NewQuery(&matching);
      DirCookie* cookie = OpenQuery(query, Range(up, 0, false, true, 0, false, true));
      ASSERT_NE(cookie, nullptr);
      std::vector<std::string> names;
      std::vector<uint8_t> buffer(records * (DIRENT_FIXED_SIZE + 3));
      for (int call = 0; call < 200; call++) {
        int32_t made = 100;
        ASSERT_EQ(GenericReadDir(volume, index, cookie, &made, buffer.data(), buffer.size()), B_OK) << LogText();
        std::vector<DirEntry> piece;
        ASSERT_TRUE(komuhost::Volume::DecodeDirents(buffer.data(), buffer.size(), made, &piece));
        if (piece.empty()) break;
        for (const DirEntry& entry : piece) names.push_back(entry.name);
      }
      EXPECT_EQ(names, up ? ascending : descending);
      Finish(cookie);
    }
  }
  for (FSO* file : files) EXPECT_EQ(Held(file), 0);
}

// Freeing gives back what the query handed over: the state (once), the key
// range's texts and the index's vnode. A failed open hands nothing over.
TEST_F(QueryListingTest, FreeingReleasesStateKeysAndIndex) {
  FSO* tags = MakeIndex("tags", B_STRING_TYPE);
  FSO* file = MakeFile("/", "tagged");
  for (const char* text : {"alpha-long-key", "beta-long-key", "gamma-long-key", "omega-long-key"}) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, text);
    ASSERT_EQ(AVLDupAdd(tags->index.keyTree, &key, reinterpret_cast<uintptr_t>(file)), 0);
  }
  index = tags;
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(tags), &node), B_OK);  // active from now on
  ASSERT_EQ(kernel::put_vnode(volume->nsid, VnodeIDOf(tags)), B_OK);
  int heldBefore = Held(tags);
  size_t bytesBefore = PoolBytes();
  int semaphoresBefore = kernel::LiveSemaphoreCount();
  FakeQuery* query = nullptr;
  DirKeyRange range{};
  DirCookie* cookie = nullptr;
  FaultRuns runs = Faults();
  runs.prepare = [&] {
    g_Disposed = 0;
    cookie = nullptr;
    query = NewQuery();
    range = WholeTreeKeyRange();
    range.noLowKey = 0;
    range.noHighKey = 0;
    range.lowInclusive = 1;
    ASSERT_TRUE(AVLDupConvertStringToThing("beta-long-key", &range.lowKey, B_STRING_TYPE, volume->poolAllocate,
                                           volume->poolFree, volume->poolHandle));
    ASSERT_TRUE(AVLDupConvertStringToThing("omega-long-key", &range.highKey, B_STRING_TYPE, volume->poolAllocate,
                                           volume->poolFree, volume->poolHandle));
  };
  runs.operation = [&] {
    void* node = nullptr;
    EXPECT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(index), &node), B_OK);
    status_t status = GenericOpenDir(volume, index, &cookie, DIR_VARIATION_QUERY, reinterpret_cast<QueryState*>(query),
                                     &kFakeHooks, &range);
    if (status != B_OK) kernel::put_vnode(volume->nsid, VnodeIDOf(index));
    return status;
  };
  runs.afterError = [&](const Fault&) {
    // Still the caller's: nothing was disposed of or put.
    EXPECT_EQ(cookie, nullptr);
    EXPECT_EQ(g_Disposed, 0);
    EXPECT_EQ(Held(tags), heldBefore);
    AVLDupFreeThingArray(&range.lowKey, B_STRING_TYPE, 1, volume->poolFree, volume->poolHandle);
    AVLDupFreeThingArray(&range.highKey, B_STRING_TYPE, 1, volume->poolFree, volume->poolHandle);
    volume->poolFree(volume->poolHandle, query);
    EXPECT_EQ(PoolBytes(), bytesBefore);
  };
  runs.afterSuccess = [&](const Fault*) {
    std::vector<DirEntry> entries = ReadAll(cookie, 1);
    EXPECT_EQ(entries.size(), 2u);  // beta, gamma
    EXPECT_EQ(Held(tags), heldBefore + 1);
    Finish(cookie);
    EXPECT_EQ(g_Disposed, 1);
    EXPECT_EQ(Held(tags), heldBefore);
    EXPECT_EQ(PoolBytes(), bytesBefore);
    EXPECT_EQ(kernel::LiveSemaphoreCount(), semaphoresBefore);
  };
  FaultTally tally = runs.Run();
  EXPECT_GE(tally.errors[kAllocationFault], 1);
  EXPECT_GE(tally.errors[kSemaphoreFault], 1);
}

class QueryListingConcurrency : public QueryListingTest {
 protected:
  double KernelClockSpeed() const override { return 1; }
  void TearDown() override {
    g_OnMatch = nullptr;
    QueryListingTest::TearDown();
  }
};

// A second call with the same cookie waits on the cookie's semaphore while
// the first one is inside its listing, and continues where it ended.
TEST_F(QueryListingConcurrency, CallsWithOneCookieWaitForEachOther) {
  FakeQuery* query = NewQuery();
  DirCookie* cookie = OpenQuery(query, WholeTreeKeyRange());
  ASSERT_NE(cookie, nullptr);
  std::atomic<bool> inside{false};
  std::atomic<bool> sawWaiter{false};
  std::atomic<bool> first{true};
  g_OnMatch = [&] {
    if (!first.exchange(false)) return;
    inside = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (kernel::SemaphoreWaiterCount(cookie->semaphore) < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    sawWaiter = kernel::SemaphoreWaiterCount(cookie->semaphore) == 1;
  };
  std::vector<DirEntry> firstPiece;
  std::vector<DirEntry> secondPiece;
  std::thread reader([&] { EXPECT_EQ(Read(cookie, 1, &firstPiece), B_OK); });
  while (!inside) std::this_thread::yield();
  EXPECT_EQ(Read(cookie, 1, &secondPiece), B_OK);
  reader.join();
  g_OnMatch = nullptr;
  EXPECT_TRUE(sawWaiter);
  EXPECT_EQ(Names(firstPiece), (std::vector<std::string>{"f1"}));
  EXPECT_EQ(Names(secondPiece), (std::vector<std::string>{"f2"}));
  Finish(cookie);
}

}  // namespace
