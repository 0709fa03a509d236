// Making and removing an index while other threads examine it: every answer
// is the index as it was at one moment or "not found", never a freed record.
//
// Writers of the index are left out on purpose: the rename and delete engine
// read-locks the index it deletes and later converts that lock, so a writer
// queued in between waits for a lock timeout (seconds) before either goes on.
#include <atomic>
#include <thread>
#include <vector>

#include "IndexFixture.h"

#include "attrindex/IndexManagement.h"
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

}  // namespace
