// The barrier in front of a volume (see CallBarrier.h).
#include "host/CallBarrier.h"

namespace komuhost {

void CallBarrier::Enter() {
  for (;;) {
    inside_.fetch_add(1);
    if (!closed_.load()) return;
    Leave();  // closed meanwhile: out again, waking the Pause if it waits for us
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !closed_.load(); });
  }
}

void CallBarrier::Leave() {
  if (inside_.fetch_sub(1) == 1 && closed_.load()) {
    // Under the mutex, so that the Pause cannot miss it between its test
    // and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
}

void CallBarrier::Pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_.store(true);
  changed_.wait(lock, [this] { return inside_.load() == 0; });
}

void CallBarrier::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.store(false);
  }
  changed_.notify_all();
}

}  // namespace komuhost
