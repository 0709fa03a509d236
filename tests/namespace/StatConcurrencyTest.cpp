// Stat from many threads: stats of one file with a pending size must not
// wait for one another's read locks, and size changes of different files keep
// the volume's total exact.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "namespace/StatFixture.h"
#include "filedata/FileOperations.h"
#include "volume/Locks.h"

namespace {

class StatConcurrencyTest : public StatFixture {
 protected:
  // Threads that must never time out on a loaded machine run at real time.
  double KernelClockSpeed() const override { return 1; }
};

TEST_F(StatConcurrencyTest, ConcurrentStatsOfAPendingSizePublishItOnceWithoutTimeouts) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  OpenFile file = CreateFile("shared");
  FSO* fso = FileOf(file);
  std::barrier start(kThreads + 1);
  std::barrier done(kThreads + 1);
  std::atomic<int> wrongSizes{0};
  std::atomic<int> failures{0};
  std::atomic<uint32_t> expected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; round++) {
        start.arrive_and_wait();
        komu_stat record;
        if (KOMU_rstat(volume, fso, &record) != B_OK) failures++;
        if (record.size != static_cast<int64_t>(expected.load())) wrongSizes++;
        done.arrive_and_wait();
      }
    });
  }
  int published = 0;
  for (int round = 0; round < kRounds; round++) {
    kernel::ClearNotifications();
    WritePending(file, "0123456789", 10 * round);
    expected = 10 * (round + 1);
    // Every stat queues for its read lock behind a writer, so that all of them
    // get their read locks at once and all find the size pending.
    ASSERT_EQ(WriteLock(fso), B_OK);
    start.arrive_and_wait();
    while (kernel::SemaphoreWaiterCount(fso->semaphoreID) < kThreads) std::this_thread::yield();
    ASSERT_EQ(WriteUnlock(fso), B_OK);
    done.arrive_and_wait();
    published += StatChangedCount(file.vnid) == 1 ? 1 : 0;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrongSizes.load(), 0) << "every stat sees the size caught up by itself or another";
  EXPECT_EQ(published, kRounds) << "one notification per catch-up";
  EXPECT_FALSE(LogContains("timed out")) << LogText();
  EXPECT_TRUE(SizeIndexHolds(fso, 10 * kRounds));
  EXPECT_EQ(kernel::SemaphoreFreeUnits(fso->semaphoreID), LOCK_CAPACITY);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(StatConcurrencyTest, SizeChangesOfManyFilesKeepTheTotalExact) {
  constexpr int kThreads = 4;
  constexpr int kChanges = 300;
  std::vector<OpenFile> handles;  // keep the files loaded, as the kernel would while they are used
  std::vector<vnode_id> files;
  for (int t = 0; t < kThreads; t++) {
    handles.push_back(CreateFile(("f" + std::to_string(t)).c_str()));
    files.push_back(handles.back().vnid);
  }
  const int64_t total = Total();
  LeaveRoom(kThreads * 3000);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      FSO* own = FSOOf(files[t]);
      FSO* neighbour = FSOOf(files[(t + 1) % kThreads]);
      komu_stat record{};
      for (int i = 0; i < kChanges; i++) {
        record.size = (i * 7919 + t * 13) % 4000;  // sometimes past this thread's share
        status_t status = KOMU_wstat(volume, own, &record, WSTAT_SIZE);
        if (status != B_OK) unexpected++;
        // A byte at the new end makes the file hold memory again.
        size_t one = 1;
        if (record.size > 0) {
          status = KOMU_write(volume, handles[t].node, handles[t].cookie, record.size - 1, "x", &one);
          if (status != B_OK && status != B_DEVICE_FULL) unexpected++;
        }
        komu_stat seen;
        if (KOMU_rstat(volume, neighbour, &seen) != B_OK || seen.size < 0 || seen.size >= 4000) unexpected++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0) << LogText();
  int64_t sum = 0;
  for (vnode_id vnid : files) {
    FSO* fso = FSOOf(vnid);
    sum += fso->file.heldSize;
    EXPECT_EQ(fso->file.publishedSize, fso->file.dataSize);
    EXPECT_TRUE(SizeIndexHolds(fso, fso->file.dataSize));
    EXPECT_EQ(KeysFor(STANDARD_INDEX_SIZE, fso), 1);
  }
  EXPECT_EQ(Total(), total + sum);
  EXPECT_LE(Total(), volume->maxTotalFileSize);
  for (OpenFile& handle : handles) EXPECT_EQ(host.Close(&handle), B_OK);
}

// Diagnostics show an object's mode, owner and group without its lock while
// wstat changes them: every text shows whole values, each an old or a new one.
TEST_F(StatConcurrencyTest, DiagnosticTextsOfAnObjectWhoseModeAndOwnersChangeShowWholeValues) {
  OpenFile file = CreateFile("shown");
  FSO* fso = FileOf(file);
  const std::string prefix = std::string(FSOAsString(fso)).substr(0, std::string(FSOAsString(fso)).find(") ") + 2);
  komu_stat values[2] = {};
  values[0].mode = 0644, values[0].uid = 1, values[0].gid = 2;
  values[1].mode = 0755, values[1].uid = 3, values[1].gid = 4;
  std::vector<std::string> shown;
  for (const char* mode : {"---rw-r--r--", "---rwxr-xr-x"})
    for (const char* uid : {"U1", "U3"})
      for (const char* gid : {"G2", "G4"}) shown.push_back(prefix + mode + " " + uid + " " + gid);
  ASSERT_EQ(KOMU_wstat(volume, fso, &values[0], WSTAT_MODE | WSTAT_UID | WSTAT_GID), B_OK) << LogText();

  std::barrier start(2);
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, oddTexts{0}, texts{0};
  std::thread writer([&] {
    start.arrive_and_wait();
    // Pairs of changes, until the reader has built a few thousand texts.
    for (int i = 0; i < 1000 || (texts.load() < 5000 && i < 100000); i += 2)
      for (const komu_stat& value : {values[1], values[0]})
        if (KOMU_wstat(volume, fso, &value, WSTAT_MODE | WSTAT_UID | WSTAT_GID) != B_OK) failures++;
    writing = false;
  });
  start.arrive_and_wait();
  while (writing.load()) {
    std::string text = FSOAsString(fso);
    texts++;
    if (std::find(shown.begin(), shown.end(), text) == shown.end() && oddTexts++ == 0) ADD_FAILURE() << text;
  }
  writer.join();
  EXPECT_EQ(failures.load(), 0) << LogText();
  EXPECT_EQ(oddTexts.load(), 0);
  EXPECT_GT(texts.load(), 0);
  EXPECT_EQ(FSOAsString(fso), shown.front()) << "the last change shows in full";
  EXPECT_EQ(host.Close(&file), B_OK);
}

}  // namespace
