// Live queries under concurrent change (these suites also run under
// ThreadSanitizer): writers change an indexed attribute on many objects while
// several live queries follow, readers read query results and a live query
// is opened and closed again and again. Replaying each live query's updates
// on its starting results gives exactly what matches at the end.
#include "LiveQueryFixture.h"

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

namespace {

class LiveQueryConcurrency : public LiveQueryFixture {};

TEST_F(LiveQueryConcurrency, ReplayingEachQuerysUpdatesOnItsStartGivesTheFinalMatches) {
  constexpr int kObjects = 60;
  constexpr int kWriters = 3;
  constexpr int kWritesEach = 300;
  ASSERT_EQ(host.CreateIndex("level", B_INT32_TYPE), B_OK) << LogText();
  std::vector<vnode_id> objects;
  for (int i = 0; i < kObjects; i++) {
    std::string name = "f" + std::to_string(i);
    MakeFile("/", name.c_str());
    ASSERT_EQ(WriteInt32("/" + name, "level", i * 7 % 100), B_OK);
    objects.push_back(VnidOf("/" + name));
  }
  const std::vector<std::string> texts = {"level > 50", "level < 20 || level == 35",
                                          "level >= 10 && level <= 60 && name == f1*", "(<> level) && level != 44"};
  std::vector<FollowedQuery> followed;
  for (size_t i = 0; i < texts.size(); i++) followed.push_back(Follow(texts[i], static_cast<int32_t>(100 + i)));
  if (HasFailure()) return;

  std::atomic<bool> writing{true};
  std::atomic<int> failedWrites{0}, readerFaults{0}, churnFaults{0}, churnRounds{0};
  // Writers start once the readers and the churn run, and halfway wait for
  // the churn's first round: on a busy machine the writers could otherwise
  // be done before the others got their first turn. Their number of writes
  // stays what the queries' ports hold.
  constexpr int kOthers = 3;
  std::atomic<int> othersStarted{0};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w + 1));
      while (othersStarted.load() < kOthers) std::this_thread::yield();
      for (int i = 0; i < kWritesEach; i++) {
        if (i == kWritesEach / 2)
          while (churnRounds.load() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        vnode_id object = objects[random() % objects.size()];
        status_t status;
        if (random() % 8 == 0) {
          status = host.RemoveAttr(object, "level");
          if (status == B_ENTRY_NOT_FOUND) status = B_OK;
        } else {
          int32_t level = static_cast<int32_t>(random() % 100);
          size_t length = sizeof(level);
          status = host.WriteAttr(object, "level", B_INT32_TYPE, &level, &length, 0);
        }
        if (status != B_OK) failedWrites++;  // a lock given up under load changes nothing
      }
    });
  }
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&, r] {
      othersStarted++;
      while (writing) {
        std::vector<DirEntry> entries;
        status_t status = host.RunQuery(texts[r].c_str(), &entries);
        // An object whose key moves on ahead of the listing may be listed
        // twice; what comes must answer the query, which a fresh test shows
        // only without writers, so only the status is checked here.
        if (status != B_OK && status != B_EDEADLK) readerFaults++;
      }
    });
  }
  threads.emplace_back([&] {
    // A live query opened and closed again and again: once closed, its port
    // gets nothing more.
    othersStarted++;
    while (writing) {
      QueryHandle query;
      if (host.OpenLiveQuery("level > 30", 7, &query) != B_OK) {
        churnFaults++;
        continue;
      }
      if (host.CloseQuerySlot(query) != B_OK) churnFaults++;
      long queued = kernel::PortQueueLength(query.port);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (kernel::PortQueueLength(query.port) != queued) churnFaults++;
      host.FreeQuerySlot(&query);
      churnRounds++;
    }
  });
  for (int w = 0; w < kWriters; w++) threads[w].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); t++) threads[t].join();

  EXPECT_EQ(readerFaults.load(), 0);
  EXPECT_EQ(churnFaults.load(), 0);
  EXPECT_GT(churnRounds.load(), 0);
  EXPECT_LT(failedWrites.load(), kWriters * kWritesEach / 10) << LogText();
  for (size_t i = 0; i < followed.size(); i++) {
    SCOPED_TRACE(texts[i]);
    QueryHandle& query = *followed[i].query;
    EXPECT_EQ(kernel::PortOverflowCount(query.port), 0);
    std::vector<QueryUpdate> updates = Updates(query);
    for (const QueryUpdate& update : updates) EXPECT_EQ(update.token, query.token);
    int inconsistent = 0;
    std::set<vnode_id> replayed = ReplayOnStart(followed[i], updates, &inconsistent);
    EXPECT_EQ(inconsistent, 0);
    EXPECT_FALSE(updates.empty());
    std::vector<DirEntry> now;
    ASSERT_EQ(host.RunQuery(texts[i].c_str(), &now), B_OK) << LogText();
    EXPECT_EQ(replayed, Vnids(now));
  }
}

