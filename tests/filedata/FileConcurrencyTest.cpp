// Eight threads create, write, read back and verify their own files in one
// directory at the same time: no data may be lost or mixed up, no call may
// deadlock, and the volume's total must equal the sum of the file sizes.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filedata/FileFixture.h"

namespace {

class FileConcurrencyTest : public FileFixture {
 protected:
  // Real time: the lock timeouts of a busy directory must not be sped up.
  double KernelClockSpeed() const override { return 1; }
};

constexpr int kThreads = 8;
constexpr int kFilesPerThread = 250;

// The contents of one file: its own name repeated to a length that differs
// from file to file, so that a mixed-up or short read shows.
std::string ContentsOf(const std::string& name, int number) {
  std::string text;
  size_t length = 100 + static_cast<size_t>(number * 37 % 3000);
  while (text.size() < length) text += name + ";";
  text.resize(length);
  return text;
}

TEST_F(FileConcurrencyTest, EightThreadsCreateWriteAndVerifyTheirOwnFiles) {
  std::atomic<int> failures{0};
  std::atomic<int64_t> bytes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesPerThread && failures == 0; i++) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::string text = ContentsOf(name, i);
        OpenFile file;
        if (host.Create(host.rootVnid(), name.c_str(), KOMU_O_RDWR | KOMU_O_EXCL, 0644, &file) != B_OK) {
          failures++;
          break;
        }
        // In two pieces, the second one appended.
        size_t half = text.size() / 2;
        size_t length = half;
        bool ok = host.Write(file, 0, text.data(), &length) == B_OK && length == half;
        length = text.size() - half;
        ok = ok && host.Write(file, static_cast<off_t>(half), text.data() + half, &length) == B_OK &&
             length == text.size() - half;
        vnode_id vnid = file.vnid;
        ok = host.Close(&file) == B_OK && ok;
        OpenFile again;
        ok = ok && host.Open(vnid, KOMU_O_RDONLY, &again) == B_OK;
        if (ok) {
          std::string back(text.size() + 10, '\0');
          length = back.size();
          ok = host.Read(again, 0, back.data(), &length) == B_OK && length == text.size() &&
               back.compare(0, length, text) == 0;
          ok = host.Close(&again) == B_OK && ok;
        }
        if (!ok) failures++;
        bytes += static_cast<int64_t>(text.size());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0) << LogText();
  EXPECT_EQ(AVLDupGetTreeCount(root->directory.entries), kThreads * kFilesPerThread + 1);  // + ".Indices"
  EXPECT_EQ(static_cast<int64_t>(Total()), bytes.load());
  EXPECT_EQ(LogCount("deadlock"), 0);
}

}  // namespace
