// Invalidations from node-monitor notifications (see Invalidator.h).
#include "daemon/Invalidator.h"

#include "daemon/NodeTable.h"

namespace komufs {

void Invalidator::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Invalidator::Post(const kernel::Notification& notification) {
  if (notification.kind != kernel::Notification::kListener) return;
  if (notification.op == B_ATTR_CHANGED) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(notification);
  }
  wake_.notify_one();
}

void Invalidator::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) return;
  drained_.wait(lock, [this] { return queue_.empty() && !sending_; });
}

void Invalidator::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Invalidator::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything was sent
    std::deque<kernel::Notification> batch;
    batch.swap(queue_);
    sending_ = true;
    lock.unlock();
    for (const kernel::Notification& n : batch) Send(n);
    lock.lock();
    sending_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
  drained_.notify_all();
}

void Invalidator::Send(const kernel::Notification& n) {
  auto attributes = [this](vnode_id vnid) {
    if (vnid != 0 && nodes_->Known(vnid)) target_.attributes(FuseNode(vnid));
  };
  auto entry = [this, &n](vnode_id dir) {
    if (dir != 0 && n.hasName && nodes_->Known(dir)) target_.entry(FuseNode(dir), n.name);
  };
  switch (n.op) {
    case B_ENTRY_CREATED:
      entry(n.vnidA);
      attributes(n.vnidA);
      break;
    case B_ENTRY_REMOVED:
      entry(n.vnidA);
      attributes(n.vnidA);
      attributes(n.vnidC);
      break;
    case B_ENTRY_MOVED:
      entry(n.vnidB);
      attributes(n.vnidA);
      if (n.vnidB != n.vnidA) attributes(n.vnidB);
      attributes(n.vnidC);
      break;
    case B_STAT_CHANGED:
      attributes(n.vnidC);
      break;
    default:
      break;
  }
}

}  // namespace komufs
