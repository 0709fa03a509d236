// Sixteen threads renaming, linking and unlinking in a shared tree for a
// bounded time: no deadlock, no crash; afterwards the checker holds and
// every file is still reachable with its contents. Attempts and link
// creations take turns behind the volume's conversion gate, so at real
// kernel speed no write lock times out and nothing is retried.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "namespace/RenameFixture.h"

namespace {

constexpr int THREADS = 16;
constexpr int DIRECTORIES = 4;
constexpr auto RUN_TIME = std::chrono::milliseconds(1200);

}  // namespace

class RenameConcurrencyTest : public RenameFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }
};

TEST_F(RenameConcurrencyTest, SixteenThreadsRenameLinkAndUnlinkInOneTree) {
  for (int d = 0; d < DIRECTORIES; d++) MakeDirectory("", ("d" + std::to_string(d)).c_str());
  std::vector<FSO*> files;
  for (int t = 0; t < THREADS; t++) {
    std::string name = "f" + std::to_string(t) + "_0";
    files.push_back(MakeFileWith("d0", name.c_str(), "contents of file " + std::to_string(t)));
  }
  std::vector<vnode_id> dirs;
  for (int d = 0; d < DIRECTORIES; d++) dirs.push_back(VnidOf("d" + std::to_string(d)));
  const vnode_id rootVnid = VnidOf("");
  (void)rootVnid;

  std::atomic<int> done{0}, refused{0}, unexpected{0};
  auto deadline = std::chrono::steady_clock::now() + RUN_TIME;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t) + 1);
      // Each thread moves its own file among the shared directories and
      // keeps links to it there; names never collide across threads.
      int where = 0, version = 0;
      const vnode_id file = VnodeIDOf(files[t]);
      while (std::chrono::steady_clock::now() < deadline) {
        int to = static_cast<int>(random() % DIRECTORIES);
        std::string from = "f" + std::to_string(t) + "_" + std::to_string(version);
        std::string linkName = "l" + std::to_string(t) + "_" + std::to_string(random() % 3);
        status_t status;
        switch (random() % 3) {
          case 0: {
            std::string next = "f" + std::to_string(t) + "_" + std::to_string(version + 1);
            status = host.Rename(dirs[where], from.c_str(), dirs[to], next.c_str());
            if (status == B_OK) {
              where = to;
              version++;
            }
            break;
          }
          case 1:
            status = host.Link(dirs[to], linkName.c_str(), file);
            if (status == B_FILE_EXISTS) status = B_OK;
            break;
          default:
            status = host.Unlink(dirs[to], linkName.c_str());
            if (status == B_ENTRY_NOT_FOUND) status = B_OK;
            break;
        }
        if (status == B_OK) {
          done++;
        } else if (status == B_EDEADLK) {
          refused++;
        } else {
          unexpected++;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0) << LogText();
  EXPECT_EQ(refused.load(), 0) << LogText();
  EXPECT_EQ(LogCount("timed out"), 0) << LogText();
  EXPECT_GT(done.load(), THREADS);
  ExpectConsistent("after the threads");
  std::vector<std::string> ignored;
  std::map<const FSO*, std::string> pathOf;
  for (const consistency::ReachedObject& r : consistency::ReachableObjects(volume, &ignored)) pathOf[r.object] = r.path;
  for (int t = 0; t < THREADS; t++) {
    ASSERT_EQ(pathOf.count(files[t]), 1u) << "file " << t << " was lost";
    EXPECT_EQ(ContentsOf(pathOf[files[t]].substr(1)), "contents of file " + std::to_string(t));
  }
}

// At real kernel speed: attempts that share objects take turns instead of
// waiting for each other's read units, so no write lock ever times out.
class RenameTurnsConcurrencyTest : public RenameFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }
};

TEST_F(RenameTurnsConcurrencyTest, RenamesInOneDirectoryNeverWaitForEachOthersLocks) {
  constexpr int kRenamers = 4;
  constexpr int kRenamesEach = 200;
  MakeDirectory("", "shared");
  for (int t = 0; t < kRenamers; t++) MakeFile("shared", ("t" + std::to_string(t) + "_0").c_str());
  const vnode_id shared = VnidOf("shared");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRenamers; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRenamesEach; i++) {
        std::string from = "t" + std::to_string(t) + "_" + std::to_string(i);
        std::string to = "t" + std::to_string(t) + "_" + std::to_string(i + 1);
        if (host.Rename(shared, from.c_str(), shared, to.c_str()) != B_OK) failures++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << LogText();
  EXPECT_EQ(LogCount("timed out"), 0);
  EXPECT_EQ(LogCount("Trying again"), 0);
  for (int t = 0; t < kRenamers; t++) {
    EXPECT_TRUE(Exists("shared/t" + std::to_string(t) + "_" + std::to_string(kRenamesEach)));
  }
  ExpectConsistent("after the renames");
}
