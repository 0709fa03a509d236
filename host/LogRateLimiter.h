// Keeps repeated diagnostic lines from filling the system log. Every refused
// call a user makes can cost a line, so a user repeating one could write the
// log full; the limiter lets each kind of line through in bursts and counts
// the rest. Lines are of one kind when they come from the same dprintf format
// (what they hold, names a user chose among it, does not matter).
//
// Per format: the first line opens a window of `window`; up to `burst` lines
// pass in it, the others are dropped and counted. When lines were dropped,
// one line says how many, before the next line of that format that passes
// (its window had ended), at a sweep of the table that any line starts once
// per window, at a Flush (StartPeriodicFlush makes one every window), or at
// FlushAll (the destructor runs it). So every drop count is told exactly
// once, and with the periodic flush at most two windows late.
//
// Memory: at most maxFormats formats are tracked; the sweep forgets those
// whose window ended. Lines of formats beyond the bound share one further
// entry, limited like any format, so that no number of formats gets past the
// limit (the program has far fewer formats than the bound).
//
// Thread safety: every member may be called from many threads at once; one
// mutex guards the table and the clock is read outside it. The emitter is
// called outside the mutex, from the logging thread, and must itself be safe
// to call from many threads (stderr and syslog are).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace komuhost {

class LogRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Emit = std::function<void(const std::string& line)>;
  using Now = std::function<Clock::time_point()>;

  // Ten lines show a problem's first occurrences in full (a burst of one
  // failing operation is a few lines); over five seconds that lets at most
  // two lines a second of each format reach the log, about 500 bytes a
  // second for a user who repeats a refused call, and an ongoing problem
  // still shows up at least every five seconds.
  static constexpr int kBurst = 10;
  static constexpr std::chrono::seconds kWindow{5};
  // Far more formats than are logged in any five seconds, so that the bound
  // only ever pushes out formats no longer in use: about 100 bytes each.
  static constexpr size_t kMaxFormats = 1024;
  // What a drop report shows of the format, so that one report stays one short line.
  static constexpr size_t kShownFormatLength = 120;

  explicit LogRateLimiter(Emit emit, Now now = Clock::now, int burst = kBurst, Clock::duration window = kWindow,
                          size_t maxFormats = kMaxFormats);
  ~LogRateLimiter();  // FlushAll
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // Emits line unless its format has used up its burst. format: the dprintf
  // format (only read during the call; nullptr counts as "").
  void Log(const std::string& line, const char* format);
  // Tells the drop counts of every format whose window has ended.
  void Flush();
  // Tells every drop count not yet told, windows ended or not.
  void FlushAll();
  // Runs Flush once every window on a thread of its own until destruction.
  // Once only; not before a fork the limiter is to go on in (the thread
  // would not).
  void StartPeriodicFlush();
  size_t TrackedFormats() const;

 private:
  struct Entry {
    Clock::time_point windowStart;  // when the format's current window began
    Clock::time_point lastSeen;     // its latest line, passed or dropped
    int passed;                     // lines let through in this window
    uint64_t dropped;               // lines dropped and not yet told
  };
  // Formats are looked up without copying them into a string first.
  struct FormatHash {
    using is_transparent = void;
    size_t operator()(std::string_view format) const { return std::hash<std::string_view>{}(format); }
  };
  using Table = std::unordered_map<std::string, Entry, FormatHash, std::equal_to<>>;

  // format nullptr: the entry of the formats beyond the bound.
  std::string DropReport(const std::string* format, const Entry& entry, Clock::time_point now) const;
  // Both with mutex_ held. Append the reports to tell to `reports`.
  void Sweep_locked(Clock::time_point now, bool all, std::vector<std::string>* reports);
  // Counts one line against entry; whether it passes.
  bool Count_locked(const std::string* format, Entry* entry, Clock::time_point now, std::vector<std::string>* reports);
  void EmitAll(const std::vector<std::string>& reports) const;

  const Emit emit_;
  const Now now_;
  const int burst_;
  const Clock::duration window_;
  const size_t maxFormats_;
  mutable std::mutex mutex_;
  Table formats_;                // guarded by mutex_
  Entry untracked_;              // guarded by mutex_; the formats beyond maxFormats_
  Clock::time_point nextSweep_;  // guarded by mutex_

  std::mutex flusherMutex_;
  std::condition_variable flusherWake_;
  bool stopping_ = false;  // guarded by flusherMutex_
  std::thread flusher_;
};

}  // namespace komuhost
