// Several threads evaluate one parse tree at once, as a listing and
// live-query passes do, over values of different types, so that the
// comparison cache of a node is rebuilt while other threads use it. Every
// answer must be right, and ThreadSanitizer must see no race.
#include <atomic>
#include <thread>

#include "QueryFixture.h"

namespace {

class QueryMatchConcurrency : public QueryFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }
};

TEST_F(QueryMatchConcurrency, ThreadsShareTheComparisonCache) {
  struct Object {
    FSO* fso;
    bool matches;
  };
  std::vector<Object> objects;
  auto add = [&](const char* name, bool matches, auto set) {
    FSO* fso = NewFile(name);
    set(fso);
    objects.push_back({fso, matches});
  };
  add("int", true, [&](FSO* f) { SetNumber<int32_t>(f, "v", B_INT32_TYPE, 5); });
  add("int6", false, [&](FSO* f) { SetNumber<int32_t>(f, "v", B_INT32_TYPE, 6); });
  add("double", true, [&](FSO* f) { SetNumber<double>(f, "v", B_DOUBLE_TYPE, 5.0); });
  add("text", true, [&](FSO* f) { SetText(f, "v", "5"); });
  add("text55", false, [&](FSO* f) { SetText(f, "v", "55"); });
  add("byte", true, [&](FSO* f) { SetNumber<int8_t>(f, "v", B_INT8_TYPE, 5); });
  Parsed parsed = Parse("v == 5 || v == 5.0");
  ASSERT_EQ(parsed.status, B_OK);

  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      QueryMatchBuffers buffers;
      for (int round = 0; round < kRounds; round++) {
        // Each thread walks the objects in its own order, so types change under the others.
        for (size_t i = 0; i < objects.size(); i++) {
          const Object& object = objects[(i * (t + 1) + round) % objects.size()];
          if (DoesFileMatchParseTree(object.fso, parsed.tree, nullptr, nullptr, &buffers) != object.matches) {
            wrong++;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(LogCount("Bug!"), 0) << LogText();
}

}  // namespace
