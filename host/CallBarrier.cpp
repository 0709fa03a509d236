// The barrier in front of a volume (see CallBarrier.h).
#include "host/CallBarrier.h"

namespace komuhost {

void CallBarrier::Enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !closed_; });
  ++inside_;
}

void CallBarrier::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--inside_ == 0 && closed_) changed_.notify_all();
}

void CallBarrier::Pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.wait(lock, [this] { return inside_ == 0; });
}

void CallBarrier::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
  }
  changed_.notify_all();
}

}  // namespace komuhost
