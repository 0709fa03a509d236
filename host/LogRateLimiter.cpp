// Rate limiting of diagnostic lines per format (see LogRateLimiter.h).
#include "host/LogRateLimiter.h"

#include <utility>

namespace komuhost {

// Counts lines per format under mutex_ and hands finished text to emit_ only after the lock is
// released. Log sweeps the table when a sweep is due, finds or adds the format's entry, and lets
// Count_locked decide whether the line passes. Reports are collected in a local vector under the
// lock and emitted before the line itself. Flush and FlushAll run the same sweep without a line.
LogRateLimiter::LogRateLimiter(Emit emit, Now now, int burst, Clock::duration window, size_t maxFormats)
    : emit_(std::move(emit)),
      now_(std::move(now)),
      burst_(burst),
      window_(window),
      maxFormats_(maxFormats),
      nextSweep_(now_() + window_) {
  untracked_ = Entry{nextSweep_ - window_, nextSweep_ - window_, 0, 0};
}

LogRateLimiter::~LogRateLimiter() {
  // The flusher is joined before the last FlushAll, so its thread no longer uses the members when
  // they are destroyed.
  if (flusher_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(flusherMutex_);
      stopping_ = true;
    }
    flusherWake_.notify_all();
    flusher_.join();
  }
  FlushAll();
}

void LogRateLimiter::StartPeriodicFlush() {
  if (flusher_.joinable()) return;
  flusher_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(flusherMutex_);
    // wait_for returns the predicate's value: false after a full window, which runs a Flush, and
    // true once stopping_ is set, which ends the thread. The lock is dropped during Flush so that
    // the destructor can set stopping_ meanwhile.
    while (!flusherWake_.wait_for(lock, window_, [this] { return stopping_; })) {
      lock.unlock();
      Flush();
      lock.lock();
    }
  });
}

void LogRateLimiter::Log(const std::string& line, const char* format) {
  std::string_view key = format != nullptr ? format : "";
  const Clock::time_point now = now_();
  std::vector<std::string> reports;  // stays empty, without allocating, on the common path
  bool pass = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now >= nextSweep_) {
      // Sweeping before the lookup frees the places of ended formats, so a new format may get an
      // entry of its own instead of sharing untracked_.
      Sweep_locked(now, false, &reports);
      nextSweep_ = now + window_;
    }
    auto found = formats_.find(key);
    if (found == formats_.end() && formats_.size() < maxFormats_)
      found = formats_.emplace(std::string(key), Entry{now, now, 0, 0}).first;
    if (found != formats_.end())
      pass = Count_locked(&found->first, &found->second, now, &reports);
    else
      pass = Count_locked(nullptr, &untracked_, now, &reports);
  }
  EmitAll(reports);
  if (pass) emit_(line);
}

void LogRateLimiter::Flush() {
  const Clock::time_point now = now_();
  std::vector<std::string> reports;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Sweep_locked(now, false, &reports);
  }
  EmitAll(reports);
}

void LogRateLimiter::FlushAll() {
  const Clock::time_point now = now_();
  std::vector<std::string> reports;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Sweep_locked(now, true, &reports);
  }
  EmitAll(reports);
}

size_t LogRateLimiter::TrackedFormats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return formats_.size();
}

bool LogRateLimiter::Count_locked(const std::string* format, Entry* entry, Clock::time_point now,
                                  std::vector<std::string>* reports) {
  // The window is fixed, not sliding. With a burst of 10 and 5 s, 15 lines in the first second
  // give 10 passed and 5 dropped; a line at 6 s reports the 5 and passes as the first of a new
  // window. This test is needed besides the sweep, which may have run while this window was still
  // open.
  if (now - entry->windowStart >= window_) {
    if (entry->dropped > 0) reports->push_back(DropReport(format, *entry, now));
    *entry = Entry{now, now, 0, 0};
  }
  entry->lastSeen = now;
  if (entry->passed < burst_) {
    entry->passed++;
    return true;
  }
  entry->dropped++;
  return false;
}

std::string LogRateLimiter::DropReport(const std::string* format, const Entry& entry, Clock::time_point now) const {
  bool one = entry.dropped == 1;
  std::string what;
  if (format != nullptr) {
    std::string shown = *format;
    // The newline goes before the cut, so it neither counts towards the length nor breaks the
    // report in two.
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    if (shown.size() > kShownFormatLength) shown = shown.substr(0, kShownFormatLength) + "...";
    what = (one ? " more line like \"" : " more lines like \"") + shown + "\"";
  } else {
    what = (one ? " more line" : " more lines") + std::string(" of formats beyond the ") +
           std::to_string(maxFormats_) + " tracked";
  }
  // Whole seconds, rounded up, since the window began: the time the drops fell in.
  auto elapsed = std::chrono::ceil<std::chrono::seconds>(now - entry.windowStart).count();
  // A report in the very instant the window began would say 0 s. The difference can even be
  // negative, since the clock is read before the lock and another thread may have opened the
  // window later.
  if (elapsed < 1) elapsed = 1;
  return "komufs: " + std::to_string(entry.dropped) + what + (one ? " was" : " were") + " dropped in the last " +
         std::to_string(elapsed) + " s.";
}

void LogRateLimiter::Sweep_locked(Clock::time_point now, bool all, std::vector<std::string>* reports) {
  for (auto it = formats_.begin(); it != formats_.end();) {
    Entry& entry = it->second;
    bool ended = now - entry.windowStart >= window_;
    if ((all || ended) && entry.dropped > 0) {
      reports->push_back(DropReport(&it->first, entry, now));
      // With all set, an entry whose window is still open stays in the table: clearing the count
      // keeps it from being told twice, while passed stays, so a FlushAll grants no new burst.
      entry.dropped = 0;
    }
    // A format whose window ended starts afresh with its next line anyway.
    if (ended)
      it = formats_.erase(it);
    else
      ++it;
  }
  // The shared entry is never erased; Count_locked restarts its window at the next line that falls
  // to it.
  bool ended = now - untracked_.windowStart >= window_;
  if ((all || ended) && untracked_.dropped > 0) {
    reports->push_back(DropReport(nullptr, untracked_, now));
    untracked_.dropped = 0;
  }
}

void LogRateLimiter::EmitAll(const std::vector<std::string>& reports) const {
  for (const std::string& report : reports) emit_(report);
}

}  // namespace komuhost
