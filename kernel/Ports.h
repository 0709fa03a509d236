// Ports: the queues through which the host receives live query updates. A
// port is made by the host (CreatePort), read by it in order of sending with
// a time limit (ReadPort) and deleted by it (DeletePort). Every
// send_notification aimed at an existing port puts a copy of the update into
// that port's queue, besides recording it (Harness.h: Notifications) and
// handing it to the listener as before.
//
// Thread safety: every function may be called from any thread at once. A
// send never blocks: the sender may hold file system locks, so a full queue
// drops the update and counts it on the port instead of waiting for a reader.
//
// Invariants:
//   1. Port ids are never reused while the process lives, so an update for a
//      port that was deleted can never reach a later one.
//   2. Updates reach a port's queue in the order their sends returned for
//      any one sending thread, and the reader takes them in queue order.
//   3. Every update aimed at a port that does not exist (never made, or
//      deleted) is counted in DroppedPortUpdates and nowhere delivered; the
//      send still answers as FailNotifications says, since the reader going
//      away is no fault of the sender.
//   4. A send that answers a failure (FailNotifications) delivers nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/Harness.h"
#include "kernel/KernelTypes.h"

// The platform's code for a port id that names no port.
constexpr status_t B_BAD_PORT_ID = static_cast<status_t>(0x80001200u);

namespace kernel {

// Updates one port holds before further ones are dropped (and counted).
constexpr size_t kDefaultPortCapacity = 4096;

// A new, empty port (an id above 0), or B_BAD_VALUE for a capacity of 0.
port_id CreatePort(size_t capacity = kDefaultPortCapacity);
// Deletes the port and its queued updates; a reader waiting on it wakes with
// B_BAD_PORT_ID. B_BAD_PORT_ID when there is no such port.
status_t DeletePort(port_id port);
// Takes the oldest update of the port into *update. timeout: microseconds of
// kernel time (see SetClockSpeed); 0 only looks, a negative timeout waits
// without limit. A reader that finds the port empty watches it for some
// microseconds before it sleeps, so that updates following each other
// closely reach it without a thread wake-up each.
// B_OK; B_TIMED_OUT when nothing came in time; B_BAD_PORT_ID
// for an unknown port or one deleted while waiting; B_BAD_VALUE without a place
// for the update.
status_t ReadPort(port_id port, Notification* update, bigtime_t timeout);
// Updates queued now, or -1 for an unknown port.
long PortQueueLength(port_id port);
// Updates this port dropped because its queue was full, or -1 when unknown.
long PortOverflowCount(port_id port);
// Updates sent to ports that do not exist, since the process started.
long DroppedPortUpdates();

namespace internal {
// Called by send_notification for each update that it answers B_OK for.
void DeliverToPort(const Notification& update);
}  // namespace internal

}  // namespace kernel
