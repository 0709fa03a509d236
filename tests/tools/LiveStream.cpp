// A background live query for tests (see LiveStream.h).
#include "LiveStream.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace komutest {

LiveStream::LiveStream(const std::string& directory, const std::vector<std::string>& args,
                       const std::string& errPath, const std::vector<std::string>& runAs) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own, whose parent (the test) is outside it: the kernel
    // sends SIGHUP and SIGCONT to a group that becomes orphaned while one of
    // its members is stopped, which would wake a tool a test has paused when
    // whatever started the test goes away.
    setpgid(0, 0);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    dup2(pipeFds[1], 1);
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<std::string> words = runAs;
    words.push_back(KOMU_TOOL);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  if (pid_ < 0) {
    close(pipeFds[0]);
    return;
  }
  reader_ = std::thread([this, fd = pipeFds[0]] { Read(fd); });
}

LiveStream::~LiveStream() {
  Kill();
  if (reader_.joinable()) reader_.join();
}

void LiveStream::Read(int fd) {
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    partial_.append(buffer, static_cast<size_t>(n));
    std::vector<std::string> complete;
    size_t newline;
    while ((newline = partial_.find('\n')) != std::string::npos) {
      complete.push_back(partial_.substr(0, newline));
      partial_.erase(0, newline + 1);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.insert(lines_.end(), complete.begin(), complete.end());
    changed_.notify_all();
  }
  close(fd);
}

bool LiveStream::WaitFor(const std::function<bool(const std::string&)>& found, int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  size_t looked = 0;
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
    for (; looked < lines_.size(); ++looked)
      if (found(lines_[looked])) return true;
    return false;
  });
}

std::vector<std::string> LiveStream::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void LiveStream::Signal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

bool LiveStream::Stopped() const {
  if (pid_ <= 0) return false;
  std::string stat;
  FILE* file = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
  if (file == nullptr) return false;
  char buffer[512];
  size_t n = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  stat.assign(buffer, n);
  size_t paren = stat.rfind(')');  // the name may hold anything
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

void LiveStream::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace komutest
