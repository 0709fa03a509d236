// The standard indices kept by many writers at once (these suites also run
// under ThreadSanitizer): threads create, write, rename (within and across
// directories) and delete files in directories of their own and in one
// shared directory, while readers run queries on name, size and
// last_modified and live queries follow. Replaying each live query's updates
// on its starting results gives exactly what matches at the end, every
// index holds its entries in entry order with one entry per object, and the
// consistency checker finds nothing.
#include "LiveQueryFixture.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attrindex/IndexMaintenance.h"
#include "support/ConsistencyChecker.h"
#include "volume/DiskVolume.h"

namespace {

class IndexUpkeepConcurrency : public LiveQueryFixture {
 protected:
  // Real time: the threads must not hit lock timeouts on a loaded machine.
  double KernelClockSpeed() const override { return 1; }

  FSO* StandardIndex(int slot) { return reinterpret_cast<FSO*>(static_cast<uintptr_t>(StandardIndexVnid(volume, slot))); }

  // An index's entries in walk order: (key text, object), and how often the
  // walk found an entry not above the one before it.
  struct IndexWalk {
    uint32_t type;
    std::vector<std::pair<std::string, FSO*>> entries;
    int outOfOrder = 0;
    bool hasLast = false;
    ThingRecord last;
    uintptr_t lastValue = 0;
  };
  static bool Visit(ThingRecord* key, uintptr_t* value, void* userData) {
    IndexWalk* walk = static_cast<IndexWalk*>(userData);
    if (walk->hasLast) {
      AVLDupCompareFunction compare = AVLDupGetComparisonFunctionForType(walk->type);
      int order = compare(&walk->last, key);
      if (order > 0 || (order == 0 && walk->lastValue >= *value)) walk->outOfOrder++;
    }
    walk->hasLast = true;
    walk->last = *key;
    walk->lastValue = *value;
    std::string text = walk->type == B_STRING_TYPE ? std::string(AVLDupThingText(key) ? AVLDupThingText(key) : "")
                                                   : std::to_string(key->int64Value);
    walk->entries.emplace_back(text, reinterpret_cast<FSO*>(*value));
    return true;
  }
  IndexWalk WalkIndex(int slot) {
    FSO* index = StandardIndex(slot);
    IndexWalk walk;
    walk.type = index->index.indexType;
    AVLDupIterate(index->index.keyTree, true, nullptr, 0, 0, false, nullptr, 0, 0, false, Visit, &walk);
    return walk;
  }
};

TEST_F(IndexUpkeepConcurrency, WritersReadersAndLiveQueriesAgreeWithTheIndicesAtTheEnd) {
  constexpr int kWriters = 6;  // the first half in directories of their own, the rest in one shared one
  constexpr int kFilesEach = 40;
  constexpr size_t kGrown = 150;
  MakeDirectory("/", "shared");
  for (int t = 0; t < kWriters / 2; t++) MakeDirectory("/", ("own" + std::to_string(t)).c_str());
  // Each index takes its keys sharded: the test is about those.
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    ASSERT_TRUE(AVLDupIsSharded(StandardIndex(slot)->index.keyTree)) << slot;
  }
  // One attribute each: renames in and out of "w*" and "x*", sizes on both
  // sides of 100, and dates, which move for directories too with every entry
  // made in them.
  const std::vector<std::string> texts = {"name == w*", "size >= 100", "name == x*", "last_modified > 1000"};
  std::vector<FollowedQuery> followed;
  for (size_t i = 0; i < texts.size(); i++) followed.push_back(Follow(texts[i], static_cast<int32_t>(200 + i)));
  if (HasFailure()) return;

