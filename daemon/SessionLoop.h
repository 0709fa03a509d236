// The multi-threaded session loop: a pool of workers that read the FUSE
// device, each answering the requests it read itself, each through a channel
// of its own (DeviceChannels.h) where the device gives one.
//
// Why not libfuse's own loop: there every worker sleeps in read() on the
// device, so each request wakes a sleeping thread, mostly on an idle CPU,
// and a virtual machine pays a halt and an interrupt for every such wake-up;
// a small create (four requests) spent most of its time there. Here a worker
// that answered a request goes straight back to reading and polls the device
// without sleeping for a short while (pollMicros), so the next request of a
// program that makes them back to back is picked up at once, and several
// workers that answer several programs do the same side by side. A reader
// that found nothing sleeps in poll(2) when no other reader sleeps there
// (one sleeper sees every request that comes; more would all be woken for
// each), else it goes idle.
//
// Idle workers come back in two ways. When the last reader takes a request
// and more are queued already, twice in a row, it wakes one idle worker to
// read (a lasting backlog means several programs are waiting; a lone
// program's next request is mostly not queued yet, so it wakes nobody and
// its requests stay on one worker). And
// one idle worker stands by: when nobody has read for a millisecond (every
// reader is still answering a slow request), it becomes a reader and the
// next idle worker stands by, so slow requests hold up others for at most
// that long, and as many run at once as there are workers.
//
//   idle/standby --(backlog, or nobody read for 1 ms)--> reading --(request)--> answering
//        ^                                                  |  ^                    |
//        +---(nothing came, and another reader sleeps)------+  +--------------------+
//
// Invariants (the counts are atomic, since every request changes them; the
// rest is under the loop's mutex):
//   1. readers counts the workers reading (polling or asleep) plus the wake-ups
//      granted and not yet taken; at most one reader sleeps in poll(2).
//   2. readers drops to 0 only when a reader takes a request (a reader that
//      gives up does so only while another sleeps), and that moment is noted,
//      so the standby's watch starts then.
//
// Thread safety: RunSessionLoop is called once per session, on the thread
// that set up libfuse's signal handlers (it waits there for the end, so that
// SIGINT, SIGTERM and SIGHUP reach it); the workers block every signal.
#pragma once

struct fuse_buf;
struct fuse_session;

namespace komuhost {
class CallBarrier;
}

namespace komudaemon {

// Where requests come from and where their answers go: the FUSE session in
// the daemon, a stand-in in tests. A channel is a descriptor a worker reads
// on; what it received on a channel it answers on the same channel.
class RequestDevice {
 public:
  virtual ~RequestDevice() = default;
  // Readable (poll(2)) while a request waits; also the channel of workers
  // that have none of their own.
  virtual int Fd() = 0;
  // Whether the session was told to end (by a signal).
  virtual bool Ended() = 0;
  // A channel for the calling worker (readable while a request waits, like
  // Fd), or a negative value: the worker shares Fd().
  virtual int OpenChannel() { return -1; }
  virtual void CloseChannel(int /*channel*/) {}
  // Without blocking: the size of the next request, now in *buffer; 0 when
  // the session ended; -EAGAIN when none waits; another negative errno when
  // the device failed (-EINTR and -ENOENT: try again).
  virtual int Receive(int channel, fuse_buf* buffer) = 0;
  // Answers the request in *buffer (on the worker that received it).
  virtual void Answer(int channel, fuse_buf* buffer) = 0;
};

struct SessionLoopSettings {
  unsigned workers = 10;        // libfuse's default max_threads
  unsigned pollMicros = 50;     // busy polling after a request; 0 sleeps at once (poll_us=)
  // Every answer passes it, so that a pause holds the volume still; none: no pause.
  komuhost::CallBarrier* barrier = nullptr;
};

// Serves device until it ends. Answers 0, or -1 when the device failed.
// The device must be non-blocking already.
int RunSessionLoop(RequestDevice* device, const SessionLoopSettings& settings);
// Serves session until it ends (unmount or fuse_session_exit, which the
// signal handlers call). Answers 0, or -1 when the device failed. Installs
// its own transport in the session (fuse_session_custom_io) so that each
// worker reads and answers on its own channel: call it once per session,
// before the kernel's first request (INIT) is read.
int RunSessionLoop(fuse_session* session, const SessionLoopSettings& settings);

}  // namespace komudaemon
