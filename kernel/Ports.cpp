// Ports for the host (kernel/Ports.h). One table maps ids to ports; each port
// has its own mutex, queue and condition variable.
//
// Lock order: the table mutex, then one port's mutex; a port's mutex is never
// held while the table mutex is taken.
#include "kernel/Ports.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

// A reader about to sleep on an empty port first watches it this long: a
// live update usually follows another closely, and waking a sleeping thread
// costs tens of microseconds, many times what sending an update does.
constexpr auto kWatchBeforeSleeping = std::chrono::microseconds(20);

struct Port {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Notification> queue;  // guarded by mutex
  long overflow = 0;               // guarded by mutex
  bool deleted = false;            // guarded by mutex
  size_t capacity;                 // constant
  // Copies of queue.size() and deleted for watching without the mutex;
  // written under it.
  std::atomic<size_t> queued{0};
  std::atomic<bool> gone{false};

  explicit Port(size_t limit) : capacity(limit) {}
};

struct PortTable {
  std::mutex mutex;
  std::unordered_map<port_id, std::shared_ptr<Port>> byId;  // guarded by mutex
  port_id nextId = 1;                                        // guarded by mutex
  std::atomic<long> dropped{0};
};

PortTable& Table() {
  static PortTable* table = new PortTable;  // outlives static destructors
  return *table;
}

std::shared_ptr<Port> Find(port_id id) {
  PortTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.byId.find(id);
  return found == table.byId.end() ? nullptr : found->second;
}

// Returns once the port holds an update or is gone, or the watch is over.
void WatchBeforeSleeping(const Port& port) {
  const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleeping;
  while (port.queued.load(std::memory_order_acquire) == 0 && !port.gone.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();
  }
}

}  // namespace

port_id CreatePort(size_t capacity) {
  if (capacity == 0) return B_BAD_VALUE;
  PortTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  port_id id = table.nextId++;
  table.byId.emplace(id, std::make_shared<Port>(capacity));
  return id;
}

status_t DeletePort(port_id id) {
  std::shared_ptr<Port> port;
  {
    PortTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.byId.find(id);
    if (found == table.byId.end()) return B_BAD_PORT_ID;
    port = std::move(found->second);
    table.byId.erase(found);
  }
  std::lock_guard<std::mutex> lock(port->mutex);
  port->deleted = true;
  port->gone.store(true, std::memory_order_release);
  port->queue.clear();
  port->queued.store(0, std::memory_order_release);
  port->arrived.notify_all();
  return B_OK;
}

status_t ReadPort(port_id id, Notification* update, bigtime_t timeout) {
  if (update == nullptr) return B_BAD_VALUE;
  std::shared_ptr<Port> port = Find(id);
  if (!port) return B_BAD_PORT_ID;
  if (timeout != 0) WatchBeforeSleeping(*port);
  std::unique_lock<std::mutex> lock(port->mutex);
  auto ready = [&] { return port->deleted || !port->queue.empty(); };
  if (timeout < 0) {
    port->arrived.wait(lock, ready);
  } else if (timeout > 0) {
    port->arrived.wait_until(lock, internal::RealDeadlineAfter(timeout), ready);
  }
  if (port->deleted) return B_BAD_PORT_ID;
  if (port->queue.empty()) return B_TIMED_OUT;
  *update = std::move(port->queue.front());
  port->queue.pop_front();
  port->queued.store(port->queue.size(), std::memory_order_release);
  return B_OK;
}

long PortQueueLength(port_id id) {
  std::shared_ptr<Port> port = Find(id);
  if (!port) return -1;
  std::lock_guard<std::mutex> lock(port->mutex);
  return static_cast<long>(port->queue.size());
}

long PortOverflowCount(port_id id) {
  std::shared_ptr<Port> port = Find(id);
  if (!port) return -1;
  std::lock_guard<std::mutex> lock(port->mutex);
  return port->overflow;
}

long DroppedPortUpdates() { return Table().dropped.load(); }

namespace internal {

void DeliverToPort(const Notification& update) {
  std::shared_ptr<Port> port = Find(update.port);
  if (port) {
    std::lock_guard<std::mutex> lock(port->mutex);
    // Deleted between the lookup and here: it no longer exists.
    if (!port->deleted) {
      if (port->queue.size() >= port->capacity) {
        port->overflow++;
      } else {
        port->queue.push_back(update);
        port->queued.store(port->queue.size(), std::memory_order_release);
        port->arrived.notify_one();
      }
      return;
    }
  }
  Table().dropped.fetch_add(1);
}

}  // namespace internal
}  // namespace kernel