  std::atomic<int> writing{kWriters};
  std::atomic<int> writerFaults{0}, readerFaults{0}, readerRounds{0};
  // Where each writer's files end up: path -> size.
  std::vector<std::map<std::string, size_t>> left(kWriters);
  const std::string data(kGrown, 'd');
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; t++) {
    threads.emplace_back([&, t] {
      const std::string home = t < kWriters / 2 ? "/own" + std::to_string(t) : std::string("/shared");
      const vnode_id homeVnid = VnidOf(home), sharedVnid = VnidOf("/shared");
      // Writers start once a reader has had its first round: on a busy
      // machine they could otherwise be done before the readers began.
      while (readerRounds.load() == 0) std::this_thread::yield();
      for (int i = 0; i < kFilesEach; i++) {
        const std::string name = "w" + std::to_string(t) + "-" + std::to_string(i);
        OpenFile file;
        if (host.Create(homeVnid, name.c_str(), KOMU_O_RDWR | KOMU_O_EXCL, 0644, &file) != B_OK) {
          writerFaults++;
          continue;
        }
        size_t size = 0;
        if (i % 3 == 0) {
          size_t length = i % 2 == 0 ? kGrown : 40;  // sizes on both sides of 100
          if (host.Write(file, 0, data.data(), &length) != B_OK) writerFaults++;
          size = length;
        }
        if (host.Close(&file) != B_OK) writerFaults++;
        std::string dir = home, leaf = name;
        vnode_id dirVnid = homeVnid;
        if (i % 4 == 1) {  // renamed out of "w*"
          std::string renamed = "x" + std::to_string(t) + "-" + std::to_string(i);
          if (host.Rename(dirVnid, leaf.c_str(), dirVnid, renamed.c_str()) != B_OK) writerFaults++;
          leaf = renamed;
        }
        if (i % 7 == 3 && homeVnid != sharedVnid) {  // moved to the shared directory
          if (host.Rename(dirVnid, leaf.c_str(), sharedVnid, leaf.c_str()) != B_OK) writerFaults++;
          dir = "/shared";
          dirVnid = sharedVnid;
        }
        if (i % 5 == 2) {
          if (host.Unlink(dirVnid, leaf.c_str()) != B_OK) writerFaults++;
          continue;
        }
        left[t][dir + "/" + leaf] = size;
      }
      writing--;
    });
  }
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&, r] {
      do {
        for (size_t q = static_cast<size_t>(r); q < texts.size(); q += 2) {
          std::vector<DirEntry> entries;
          // Under writers a listing may repeat an object whose key moved
          // ahead of it; only the status is checked here.
          status_t status = host.RunQuery(texts[q].c_str(), &entries);
          if (status != B_OK && status != B_EDEADLK) readerFaults++;
        }
        readerRounds++;
      } while (writing.load() > 0);
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(writerFaults.load(), 0) << LogText();
  EXPECT_EQ(readerFaults.load(), 0) << LogText();
  for (size_t i = 0; i < followed.size(); i++) {
    SCOPED_TRACE(texts[i]);
    QueryHandle& query = *followed[i].query;
    EXPECT_EQ(kernel::PortOverflowCount(query.port), 0);
    std::vector<QueryUpdate> updates = Updates(query);
    int inconsistent = 0;
    std::set<vnode_id> replayed = ReplayOnStart(followed[i], updates, &inconsistent);
    EXPECT_EQ(inconsistent, 0);
    EXPECT_FALSE(updates.empty());
    std::vector<DirEntry> now;
    ASSERT_EQ(host.RunQuery(texts[i].c_str(), &now), B_OK) << LogText();
    EXPECT_EQ(replayed, Vnids(now));
    host.CloseQuery(&query);  // its references to the indices go before the check
  }

  // Every index in entry order; the size index holds each file left once,
  // under its size, and nothing else.
  std::map<FSO*, size_t> expectedSizes;
  for (const auto& files : left) {
    for (const auto& [path, size] : files) expectedSizes[At(path)] = size;
  }
  for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
    SCOPED_TRACE(slot);
    IndexWalk walk = WalkIndex(slot);
    EXPECT_EQ(walk.outOfOrder, 0);
    EXPECT_EQ(static_cast<int32_t>(walk.entries.size()), AVLDupGetTreeCount(StandardIndex(slot)->index.keyTree));
    if (slot != STANDARD_INDEX_SIZE) continue;
    std::map<FSO*, size_t> found;
    for (const auto& [key, object] : walk.entries) {
      EXPECT_TRUE(found.emplace(object, std::stoull(key)).second) << "twice: " << key;
    }
    EXPECT_EQ(found, expectedSizes);
  }
  IndexWalk dates = WalkIndex(STANDARD_INDEX_LAST_MODIFIED);
  std::set<FSO*> dated;
  for (const auto& [key, object] : dates.entries) {
    EXPECT_TRUE(dated.insert(object).second) << "twice in last_modified: " << key;
    EXPECT_EQ(key, std::to_string(object->modificationDate));
  }
  for (const auto& [object, size] : expectedSizes) EXPECT_EQ(dated.count(object), 1u);
  std::vector<std::string> problems = consistency::Check(volume);
  EXPECT_TRUE(problems.empty()) << consistency::Join(problems);
}

}  // namespace
