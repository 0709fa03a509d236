// The per-format rate limiter of the daemon's log, on a clock the tests move.
#include "host/LogRateLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

using komuhost::LogRateLimiter;
using namespace std::chrono_literals;

const char kWalk[] = "KOMU_walk: %s not found.\n";
const char kOpen[] = "KOMU_open: %s refused.\n";

// What reached the sink, and a clock that only moves when told.
struct Scene {
  std::vector<std::string> emitted;
  LogRateLimiter::Clock::time_point now{};
  LogRateLimiter limiter{[this](const std::string& line) { emitted.push_back(line); }, [this] { return now; }};

  void Log(const char* format, int count, const std::string& text = "line") {
    for (int i = 0; i < count; i++) limiter.Log(text + std::to_string(i), format);
  }
  std::vector<std::string> Take() { return std::exchange(emitted, {}); }
};

std::vector<std::string> Lines(const std::string& text, int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; i++) lines.push_back(text + std::to_string(i));
  return lines;
}

TEST(LogRateLimiter, ABurstPassesTheRestIsCountedAndToldOnceWithTheNextLine) {
  Scene s;
  s.Log(kWalk, 25, "walk");
  EXPECT_EQ(s.Take(), Lines("walk", 0, LogRateLimiter::kBurst)) << "the burst passes whole, nothing more";
  s.now += 3s;
  s.Log(kWalk, 5, "late");
  EXPECT_TRUE(s.Take().empty()) << "still the same window";
  s.now += 2s;  // the window has ended: the report, then the new window's burst
  s.Log(kWalk, 1, "next");
  EXPECT_EQ(s.Take(), (std::vector<std::string>{
                          "komufs: 20 more lines like \"KOMU_walk: %s not found.\" were dropped in the last 5 s.",
                          "next0"}));
  s.Log(kWalk, LogRateLimiter::kBurst - 1, "more");
  EXPECT_EQ(s.Take().size(), static_cast<size_t>(LogRateLimiter::kBurst - 1));
  s.limiter.Flush();
  s.limiter.FlushAll();
  EXPECT_TRUE(s.Take().empty()) << "a count is told once, and only when lines were dropped";
}

TEST(LogRateLimiter, FormatsAreCountedApartWhateverTheLinesSay) {
  Scene s;
  s.Log(kWalk, 12, "same text");
  s.Log(kOpen, 12, "same text");
  std::vector<std::string> expected = Lines("same text", 0, 10);
  std::vector<std::string> both = expected;
  both.insert(both.end(), expected.begin(), expected.end());
  EXPECT_EQ(s.Take(), both);
  s.limiter.FlushAll();
  std::vector<std::string> reports = s.Take();
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "komufs: 2 more lines like \"KOMU_open: %s refused.\" were dropped in the last 1 s.",
                         "komufs: 2 more lines like \"KOMU_walk: %s not found.\" were dropped in the last 1 s."}));
}

// Without further lines of that format, the count still comes out: with any
// other line once a window has passed, at Flush, and at the end.
TEST(LogRateLimiter, ACountIsToldBySweepsFlushesAndTheEnd) {
  std::vector<std::string> emitted;
  LogRateLimiter::Clock::time_point now{};
  auto take = [&] { return std::exchange(emitted, {}); };
  {
    LogRateLimiter limiter([&](const std::string& line) { emitted.push_back(line); }, [&] { return now; });
    for (int i = 0; i < 11; i++) limiter.Log("walk", kWalk);
    take();
    now += 4s;
    limiter.Flush();
    EXPECT_TRUE(take().empty()) << "Flush waits for the window to end";
    now += 2s;
    limiter.Log("other", kOpen);
    EXPECT_EQ(take(), (std::vector<std::string>{
                          "komufs: 1 more line like \"KOMU_walk: %s not found.\" was dropped in the last 6 s.",
                          "other"}));
    for (int i = 0; i < 13; i++) limiter.Log("open", kOpen);
    take();
    now += 5s;
    limiter.Flush();
    EXPECT_EQ(take(), (std::vector<std::string>{
                          "komufs: 4 more lines like \"KOMU_open: %s refused.\" were dropped in the last 5 s."}));
    for (int i = 0; i < 12; i++) limiter.Log("walk", kWalk);
    take();
  }  // what leaving the daemon does
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "komufs: 2 more lines like \"KOMU_walk: %s not found.\" were dropped in the last 1 s."}));
}

