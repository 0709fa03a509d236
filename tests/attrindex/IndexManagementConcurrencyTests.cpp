// Making and removing an index while other threads examine it: every answer
// is the index as it was at one moment or "not found", never a freed record.
// And while other threads write it, or make and remove indices of their own:
// nobody waits out a lock timeout.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "IndexFixture.h"

#include "attrindex/IndexManagement.h"
#include "filedata/FileOperations.h"
#include "kernel/IndexInfo.h"

namespace {

class IndexManagementConcurrency : public RealTimeIndexFixture {};

TEST_F(IndexManagementConcurrency, StatWhileTheIndexComesAndGoes) {
  constexpr int kRounds = 100;
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> seen{0};
  std::atomic<int> statsStarted{0};

  std::thread indexer([&] {
    while (statsStarted < 2) std::this_thread::yield();
    for (int round = 0; round < kRounds; round++) {
      if (host.RemoveIndex("size") != B_OK) unexpected++;
      if (host.CreateIndex("size", round % 2 ? B_UINT64_TYPE : B_INT32_TYPE) != B_OK) unexpected++;
    }
    done = true;
  });
  std::vector<std::thread> examiners;
  for (int t = 0; t < 2; t++) {
    examiners.emplace_back([&] {
      statsStarted++;
      while (!done) {
        index_info info;
        status_t status = host.StatIndex("size", &info);
        if (status == B_ENTRY_NOT_FOUND) continue;
        uint32_t type = info.type;
        int64_t size = info.size;
        if (status != B_OK || (type != B_UINT64_TYPE && type != B_INT32_TYPE) || size != 0) unexpected++;
        seen++;
      }
    });
  }
  indexer.join();
  for (std::thread& examiner : examiners) examiner.join();

  EXPECT_EQ(unexpected.load(), 0) << LogText();
  EXPECT_GT(seen.load(), 0);
  EXPECT_FALSE(LogContains("Bug!")) << LogText();
  FSO* size = FindEntryInDirectory(IndicesDirectory(), "size");
  ASSERT_TRUE(IsValidFSO(size));
  EXPECT_EQ(StandardIndexVnid(volume, STANDARD_INDEX_SIZE), VnodeIDOf(size));
}

// The delete engine read-locks the index it deletes and converts that lock
// later; files growing meanwhile queue for the index's write lock, and a
// second thread makes and removes an index of its own (a second converter of
// the indices directory) while attribute writes keep that index up to date
// (they hold the indices directory while they wait for the index). Every
// call finishes well within one write-lock timeout.
TEST_F(IndexManagementConcurrency, WritersAndASecondIndexerWhileTheIndexComesAndGoes) {
  constexpr int kRounds = 30;
  constexpr int kThreads = 6;
  constexpr bigtime_t kQuickCall = 1500000;  // far below a 3-second write-lock timeout
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> writes{0};
  std::atomic<int> attributeWrites{0};
  std::atomic<int> started{0};
  std::vector<bigtime_t> longest(kThreads, 0);
  std::vector<vnode_id> tagged;
  for (int i = 0; i < 2; i++) {
    komuhost::Volume::OpenFile file;
    ASSERT_EQ(host.Create(host.rootVnid(), ("tagged" + std::to_string(i)).c_str(), KOMU_O_RDWR, 0644, &file), B_OK);
    tagged.push_back(file.vnid);
    ASSERT_EQ(host.Close(&file), B_OK);
  }
  auto timed = [&](int thread, status_t status, bigtime_t start) {
    longest[thread] = std::max(longest[thread], kernel::system_time() - start);
    if (status != B_OK) failures++;
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (started.load() < kThreads - 1) std::this_thread::yield();
    for (int round = 0; round < kRounds; round++) {
      bigtime_t start = kernel::system_time();
      timed(0, host.RemoveIndex("size"), start);
      start = kernel::system_time();
      timed(0, host.CreateIndex("size", B_UINT64_TYPE), start);
    }
    done = true;
  });
  threads.emplace_back([&] {
    started++;
    for (int round = 0; !done; round++) {
      bigtime_t start = kernel::system_time();
      timed(1, host.CreateIndex("extra", B_INT32_TYPE), start);
      start = kernel::system_time();
      timed(1, host.RemoveIndex("extra"), start);
    }
  });
  for (int t = 2; t < 4; t++) {
    threads.emplace_back([&, t] {
      const std::string data(100, 'x');
      started++;
      // At least one round each: the indexer may finish before a writer starts.
      for (int round = 0; round == 0 || !done; round++) {
        const std::string name = "f" + std::to_string(t) + "_" + std::to_string(round);
        komuhost::Volume::OpenFile file;
        bigtime_t start = kernel::system_time();
        status_t status = host.Create(host.rootVnid(), name.c_str(), KOMU_O_RDWR, 0644, &file);
        timed(t, status, start);
        if (status != B_OK) continue;
        size_t length = data.size() * static_cast<size_t>(1 + round % 3);
        const std::string bytes(length, 'y');
        start = kernel::system_time();
        timed(t, host.Write(file, 0, bytes.data(), &length), start);
        start = kernel::system_time();
        timed(t, host.Close(&file), start);
        start = kernel::system_time();
        timed(t, host.Unlink(host.rootVnid(), name.c_str()), start);
        writes++;
      }
    });
  }
  for (int t = 4; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      started++;
      for (int32_t round = 0; round == 0 || !done; round++) {
        size_t length = sizeof(round);
        bigtime_t start = kernel::system_time();
        timed(t, host.WriteAttr(tagged[t - 4], "extra", B_INT32_TYPE, &round, &length, 0), start);
        attributeWrites++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0) << LogText();
  EXPECT_GT(writes.load(), 0);
  EXPECT_GT(attributeWrites.load(), 0);
  for (int t = 0; t < kThreads; t++) EXPECT_LT(longest[t], kQuickCall) << "thread " << t;
  EXPECT_FALSE(LogContains("timed out")) << LogText();
  EXPECT_FALSE(LogContains("Trying again")) << LogText();
  EXPECT_FALSE(LogContains("Bug!")) << LogText();
  FSO* size = FindEntryInDirectory(IndicesDirectory(), "size");
  ASSERT_TRUE(IsValidFSO(size));
  EXPECT_EQ(StandardIndexVnid(volume, STANDARD_INDEX_SIZE), VnodeIDOf(size));
  EXPECT_EQ(FindEntryInDirectory(IndicesDirectory(), "extra"), nullptr);
}

}  // namespace
