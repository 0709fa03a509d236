// Many threads keeping the same indices up to date at once: the index write
// lock must keep every key tree whole.
#include <thread>
#include <vector>

#include "IndexFixture.h"

namespace {

// Four threads drive three shared key trees (date, name and a multiple-keyword index) at once,
// each changing only its own file, so the trees are the contended state. The threads use no gtest
// checks. The counts and keys are read after the join, when nothing writes the trees, and they
// must match the last round of each thread.
class IndexMaintenanceConcurrency : public RealTimeIndexFixture {};

TEST_F(IndexMaintenanceConcurrency, ParallelChangesKeepEveryEntry) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  FSO* tags = NewIndex("tags", B_STRING_TYPE, true);
  FSO* directory = IndicesDirectory();
  std::vector<FSO*> files;
  for (int t = 0; t < kThreads; t++) files.push_back(NewFile(("file " + std::to_string(t)).c_str()));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      FSO* file = files[t];  // each thread owns its object, as its write lock would ensure
      // Four words per object, "word2" being thread 2's own, so the threads share three key texts
      // and differ only in the object stored with them.
      Record value = TextRecord("shared words and word" + std::to_string(t));
      for (int round = 0; round < kRounds; round++) {
        // Dates never collide between threads, as t stays below 10: round 199 of thread 3 stores
        // 1993.
        ChangeFSODates(volume, file, DATE_MASK_MODIFICATION, int64_t(round) * 10 + t);
        std::string oldName = "name " + std::to_string(t) + "/" + std::to_string(round);
        std::string newName = "name " + std::to_string(t) + "/" + std::to_string(round + 1);
        // The first round must remove the name NewFile entered; later rounds remove the one set
        // just before.
        ChangeNameIndexForFSO(volume, file, round == 0 ? file->trueName : oldName.c_str(), newName.c_str());
        AddOrRemoveAttributeInIndex(volume, true, directory, "tags", value.get(), file);
        // The last round skips the removal, leaving 4 x 4 = 16 keyword entries to count.
        if (round + 1 < kRounds) AddOrRemoveAttributeInIndex(volume, false, directory, "tags", value.get(), file);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(KeyCount(DateIndex()), kThreads);
  EXPECT_EQ(KeyCount(NameIndex()), kThreads);
  EXPECT_EQ(KeyCount(tags), kThreads * 4);
  for (int t = 0; t < kThreads; t++) {
    EXPECT_TRUE(HasKey<int64_t>(DateIndex(), int64_t(kRounds - 1) * 10 + t, files[t]));
    EXPECT_TRUE(HasTextKey(NameIndex(), "name " + std::to_string(t) + "/" + std::to_string(kRounds), files[t]));
    EXPECT_TRUE(HasTextKey(tags, "shared", files[t]));
  }
  EXPECT_FALSE(LogContains("Failed")) << LogText();
  EXPECT_FALSE(LogContains("not there")) << LogText();
}

}  // namespace
