// A name that exists can always be read through, while one thread keeps
// making a file F, linking L to it and unlinking F (the file then merges
// into L, taking its name) and L: readers that looked L up just before the
// merge hold the link merged away, and what they read through it must be
// the file now named L, never an error. Run under TSan and ASan too (the
// merger is deleted and freed while readers still hold the mergee).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "namespace/RenameFixture.h"

namespace {

class MergedLinkConcurrency : public RenameFixture {
 protected:
  // Real time: the threads must not hit lock timeouts on a loaded machine.
  double KernelClockSpeed() const override { return 1; }
};

TEST_F(MergedLinkConcurrency, ReadersOfALinkWhoseTargetLosesItsNameAlwaysReachTheFile) {
  constexpr int kRounds = 3000;
  constexpr int kReaders = 3;
  vnode_id root = host.rootVnid();
  const std::string rootPath = TruePath(At(""));
  const std::string truePathOfF = rootPath + "/F";
  const std::string truePathOfL = rootPath + "/L";
  const std::string deletedL = std::string("/") + g_NoParentsDirectoryName + "/L";
  std::atomic<bool> done{false};
  std::atomic<int> writerFailures{0};
  std::atomic<int> readerFailures{0};
  std::atomic<int> linksReadAfterMerge{0};
  std::string firstFailure;
  std::atomic<bool> failureNoted{false};
  auto noteFailure = [&](const std::string& what) {
    readerFailures++;
    if (!failureNoted.exchange(true)) firstFailure = what;
  };

  std::thread writer([&] {
    for (int round = 0; round < kRounds; round++) {
      OpenFile file;
      if (host.Create(root, "F", KOMU_O_RDWR, 0644, &file) != B_OK) {
        writerFailures++;
        continue;
      }
      size_t length = 5;
      if (host.Write(file, 0, "hello", &length) != B_OK) writerFailures++;
      vnode_id fileVnid = file.vnid;
      if (host.Link(root, "L", fileVnid) != B_OK) writerFailures++;
      if (host.Close(&file) != B_OK) writerFailures++;
      if (host.Unlink(root, "F") != B_OK) writerFailures++;
      if (host.Unlink(root, "L") != B_OK) writerFailures++;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&] {
      while (!done) {
        for (const char* name : {"F", "L"}) {
          vnode_id found = 0;
          status_t status = host.Walk(root, name, &found);
          if (status == B_ENTRY_NOT_FOUND) continue;
          if (status != B_OK) {
            noteFailure(std::string("walk ") + name + ": " + std::to_string(status));
            continue;
          }
          if (FSOOf(found)->kind == FSO_KIND_QELT_LINK) {
            std::string text;
            bool removed = kernel::VnodeIsRemoved(volume->nsid, found);
            status = host.komuhost::Volume::ReadLink(found, &text);
            if (status != B_OK) {
              noteFailure(std::string("readlink ") + name + ": " + std::to_string(status));
            } else if (text != truePathOfF && text != truePathOfL && text != deletedL) {
              noteFailure("readlink " + std::string(name) + " gave " + text);
            } else if (removed) {
              linksReadAfterMerge++;
            }
          }
          host.Put(found);
        }
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(writerFailures.load(), 0) << LogText();
  EXPECT_EQ(readerFailures.load(), 0) << firstFailure << "\n" << LogText();
  EXPECT_FALSE(Exists("F"));
  EXPECT_FALSE(Exists("L"));
  ExpectConsistent("after the loop");
  EXPECT_EQ(PoolBytes(), freshPoolBytes);
  RecordProperty("links_read_after_their_merge", linksReadAfterMerge.load());
}

}  // namespace
