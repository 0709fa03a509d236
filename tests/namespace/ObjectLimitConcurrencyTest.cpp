// The object limit taken by many threads at once: creations and deletions
// racing near the limit never let the count pass it, refuse only when it is
// reached, and leave the count equal to the objects there are. Run under TSan.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NamespaceFixture.h"
#include "support/ConsistencyChecker.h"
#include "volume/VolumeLimits.h"

namespace {

class ObjectLimitConcurrency : public NamespaceFixture {
 protected:
  // Real time: the threads must not hit lock timeouts on a loaded machine.
  double KernelClockSpeed() const override { return 1; }
};

// Each thread makes files in its own directory until refused, deletes a few
// and makes them again while the others may still be making theirs: in all,
// exactly the free slots end up taken, and no refusal is anything but
// B_DEVICE_FULL.
TEST_F(ObjectLimitConcurrency, RacingCreatesTakeExactlyTheFreeSlots) {
  constexpr int kThreads = 8;
  constexpr int kFree = 100;
  constexpr int kGivenBack = 3;
  std::vector<vnode_id> homes;
  for (int t = 0; t < kThreads; t++) {
    std::string name = "home" + std::to_string(t);
    MakeDirectory("", name.c_str());
    homes.push_back(VnidOf(name));
  }
  const int64_t limit = ObjectCountOf(volume) + kFree;
  ASSERT_EQ(host.SetObjectLimit(limit), B_OK);
  std::atomic<int> created{0};
  std::atomic<int> removed{0};
  std::atomic<int> unexpected{0};
  std::atomic<int64_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      auto create = [&](const std::string& name) {
        OpenFile file;
        status_t status = host.Create(homes[t], name.c_str(), KOMU_O_RDWR, 0644, &file);
        int64_t count = ObjectCountOf(volume);
        int64_t seen = highest.load();
        while (count > seen && !highest.compare_exchange_weak(seen, count)) {
        }
        if (status == B_OK) {
          created++;
          if (host.Close(&file) != B_OK) unexpected++;
          return true;
        }
        if (status != B_DEVICE_FULL) unexpected++;
        return false;
      };
      int mine = 0;
      while (create("f" + std::to_string(mine))) mine++;
      int back = mine < kGivenBack ? mine : kGivenBack;
      for (int i = 0; i < back; i++) {
        if (host.Unlink(homes[t], ("f" + std::to_string(i)).c_str()) == B_OK) {
          removed++;
        } else {
          unexpected++;
        }
      }
      for (int i = 0; i < back; i++) create("f" + std::to_string(i));  // unless another thread was quicker
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(created.load() - removed.load(), kFree);
  EXPECT_LE(highest.load(), limit);
  EXPECT_EQ(ObjectCountOf(volume), limit);
  std::vector<std::string> problems = consistency::Check(volume);
  EXPECT_TRUE(problems.empty()) << consistency::Join(problems);
}

}  // namespace
