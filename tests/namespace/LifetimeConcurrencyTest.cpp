// Fields read without the object's lock while other threads replace them:
// extra-parent arrays grown by links while creations format their target,
// and names swapped while diagnostics and true paths are made. Run under
// TSan (no report) and ASan (no use after free).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NamespaceFixture.h"
#include "volume/Locks.h"

namespace {

class LifetimeConcurrency : public NamespaceFixture {
 protected:
  // Real time: the threads must not hit lock timeouts on a loaded machine.
  double KernelClockSpeed() const override { return 1; }
};

int ExtraParentCount(const FSO* fso) {
  int count = 0;
  while (fso->extraParents != nullptr && fso->extraParents[count] != nullptr) count++;
  return count;
}

// Half the threads link into directories of their own, each link replacing
// the target's extraParents array under the target's lock; the other half
// create over the target's name in its own directory, which formats the
// target (with its extra parents) under that directory's lock only, and over
// shared file names, which makes or opens the same files.
TEST_F(LifetimeConcurrency, LinkingAndCreatingOverTheSameNames) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  FSO* target = MakeDirectory("", "target");
  vnode_id targetVnid = VnidOf("target");
  std::vector<vnode_id> homes;
  for (int t = 0; t < kThreads / 2; t++) {
    std::string name = "home" + std::to_string(t);
    MakeDirectory("", name.c_str());
    homes.push_back(VnidOf(name));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        if (t % 2 == 0) {
          std::string name = "link" + std::to_string(round);
          if (host.Link(homes[t / 2], name.c_str(), targetVnid) != B_OK) failures++;
        } else {
          OpenFile file;
          if (host.Create(host.rootVnid(), "target", KOMU_O_RDWR, 0644, &file) != B_IS_A_DIRECTORY) failures++;
          std::string shared = "file" + std::to_string(round % 4);
          if (host.Create(host.rootVnid(), shared.c_str(), KOMU_O_RDWR, 0644, &file) != B_OK) {
            failures++;
          } else if (host.Close(&file) != B_OK) {
            failures++;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << LogText();
  EXPECT_EQ(ExtraParentCount(target), kThreads / 2 * kRounds);
  for (int i = 0; i < 4; i++) {
    vnode_id vnid = 0;
    EXPECT_EQ(host.Lookup("file" + std::to_string(i), &vnid), B_OK);
  }
  EXPECT_EQ(LogCount("Bug!"), 0) << LogText();
}

// One thread renames an object back and forth (as the rename engine and the
// volume rename do, under the object's write lock) while others describe it
// and build true paths through it.
TEST_F(LifetimeConcurrency, NamesSwappedWhileDiagnosticsAndPathsAreMade) {
  FSO* directory = MakeDirectory("", "moving");
  FSO* child = MakeFile("moving", "child");
  const std::string shortName = "m";
  const std::string longName(200, 'n');
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(directory), &node), B_OK);
  ASSERT_EQ(WriteLock(directory), B_OK);
  ASSERT_EQ(ReplaceTrueName(volume, directory, shortName.c_str()), B_OK);
  ASSERT_EQ(WriteUnlock(directory), B_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> badTexts{0};
  std::atomic<int> readRounds{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&] {
      char path[TRUE_PATH_AREA_SIZE];
      while (!stop.load()) {
        std::string text = FSOAsString(directory);
        if (text.find("(" + shortName + ")") == std::string::npos &&
            text.find("(" + longName + ")") == std::string::npos)
          badTexts++;
        if (GetTruePath(volume, child, path, sizeof(path)) != B_OK) {
          badTexts++;
          continue;
        }
        std::string got = path;
        if (got != "/RAM/" + shortName + "/child" && got != "/RAM/" + longName + "/child") badTexts++;
        readRounds++;
      }
    });
  }
  // Renames go on until the readers have had many goes at every stage.
  for (int i = 0; i < 200000 && (i < 2000 || readRounds.load() < 4000); i++) {
    ASSERT_EQ(WriteLock(directory), B_OK);
    EXPECT_EQ(ReplaceTrueName(volume, directory, (i % 2 == 0 ? shortName : longName).c_str()), B_OK);
    ASSERT_EQ(WriteUnlock(directory), B_OK);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(badTexts.load(), 0);
  // Put the entry's key back in step with the name for the consistency of unmount.
  ASSERT_EQ(WriteLock(directory), B_OK);
  EXPECT_EQ(ReplaceTrueName(volume, directory, "moving"), B_OK);
  ASSERT_EQ(WriteUnlock(directory), B_OK);
  kernel::put_vnode(volume->nsid, VnodeIDOf(directory));
}

}  // namespace
