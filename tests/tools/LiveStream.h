// A `komu query --live` running in the background for tests: its stdout is
// read line by line on a thread of its own, its stderr goes to a file. Every
// wait is bounded; the destructor kills the tool and joins the reader.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace komutest {

class LiveStream {
 public:
  // Starts `komu ARGS...` in directory, as root, or through the command
  // runAs (its words, such as setpriv's, in front of the tool's path).
  LiveStream(const std::string& directory, const std::vector<std::string>& args, const std::string& errPath,
             const std::vector<std::string>& runAs = {});
  ~LiveStream();
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits up to seconds for a line for which found(line) holds (among all lines so far).
  bool WaitFor(const std::function<bool(const std::string&)>& found, int seconds = 10);
  std::vector<std::string> Lines();
  // Sends signal to the tool.
  void Signal(int signal) const;
  // Whether the tool is stopped (by SIGSTOP) right now.
  bool Stopped() const;
  // Kills the tool and waits for it; the reader sees the end of the stream.
  void Kill();

 private:
  void Read(int fd);
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::string partial_;             // reader thread only
};

}  // namespace komutest