// Formats beyond the bound share one entry, limited like any format: no
// number of formats grows the table or gets past the limit, and no count is lost.
TEST(LogRateLimiter, TheNumberOfFormatsIsBoundedAndMoreFormatsAreStillLimited) {
  std::vector<std::string> emitted;
  LogRateLimiter::Clock::time_point now{};
  LogRateLimiter limiter([&](const std::string& line) { emitted.push_back(line); }, [&] { return now; }, 2, 1h, 8);
  limiter.Log("a", "first %d\n");
  limiter.Log("b", "first %d\n");
  limiter.Log("dropped", "first %d\n");
  std::vector<std::string> formats;
  for (int i = 0; i < 1000; i++) formats.push_back("format " + std::to_string(i) + " %d\n");
  for (const std::string& format : formats) {
    now += 1ms;
    limiter.Log(format, format.c_str());
  }
  EXPECT_EQ(limiter.TrackedFormats(), 8u);
  // "first" and 7 further formats are tracked; of the other 993, two pass.
  std::vector<std::string> expected = {"a", "b"};
  for (int i = 0; i < 7 + 2; i++) expected.push_back(formats[i]);
  EXPECT_EQ(emitted, expected);
  emitted.clear();
  limiter.FlushAll();
  std::sort(emitted.begin(), emitted.end());
  EXPECT_EQ(emitted, (std::vector<std::string>{
                         "komufs: 1 more line like \"first %d\" was dropped in the last 1 s.",
                         "komufs: 991 more lines of formats beyond the 8 tracked were dropped in the last 1 s."}));
}

TEST(LogRateLimiter, ALongFormatIsShownCut) {
  Scene s;
  std::string format(500, 'f');
  s.Log(format.c_str(), LogRateLimiter::kBurst + 1);
  s.Take();
  s.limiter.FlushAll();
  std::vector<std::string> reports = s.Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find('"' + std::string(LogRateLimiter::kShownFormatLength, 'f') + "...\" was dropped"),
            std::string::npos)
      << reports[0];
}

// As the daemon wires it: only what goes to the sink is limited, the
// kernel's own capture (what tests read back) keeps every line.
TEST(LogRateLimiter, BehindTheKernelSinkTheCaptureStillKeepsEveryLine) {
  std::vector<std::string> sunk;
  auto limiter = std::make_shared<LogRateLimiter>([&](const std::string& line) { sunk.push_back(line); });
  kernel::ClearLog();
  kernel::SetLogSinkWithFormat(
      [limiter](const std::string& line, const char* format) { limiter->Log(line, format); });
  for (int i = 0; i < 30; i++) kernel::dprintf("KOMU_walk: entry %d not found.\n", i);
  kernel::SetLogSinkWithFormat(nullptr);
  EXPECT_EQ(kernel::LogLines().size(), 30u);
  EXPECT_EQ(sunk.size(), static_cast<size_t>(LogRateLimiter::kBurst));
  limiter->FlushAll();
  ASSERT_EQ(sunk.size(), static_cast<size_t>(LogRateLimiter::kBurst) + 1);
  EXPECT_EQ(sunk.back().rfind("komufs: 20 more lines like \"KOMU_walk: entry %d not found.\" were dropped", 0), 0u)
      << sunk.back();
}

// Many threads log at once on a clock that moves meanwhile: every line is
// either emitted or counted in exactly one report.
TEST(LogRateLimiterConcurrency, EveryLineIsEmittedOrCountedOnce) {
  constexpr int kThreads = 8, kLinesEach = 4000;
  const char* const formats[] = {"one %d\n", "two %d\n", "three %d\n"};
  std::atomic<int64_t> micros{0};
  std::mutex mutex;
  long passed = 0, reported = 0;
  {
    LogRateLimiter limiter(
        [&](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex);
          const std::string mark = "komufs: ";
          if (line.rfind(mark, 0) == 0)
            reported += std::strtol(line.c_str() + mark.size(), nullptr, 10);
          else
            passed++;
        },
        [&] { return LogRateLimiter::Clock::time_point(std::chrono::microseconds(micros.load())); }, 10, 50ms, 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; i++) {
          limiter.Log("line", formats[(t + i) % 3]);
          if (i % 16 == 0) micros.fetch_add(100);
          if (i % 500 == 0) limiter.Flush();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }  // the destructor tells what is left
  EXPECT_EQ(passed + reported, static_cast<long>(kThreads) * kLinesEach);
  EXPECT_GT(reported, 0);
  EXPECT_GT(passed, 10);
}

// A count is told without any further line once the periodic flush runs
// (real time, a short window); the wait for it is bounded.
TEST(LogRateLimiterConcurrency, ThePeriodicFlushTellsACountWithoutFurtherLines) {
  std::mutex mutex;
  std::condition_variable told;
  std::vector<std::string> emitted;
  LogRateLimiter limiter(
      [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        emitted.push_back(line);
        told.notify_all();
      },
      LogRateLimiter::Clock::now, 2, 20ms);
  for (int i = 0; i < 5; i++) limiter.Log("walk", kWalk);
  limiter.StartPeriodicFlush();
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(told.wait_for(lock, 10s, [&] { return emitted.size() == 3; }));
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[2].rfind("komufs: 3 more lines like \"KOMU_walk: %s not found.\" were dropped in the last ", 0),
            0u)
      << emitted[2];
}

}  // namespace
