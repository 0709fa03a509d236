// Diagnostic texts are built without the object's lock while other threads
// replace what they show: a text never reads memory that was given back, and
// always shows a whole old or new value. Run under AddressSanitizer (which
// sees freed pool blocks) and ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>

#include "support/VolumeFixture.h"
#include "volume/FSO.h"

namespace {

class FSOUnlockedReadConcurrency : public VolumeFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }

  // Calls change(0), change(1), ... in pairs on one thread, at least `rounds`
  // times and until this thread, formatting `shown` meanwhile, has built
  // kTexts texts; each text is checked with accept. The count of refused
  // texts. A freed block is read only in a short window of a text, so many
  // texts are needed to meet one reliably (some 100 ms under the sanitizers,
  // at most a second).
  template <typename Change, typename Accept>
  int FormatWhileChanging(int rounds, Change change, const void* shown, Accept accept) {
    constexpr int kTexts = 100000;
    std::barrier start(2);
    std::atomic<bool> changing{true};
    std::atomic<int> texts{0};
    std::thread writer([&] {
      start.arrive_and_wait();
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);  // bounded on a slow machine
      for (int i = 0; i < rounds || (texts.load() < kTexts && std::chrono::steady_clock::now() < end); i += 2) {
        change(i);
        change(i + 1);
      }
      changing = false;
    });
    start.arrive_and_wait();
    int refused = 0;
    while (changing.load()) {
      std::string text = FSOAsString(shown);
      texts++;
      if (!accept(text) && refused++ == 0) ADD_FAILURE() << text;
    }
    writer.join();
    EXPECT_GT(texts.load(), 0);
    return refused;
  }
};

// The links array of a target is replaced with every link added or removed.
TEST_F(FSOUnlockedReadConcurrency, ExtraParentsReplacedWhileATextListsThem) {
  FSO* target = AllocateFileFSO(volume, "target");
  FSO* links[3];
  for (int i = 0; i < 3; i++) {
    links[i] = AllocateQELTLinkFSO(volume, ("link" + std::to_string(i)).c_str(), target);
    ASSERT_NE(links[i], nullptr);
  }
  ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, target, links[0]));
  const std::string plain = FSOAsString(target);
  ASSERT_NE(plain.find(" with extra parents ("), std::string::npos);
  const std::string head = plain.substr(0, plain.find(" with extra parents ("));
  int refused = FormatWhileChanging(
      2000,
      [&](int i) {
        // Grows to three links and shrinks back, link0 always staying listed.
        FSO* link = links[1 + (i / 2) % 2];
        if (i % 2 == 0)
          EXPECT_TRUE(AddQELTLinkReferenceToFSO(volume, target, link));
        else
          EXPECT_TRUE(RemoveQELTLinkReferenceFromFSO(volume, target, link));
      },
      target,
      [&](const std::string& text) {
        return text.rfind(head + " with extra parents ($", 0) == 0 && text.find("\"link0\"") != std::string::npos &&
               text.back() == ')';
      });
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(FSOAsString(target), plain) << "every added link was removed again";
  EXPECT_TRUE(RemoveQELTLinkReferenceFromFSO(volume, target, links[0]));
  for (FSO* link : links) EXPECT_EQ(DeallocateAnyFSO(volume, link), 0);
  EXPECT_EQ(DeallocateAnyFSO(volume, target), 0);
}

// A link's text shows its target's name. The target is replaced and the old
// one destroyed at once, as a merge retargets links before the merged object
// goes: the text may show either, but never a destroyed one's memory.
TEST_F(FSOUnlockedReadConcurrency, ATargetDestroyedAfterItsLinkLetGoIsNeverReadFreed) {
  FSO* first = AllocateFileFSO(volume, "target-a");
  FSO* link = AllocateQELTLinkFSO(volume, "link", first);
  ASSERT_NE(link, nullptr);
  int refused = FormatWhileChanging(
      2000,
      [&](int i) {
        FSO* old = LoadQELTTarget(link);
        FSO* next = AllocateFileFSO(volume, i % 2 == 0 ? "target-b" : "target-a");
        ASSERT_NE(next, nullptr);
        PublishQELTTarget(link, next);
        EXPECT_EQ(DeallocateAnyFSO(volume, old), 0);
      },
      link,
      [](const std::string& text) {
        return text.find("\"target-a\"") != std::string::npos || text.find("\"target-b\"") != std::string::npos;
      });
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(DeallocateAnyFSO(volume, LoadQELTTarget(link)), 0);
  EXPECT_EQ(DeallocateAnyFSO(volume, link), 0);
}

}  // namespace
