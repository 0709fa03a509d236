// Invalidations from node-monitor notifications (see Invalidator.h).
#include "daemon/Invalidator.h"

#include <cctype>

#include "daemon/LinkTargets.h"
#include "host/NodeTable.h"
#include "volume/HostFacing.h"

namespace komudaemon {

namespace {
// Heads of two per-thread chains of live guards, newest first, linked through previous_. Being
// thread-local, they let a guard cover just the notifications sent on its own thread, and guards
// must end in the reverse order of their making.
thread_local OwnChange* t_ownChange = nullptr;
thread_local OwnStatChange* t_ownStatChange = nullptr;

// The view bits of a node id. ViewOf below sets bits and clears none, so its callers first make
// sure that the id carries the code VIEW_OBJECT.
vnode_id ViewCode(vnode_id vnid) { return vnid & static_cast<vnode_id>(VIEW_CODE_MASK); }
vnode_id ViewOf(vnode_id object) { return object | static_cast<vnode_id>(VIEW_FAKE_SYMBOLIC_LINK); }

// An index entry is named "key #XXXXXXXX" (the object's node); a lookup of
// the key alone finds the first entry with that key, so the key alone is a
// name of the entry too. Empty when the name has no such ending.
std::string KeyAloneOf(const std::string& name) {
  // Example: "a.txt #0000002A" has 15 characters, so the selector starts at 5 and the key is
  // "a.txt". A name of ten characters or fewer leaves no key, and that test also keeps the
  // subtractions below from wrapping.
  constexpr size_t kSelector = 10;  // " #" and eight hex digits
  if (name.size() <= kSelector || name.compare(name.size() - kSelector, 2, " #") != 0) return std::string();
  for (size_t i = name.size() - 8; i < name.size(); ++i)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return std::string();
  return name.substr(0, name.size() - kSelector);
}
}  // namespace

// Keeps the name pointers, not copies, so both strings must outlive the guard.
OwnChange::OwnChange(vnode_id dir, const char* name, vnode_id otherDir, const char* otherName)
    : dir_(dir), otherDir_(otherDir), name_(name), otherName_(otherName), previous_(t_ownChange) {
  t_ownChange = this;
}

OwnChange::~OwnChange() { t_ownChange = previous_; }

bool OwnChange::Covers(const kernel::Notification& n) {
  if (!n.hasName) return false;
  for (const OwnChange* own = t_ownChange; own != nullptr; own = own->previous_) {
    if (n.vnidA == own->dir_ && own->name_ != nullptr && n.name == own->name_) return true;
    // An exchange also moves the other object onto the first name.
    if (n.op == B_ENTRY_MOVED && n.vnidB == own->dir_ && own->name_ != nullptr && n.name == own->name_) return true;
    if (own->otherName_ == nullptr) continue;
    if ((n.vnidA == own->otherDir_ || (n.op == B_ENTRY_MOVED && n.vnidB == own->otherDir_)) &&
        n.name == own->otherName_)
      return true;
  }
  return false;
}

OwnStatChange::OwnStatChange(vnode_id object) : object_(object), previous_(t_ownStatChange) {
  t_ownStatChange = this;
}

OwnStatChange::~OwnStatChange() { t_ownStatChange = previous_; }

bool OwnStatChange::Covers(const kernel::Notification& n) {
  if (n.op != B_STAT_CHANGED) return false;
  for (const OwnStatChange* own = t_ownStatChange; own != nullptr; own = own->previous_)
    if (n.vnidC == own->object_) return true;
  return false;
}

void Invalidator::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Invalidator::Post(const kernel::Notification& notification) {
  if (notification.kind != kernel::Notification::kListener) return;
  if (notification.op == B_ATTR_CHANGED) return;
  // The kernel itself updates what the request it made changes: the name,
  // the directory's attributes and the object's; but not the views.
  bool own = OwnChange::Covers(notification) || OwnStatChange::Covers(notification);
  // A link's target loses a name with the link; the kernel counts that itself
  // only for the names it removed.
  vnode_id linkTarget = 0;
  if (notification.op == B_ENTRY_REMOVED && links_ != nullptr) linkTarget = links_->Take(notification.vnidC);
  if (linkTarget != 0 && !own) PostAttributes(linkTarget);
  if (own ? !RemovesViewedObject(notification) : !Needed(notification)) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = queue_.empty();  // otherwise the thread was woken for the first one
    queue_.push_back(Job{notification, own});
    posted_++;
  }
  if (wake) wake_.notify_one();
}

