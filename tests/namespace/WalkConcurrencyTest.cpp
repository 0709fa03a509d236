// Lookups running at once with each other and with changes of the directory
// they search: every lookup of an existing name succeeds, link texts stay
// whole, and every reference is given back.
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NamespaceFixture.h"

namespace {

class WalkConcurrencyTest : public NamespaceFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }  // no lock may time out here
};

TEST_F(WalkConcurrencyTest, LookupsBesideCreationsInTheSameDirectory) {
  constexpr int kFiles = 16;
  constexpr int kReaders = 4;
  constexpr int kRounds = 150;
  constexpr int kCreations = 40;
  FSO* dir = MakeDirectory("", "d");
  std::vector<FSO*> files;
  for (int i = 0; i < kFiles; i++) files.push_back(MakeFile("d", ("f" + std::to_string(i)).c_str()));
  MakeLink("d", "q", "d/f0");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; i++) {
        vnode_id vnid = 0;
        int n = (i + r) % kFiles;
        if (host.Lookup("d/f" + std::to_string(n), &vnid) != B_OK || FSOOf(vnid) != files[n]) failures++;
        std::optional<std::string> text;
        if (host.Walk(VnodeIDOf(dir), "q", &vnid, &text) != B_OK || text != std::optional<std::string>("/RAM/d/f0")) {
          failures++;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kCreations; i++) {
      OpenFile file;
      if (host.Create(VnodeIDOf(dir), ("g" + std::to_string(i)).c_str(), KOMU_O_RDWR, 0644, &file) != B_OK ||
          host.Close(&file) != B_OK) {
        failures++;
      }
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0) << LogText();
  EXPECT_EQ(Held(dir), 0);
  for (FSO* file : files) EXPECT_EQ(Held(file), 0);
  vnode_id last = 0;
  EXPECT_EQ(host.Lookup("d/g" + std::to_string(kCreations - 1), &last), B_OK);
}

}  // namespace
