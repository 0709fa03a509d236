// Threads trading a file and a directory between two directories over and
// over, while readers look the names up and stat the directories for a
// bounded time: a name that is exchanged never goes missing (an exchange is
// one step, not two renames), every lookup finds a file or a directory, a
// directory's link count stays within what its entries allow, no write lock
// times out, and afterwards the checker holds (every directory's count of
// subdirectories included).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "namespace/RenameFixture.h"

namespace {

constexpr int EXCHANGERS = 4;
constexpr int READERS = 4;
constexpr auto RUN_TIME = std::chrono::milliseconds(800);

}  // namespace

class ExchangeConcurrencyTest : public RenameFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }
};

TEST_F(ExchangeConcurrencyTest, ExchangedNamesNeverGoMissing) {
  MakeDirectory("", "p");
  MakeDirectory("", "q");
  for (int t = 0; t < EXCHANGERS; t++) {
    std::string suffix = std::to_string(t);
    MakeFileWith("p", ("a" + suffix).c_str(), "file " + suffix);
    MakeDirectory("q", ("b" + suffix).c_str());
  }
  const vnode_id p = VnidOf("p"), q = VnidOf("q");
  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0}, exchangeFailures{0}, missing{0}, badCounts{0}, lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < EXCHANGERS; t++) {
    threads.emplace_back([&, t] {
      std::string a = "a" + std::to_string(t), b = "b" + std::to_string(t);
      while (!stop) {
        status_t status = host.RenameWithFlags(p, a.c_str(), q, b.c_str(), KOMU_RENAME_EXCHANGE);
        if (status == B_OK) {
          exchanges++;
        } else {
          exchangeFailures++;
        }
      }
    });
  }
  for (int r = 0; r < READERS; r++) {
    threads.emplace_back([&, r] {
      int t = r % EXCHANGERS;
      std::string a = "a" + std::to_string(t), b = "b" + std::to_string(t);
      while (!stop) {
        for (auto [dir, name] : {std::pair{p, a}, std::pair{q, b}}) {
          vnode_id found = 0;
          if (host.Walk(dir, name.c_str(), &found) != B_OK) {
            missing++;
            continue;
          }
          lookups++;
          host.Put(found);
          komuhost::Volume::StatInfo st;
          // Each directory holds from none to all of the exchanged directories.
          if (host.Stat(dir, &st) != B_OK || st.nlink < 2 || st.nlink > 2 + EXCHANGERS) badCounts++;
        }
      }
    });
  }
  std::this_thread::sleep_for(RUN_TIME);
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(missing.load(), 0) << "an exchanged name was missing for a moment";
  EXPECT_EQ(badCounts.load(), 0);
  EXPECT_EQ(exchangeFailures.load(), 0) << LogText();
  EXPECT_EQ(LogCount("timed out"), 0) << LogText();
  EXPECT_GT(exchanges.load(), EXCHANGERS);
  EXPECT_GT(lookups.load(), READERS);
  ExpectConsistent("after the exchanges");
  // Each pair traded places an even or an odd number of times; either way
  // the file is under one of the two names with its contents.
  for (int t = 0; t < EXCHANGERS; t++) {
    std::string suffix = std::to_string(t);
    FSO* atA = At("p/a" + suffix);
    FSO* atB = At("q/b" + suffix);
    ASSERT_NE(atA->kind, atB->kind);
    EXPECT_EQ(ContentsOf(atA->kind == FSO_KIND_FILE ? "p/a" + suffix : "q/b" + suffix), "file " + suffix);
  }
}