// Goes through Post, so a live OwnStatChange for vnid on this thread would drop it. Read and
// Release therefore let that guard end in an inner block before they call this.
void Invalidator::PostAttributes(vnode_id vnid) {
  kernel::Notification n{};
  n.kind = kernel::Notification::kListener;
  n.op = B_STAT_CHANGED;
  n.vnidC = vnid;
  Post(n);
}

void Invalidator::PostForgotten(vnode_id object) {
  if (object == 0 || ViewCode(object) != VIEW_OBJECT || !nodes_->Known(ViewOf(object))) return;
  kernel::Notification n{};
  n.kind = kernel::Notification::kListener;
  n.op = B_ENTRY_REMOVED;  // the object's names are gone for the kernel: only its view's are sent
  n.vnidC = object;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = queue_.empty();
    queue_.push_back(Job{n, true});
    posted_++;
  }
  if (wake) wake_.notify_one();
}

void Invalidator::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) return;
  // An empty queue is not enough: Run empties it before it sends the batch, and sending_ covers
  // that time. Without a thread nothing would end this wait, hence the early return above.
  drained_.wait(lock, [this] { return queue_.empty() && !sending_; });
}

bool Invalidator::SentWithin(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t target = posted_;
  if (!thread_.joinable()) return sent_ >= target;
  return drained_.wait_for(lock, limit, [this, target] { return sent_ >= target; });
}

void Invalidator::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  // Joined without the lock, which Run needs to send what is left and leave its loop.
  thread_.join();
}

void Invalidator::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything was sent
    std::deque<Job> batch;
    batch.swap(queue_);
    sending_ = true;
    lock.unlock();
    for (const Job& job : batch) Send(job);
    lock.lock();
    sending_ = false;
    sent_ += batch.size();
    drained_.notify_all();  // also wakes those waiting for what was posted up to now
  }
  drained_.notify_all();
}

bool Invalidator::Needed(const kernel::Notification& n) const {
  auto known = [this](vnode_id vnid) { return vnid != 0 && nodes_->Known(vnid); };
  switch (n.op) {
    case B_ENTRY_CREATED:
      return known(n.vnidA);
    case B_ENTRY_REMOVED:
      return known(n.vnidA) || known(n.vnidC) || RemovesViewedObject(n);
    case B_ENTRY_MOVED:
      return known(n.vnidA) || known(n.vnidB) || known(n.vnidC);
    case B_STAT_CHANGED:
      return known(n.vnidC);
    default:
      return false;
  }
}

bool Invalidator::RemovesViewedObject(const kernel::Notification& n) const {
  return n.op == B_ENTRY_REMOVED && n.vnidC != 0 && ViewCode(n.vnidC) == VIEW_OBJECT &&
         nodes_->Known(ViewOf(n.vnidC));
}

void Invalidator::SendViewNames(const kernel::Notification& n) {
  if (n.op != B_ENTRY_REMOVED || n.vnidC == 0) return;
  bool objectName = ViewCode(n.vnidC) == VIEW_OBJECT;
  if (!objectName && ViewCode(n.vnidC) != VIEW_FAKE_SYMBOLIC_LINK) return;
  for (const komuhost::NodeTable::Name& kept : nodes_->NamesOf(objectName ? ViewOf(n.vnidC) : n.vnidC)) {
    // An index entry's removal makes only the view's names in that index stale.
    if (!objectName && kept.dir != n.vnidA) continue;
    if (nodes_->Known(kept.dir)) target_.entry(FuseNode(kept.dir), kept.name);
  }
}

void Invalidator::Send(const Job& job) {
  const kernel::Notification& n = job.notification;
  SendViewNames(n);
  if (job.own) return;
  auto attributes = [this](vnode_id vnid) {
    // Asked again at sending time, since the kernel may have forgotten the node while the job was
    // queued.
    if (vnid != 0 && nodes_->Known(vnid)) target_.attributes(FuseNode(vnid));
  };
  auto entry = [this, &n](vnode_id dir) {
    if (dir == 0 || !n.hasName || !nodes_->Known(dir)) return;
    target_.entry(FuseNode(dir), n.name);
    if (ViewCode(n.vnidC) != VIEW_FAKE_SYMBOLIC_LINK) return;
    if (std::string key = KeyAloneOf(n.name); !key.empty()) target_.entry(FuseNode(dir), key);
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

}  // namespace komudaemon
