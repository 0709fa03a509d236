// Node-monitor notifications and live query updates. Every call is recorded,
// in order, for the host and the tests to read back, handed to the one
// optional listener (the daemon's), and answers the status set with
// FailNotifications (B_OK by default). The record is capped like the log.
// Live query updates that succeed also go to their port's queue (Ports.h).
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"
#include "kernel/Ports.h"

namespace kernel {
namespace {

constexpr size_t kMaxStoredNotifications = 100000;

using Listener = std::function<void(const Notification&)>;

struct NotificationState {
  std::mutex mutex;
  std::deque<Notification> delivered;  // guarded by mutex
  status_t answer = B_OK;              // guarded by mutex
  std::shared_ptr<Listener> listener;  // guarded by mutex
  std::atomic<bool> recording{true};   // whether delivered keeps what is sent
  // recording, a listener or a failing answer: someone would see a
  // notification. Written under mutex, read without it.
  std::atomic<bool> wanted{true};

  void UpdateWanted_locked() { wanted.store(recording.load() || listener != nullptr || answer != B_OK); }
};

NotificationState& State() {
  static NotificationState* state = new NotificationState;  // outlives static destructors
  return *state;
}

status_t Record(Notification&& notification) {
  NotificationState& state = State();
  std::shared_ptr<Listener> listener;
  status_t answer;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    listener = state.listener;
    answer = state.answer;
    if (state.recording.load(std::memory_order_relaxed)) {
      if (state.delivered.size() >= kMaxStoredNotifications)
        state.delivered.pop_front();
      if (!listener) {
        state.delivered.push_back(std::move(notification));
        return answer;
      }
      state.delivered.push_back(notification);
    } else if (!listener) {
      return answer;
    }
  }
  // Outside the lock, like the log sink, so that the listener may take its own.
  (*listener)(notification);
  return answer;
}

}  // namespace

namespace {

std::atomic<int> g_failCountdown{0};  // FailNotification

// The answer of a sent notification: B_ERROR for the one FailNotification chose.
status_t WithCountedFault(status_t answer) { return internal::FaultDue(g_failCountdown) ? B_ERROR : answer; }

// The fields both kinds of notification share.
Notification Common(Notification::Kind kind, int32_t op, nspace_id nsid, vnode_id vnidA,
                    vnode_id vnidB, vnode_id vnidC, const char* name) {
  Notification n{};
  n.kind = kind;
  n.op = op;
  n.nsid = nsid;
  n.vnidA = vnidA;
  n.vnidB = vnidB;
  n.vnidC = vnidC;
  n.hasName = name != nullptr;
  n.name = name ? name : "";
  return n;
}

}  // namespace

bool NotificationsWanted() {
  return State().wanted.load(std::memory_order_relaxed) || g_failCountdown.load(std::memory_order_relaxed) > 0;
}

status_t notify_listener(int32_t op, nspace_id nsid, vnode_id vnidA, vnode_id vnidB,
                         vnode_id vnidC, const char* name) {
  if (!NotificationsWanted())
    return B_OK;  // nobody would see it: not built
  return WithCountedFault(Record(Common(Notification::kListener, op, nsid, vnidA, vnidB, vnidC, name)));
}

status_t send_notification(port_id port, int32_t token, uint32_t what, int32_t op,
                           nspace_id nsidA, nspace_id nsidB, vnode_id vnidA,
                           vnode_id vnidB, vnode_id vnidC, const char* name) {
  Notification n = Common(Notification::kQuery, op, nsidA, vnidA, vnidB, vnidC, name);
  n.nsidB = nsidB;
  n.port = port;
  n.token = token;
  n.what = what;
  status_t answer = WithCountedFault(Record(Notification(n)));
  if (answer == B_OK) internal::DeliverToPort(n);  // kernel/Ports.h
  return answer;
}

std::vector<Notification> Notifications() {
  NotificationState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::vector<Notification>(state.delivered.begin(), state.delivered.end());
}

void ClearNotifications() {
  NotificationState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.delivered.clear();
}

void SetNotificationListener(std::function<void(const Notification&)> listener) {
  NotificationState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.listener = listener ? std::make_shared<Listener>(std::move(listener)) : nullptr;
  state.UpdateWanted_locked();
}

void SetNotificationRecording(bool on) {
  NotificationState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.recording.store(on);
  state.UpdateWanted_locked();
}

void FailNotifications(status_t status) {
  NotificationState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.answer = status;
  state.UpdateWanted_locked();
}

void FailNotification(int k) { g_failCountdown.store(k > 0 ? k : 0); }
bool NotificationFaultPending() { return g_failCountdown.load() > 0; }

}  // namespace kernel
