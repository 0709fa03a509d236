// Attribute writes and file writes racing for the last bytes of the data
// limit: the total ends within it and as the sum of what files and
// attributes hold, and every refusal is B_DEVICE_FULL with nothing made. Run under
// TSan.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "AttributeFixture.h"
#include "support/ConsistencyChecker.h"

namespace {

class AttributeChargeConcurrency : public AttributeFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }  // no lock may time out here
};

TEST_F(AttributeChargeConcurrency, WritersRacingForTheLastBytesNeverPassTheLimit) {
  constexpr int kThreads = 8;
  constexpr int32_t kRoom = 20000;
  constexpr size_t kValue = 97;  // with a three-byte name, 100 bytes an attribute
  std::vector<vnode_id> files;
  for (int t = 0; t < kThreads; t++) files.push_back(MakeObject(kFile));
  const int32_t limit = volume->totalFileSize + kRoom;
  SetMaxTotalFileSize(volume, limit);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Odd threads also write file data, which takes from the same total.
      komuhost::Volume::OpenFile file;
      bool writesData = t % 2 == 1 && host.Open(files[t], KOMU_O_RDWR, &file) == B_OK;
      for (int i = 0; i < 1000; i++) {
        char name[4] = {static_cast<char>('a' + i / 100), static_cast<char>('0' + i / 10 % 10),
                        static_cast<char>('0' + i % 10), 0};
        status_t status = Write(files[t], name, std::string(kValue, 'v'));
        if (status != B_OK && status != B_DEVICE_FULL) unexpected++;
        if (writesData) {
          size_t length = 50;
          status_t written = host.Write(file, static_cast<off_t>(i) * 50, std::string(50, 'd').data(), &length);
          if (written != B_OK && written != B_DEVICE_FULL) unexpected++;
        }
        if (status == B_DEVICE_FULL && i % 7 == 0) {
          if (host.RemoveAttr(files[t], name) != B_ENTRY_NOT_FOUND) unexpected++;  // refused: never made
        }
      }
      if (writesData && host.Close(&file) != B_OK) unexpected++;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_LE(volume->totalFileSize, limit);
  EXPECT_GT(volume->totalFileSize, limit - 100) << "the writers stopped while a whole attribute still fitted";
  std::vector<std::string> problems = consistency::Check(volume);
  EXPECT_TRUE(problems.empty()) << consistency::Join(problems);
}

}  // namespace