// Closing a live query while writers keep changing what it matches: once
// close has returned, nothing more reaches its port.
TEST_F(LiveQueryConcurrency, NoUpdateReachesAQueryOnceItsCloseReturned) {
  constexpr int kObjects = 20;
  for (int i = 0; i < kObjects; i++) MakeFile("/", ("g" + std::to_string(i)).c_str());
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    QueryHandle& query = OpenLive("colour == red");
    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++) {
      writers.emplace_back([&, w] {
        std::mt19937 random(static_cast<unsigned>(round * 10 + w));
        while (writing) {
          std::string path = "/g" + std::to_string(random() % kObjects);
          WriteText(path, "colour", random() % 2 ? "red" : "tan");
          written++;
        }
      });
    }
    while (written < 20) std::this_thread::yield();
    ASSERT_EQ(host.CloseQuerySlot(query), B_OK);
    const long queued = kernel::PortQueueLength(query.port);
    const int writtenAtClose = written;
    while (written < writtenAtClose + 40) std::this_thread::yield();
    writing = false;
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(kernel::PortQueueLength(query.port), queued);
    EXPECT_GT(queued, 0);
    ASSERT_EQ(host.FreeQuerySlot(&query), B_OK);
  }
  EXPECT_EQ(volume->liveQueryListHead, nullptr);
}

// Upkeep skips the live query list while no live query is listed. Creators
// run from the start with none listed; a live query opened meanwhile must
// hear of every file whose creation began after its opening returned (each
// creator sees the opening through an atomic flag, which orders it; each goes
// on past its files until it made some after the opening, which a busy
// machine may delay). A second query opened and closed again and again keeps
// the list's head changing.
TEST_F(LiveQueryConcurrency, QueryOpenedWhileUpkeepSkipsTheListHearsOfEveryLaterChange) {
  constexpr int kCreators = 4;
  constexpr int kFilesEach = 150;
  constexpr size_t kAfterEach = 10;
  for (int t = 0; t < kCreators; t++) MakeDirectory("", ("c" + std::to_string(t)).c_str());
  ASSERT_EQ(volume->liveQueryListHead, nullptr);
  std::atomic<bool> opened{false};
  std::atomic<int> created{0}, failed{0};
  std::vector<std::set<std::string>> mustHear(kCreators);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCreators; t++) {
    threads.emplace_back([&, t] {
      const vnode_id directory = VnidOf("/c" + std::to_string(t));
      for (int i = 0; i < kFilesEach || (mustHear[t].size() < kAfterEach && std::chrono::steady_clock::now() < giveUp);
           i++) {
        const bool after = opened.load(std::memory_order_acquire);
        const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        OpenFile file;
        if (host.Create(directory, name.c_str(), KOMU_O_RDWR, 0644, &file) != B_OK || host.Close(&file) != B_OK) {
          failed++;
          continue;
        }
        if (after) mustHear[t].insert(name);
        created++;
      }
    });
  }
  std::atomic<bool> churning{true};
  std::atomic<int> churnFaults{0};
  threads.emplace_back([&] {
    while (churning) {
      QueryHandle other;
      if (host.OpenLiveQuery("size > 100", 9, &other) != B_OK || host.CloseQuery(&other) != B_OK) churnFaults++;
    }
  });
  while (created < kCreators * kFilesEach / 4) std::this_thread::yield();
  QueryHandle& query = OpenLive("name == n*", 5);
  opened.store(true, std::memory_order_release);
  for (int t = 0; t < kCreators; t++) threads[t].join();
  churning = false;
  threads.back().join();

  EXPECT_EQ(failed.load(), 0) << LogText();
  EXPECT_EQ(churnFaults.load(), 0) << LogText();
  std::set<std::string> heard;
  for (const QueryUpdate& update : Updates(query)) {
    if (update.op == B_ENTRY_CREATED) heard.insert(update.name);
  }
  EXPECT_EQ(kernel::PortOverflowCount(query.port), 0);
  size_t expected = 0;
  for (int t = 0; t < kCreators; t++) {
    expected += mustHear[t].size();
    for (const std::string& name : mustHear[t]) EXPECT_EQ(heard.count(name), 1u) << name;
  }
  EXPECT_GT(expected, 0u);  // the opening came while creators were still at work
}

}  // namespace
