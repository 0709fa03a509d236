// Readers reading attributes while writers write, rename and remove them on
// the same objects: a reader sees each value whole or not at all, and the
// index ends holding exactly the values that remain.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "AttributeFixture.h"

namespace {

class AttributeConcurrency : public AttributeFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }  // no lock may time out here

  // A self-describing value: the fill byte, the fill length in four digits,
  // then that many fill bytes. Shorter values written over longer ones keep
  // the longer one's tail, which the check ignores.
  static std::string Value(char fill, int length) {
    char header[8];
    snprintf(header, sizeof(header), "%c%04d", fill, length);
    return header + std::string(static_cast<size_t>(length), fill);
  }
  // True when value starts with a whole value as Value makes them.
  static bool IsWhole(const std::string& value) {
    if (value.size() < 5) return false;
    int length = std::atoi(value.substr(1, 4).c_str());
    if (value.size() < 5 + static_cast<size_t>(length)) return false;
    return value.find_first_not_of(value[0], 5) >= 5 + static_cast<size_t>(length);
  }
};

TEST_F(AttributeConcurrency, ReadersSeeWholeValuesWhileWritersChangeThem) {
  constexpr int kFiles = 4;
  constexpr int kWriters = 2;
  constexpr int kReaders = 2;
  constexpr int kRounds = 2000;
  FSO* colour = NewIndex("colour", B_STRING_TYPE, false);
  std::vector<vnode_id> files;
  for (int i = 0; i < kFiles; i++) files.push_back(MakeObject(kFile));
  kernel::ClearLog();

  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> torn{0};
  std::atomic<int> unexpected{0};
  std::atomic<int> seen{0};
  std::atomic<int> readersStarted{0};
  // Writers start once every reader runs, and go on past their rounds until a
  // reader has seen a value: on a busy machine the writers could otherwise be
  // done before a reader got its first turn, and the test would prove nothing.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      while (readersStarted.load() < kReaders) std::this_thread::yield();
      for (int round = 0; round < kRounds || (seen.load() == 0 && std::chrono::steady_clock::now() < giveUp);
           round++) {
        vnode_id file = files[(round + w) % kFiles];
        std::string value = Value(static_cast<char>('a' + w * 8 + round % 8), (round * 37 + w * 11) % 200);
        if (Write(file, "colour", value, 0, B_STRING_TYPE) != B_OK) unexpected++;
        status_t status = B_OK;
        if (round % 3 == 1) status = host.RemoveAttr(file, "colour");
        if (round % 5 == 2) {
          status = host.RenameAttr(file, "colour", "hue");
          if (status == B_OK) status = host.RenameAttr(file, "hue", "colour");
        }
        if (status != B_OK && status != B_ENTRY_NOT_FOUND) unexpected++;
      }
      writersLeft--;
    });
  }
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      readersStarted++;
      for (int round = 0; writersLeft.load() > 0; round++) {
        vnode_id file = files[(round + r) % kFiles];
        for (const char* name : {"colour", "hue"}) {
          status_t status = B_OK;
          std::string value = Read(file, name, 0, 4096, B_STRING_TYPE, &status);
          if (status == B_ENTRY_NOT_FOUND) continue;
          if (status != B_OK) unexpected++;
          if (!IsWhole(value)) torn++;
          seen++;
        }
        komuhost::Volume::AttributeInfo info;
        status_t status = host.StatAttr(file, "colour", &info);
        if (status == B_OK && (info.type != B_STRING_TYPE || info.size < 5)) torn++;
        if (status != B_OK && status != B_ENTRY_NOT_FOUND) unexpected++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(unexpected.load(), 0) << LogText();
  EXPECT_GT(seen.load(), 0);
  int withColour = 0;
  for (vnode_id file : files) {
    status_t status = B_OK;
    std::string value = Read(file, "colour", 0, 4096, 0, &status);
    Stat(file, "hue", B_ENTRY_NOT_FOUND);
    if (status == B_ENTRY_NOT_FOUND) continue;
    ASSERT_EQ(status, B_OK);
    withColour++;
    EXPECT_TRUE(HasTextKey(colour, value, ObjectOf(file))) << value;
  }
  EXPECT_EQ(KeyCount(colour), withColour);
  EXPECT_FALSE(LogContains("Failed")) << LogText();
  EXPECT_FALSE(LogContains("not there")) << LogText();
}

}  // namespace
