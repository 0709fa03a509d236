// The diagnostic log: every dprintf call becomes one stored line (its single
// trailing newline removed) and is handed to the optional extra sink, with
// the format it was made from. The store keeps the most recent
// kMaxStoredLines lines so that a long-running daemon does not grow without
// bound.
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

constexpr size_t kMaxStoredLines = 100000;

using Sink = std::function<void(const std::string& line, const char* format)>;

struct LogState {
  std::mutex mutex;
  std::deque<std::string> lines;  // guarded by mutex
  std::shared_ptr<Sink> sink;     // guarded by mutex
  std::vector<std::string> bugLines;  // guarded by mutex; see BugLines
};

LogState*& LogPointer() {
  static LogState* state = new LogState;  // outlives every static destructor
  return state;
}

LogState& Log() { return *LogPointer(); }

std::string FormatLine(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string line;
  if (length < 0) {
    line = "kernel: dprintf could not format \"";
    line += format;
    line += "\"";
    return line;
  }
  if (static_cast<size_t>(length) < sizeof small) {
    line.assign(small, static_cast<size_t>(length));
  } else {
    line.resize(static_cast<size_t>(length) + 1);
    vsnprintf(line.data(), line.size(), format, args);
    line.resize(static_cast<size_t>(length));
  }
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  return line;
}

// A "Bug!" line is told by its format, never by what was formatted into it:
// a name or a query text a user chose may contain the mark too.
void StoreLine(std::string line, const char* format) {
  bool bug = std::strstr(format, "Bug!") != nullptr;
  LogState& log = Log();
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    sink = log.sink;
    if (log.lines.size() >= kMaxStoredLines)
      log.lines.pop_front();
    if (bug && log.bugLines.size() < kMaxStoredLines)
      log.bugLines.push_back(line);
    log.lines.push_back(sink ? line : std::move(line));
  }
  // The sink runs outside the lock so that it may itself be slow or log.
  if (sink)
    (*sink)(line, format);
}

}  // namespace

void vdprintf(const char* format, va_list args) {
  StoreLine(FormatLine(format, args), format);
}

void dprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vdprintf(format, args);
  va_end(args);
}

int kernel_debugger(const char* message) {
  dprintf("kernel_debugger: %s\n", message ? message : "(no message)");
  return 0;
}

int load_driver_symbols(const char*) { return 0; }

std::vector<std::string> LogLines() {
  LogState& log = Log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return std::vector<std::string>(log.lines.begin(), log.lines.end());
}

void ClearLog() {
  LogState& log = Log();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.lines.clear();
}

std::vector<std::string> BugLines() {
  LogState& log = Log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.bugLines;
}

void ClearBugLines() {
  LogState& log = Log();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.bugLines.clear();
}

void SetLogSinkWithFormat(std::function<void(const std::string& line, const char* format)> sink) {
  LogState& log = Log();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void SetLogSink(std::function<void(const std::string& line)> sink) {
  if (!sink) {
    SetLogSinkWithFormat(nullptr);
    return;
  }
  SetLogSinkWithFormat([sink = std::move(sink)](const std::string& line, const char*) { sink(line); });
}

void RestartLogInForkedChild(std::function<void(const std::string& line)> sink) {
  // The old state is left as it is: its mutex may be held by a thread that
  // the fork did not copy, and nothing may wait for it or destroy it.
  LogPointer() = new LogState;
  if (sink) Log().sink = std::make_shared<Sink>([sink = std::move(sink)](const std::string& line, const char*) { sink(line); });
}

namespace internal {
void LogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vdprintf(format, args);
  va_end(args);
}
}  // namespace internal
}  // namespace kernel
