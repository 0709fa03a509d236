// Test helpers around the lock checker.
//
// LockHolder: a lock held by a thread of its own, as another operation would
// hold it, until the holder is destroyed. Tests use it where they need a
// lock taken "by someone else": a second lock taken by the test's own thread
// would be a lock-order violation (and is exempt from nothing).
//
// LockViolationRecorder: collects the checker's violations for its lifetime
// instead of aborting, for tests that break the order on purpose.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/KernelTypes.h"

class LockHolder {
 public:
  // Runs lock() on the holder's thread and waits for its answer; unlock()
  // runs there when the holder goes (only if lock() answered 0).
  LockHolder(std::function<status_t()> lock, std::function<status_t()> unlock) : unlock_(std::move(unlock)) {
    std::promise<status_t> locked;
    std::future<status_t> answer = locked.get_future();
    thread_ = std::thread([this, lock = std::move(lock), &locked] {
      status_t status = lock();
      locked.set_value(status);
      release_.get_future().wait();
      if (status == B_OK) unlock_();
    });
    status_ = answer.get();
  }
  ~LockHolder() {
    release_.set_value();
    thread_.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  status_t status() const { return status_; }

 private:
  std::function<status_t()> unlock_;
  std::promise<void> release_;
  std::thread thread_;
  status_t status_ = B_ERROR;
};

class LockViolationRecorder {
 public:
  LockViolationRecorder() {
    kernel::SetLockViolationHandler([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LockViolationRecorder() { kernel::SetLockViolationHandler(nullptr); }
  LockViolationRecorder(const LockViolationRecorder&) = delete;
  LockViolationRecorder& operator=(const LockViolationRecorder&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Violations whose line contains part.
  int Count(const std::string& part) const {
    int count = 0;
    for (const std::string& line : lines()) count += line.find(part) != std::string::npos;
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
