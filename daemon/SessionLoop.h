// The multi-threaded session loop: a pool of workers that take turns reading
// the FUSE device, each answering the request it read itself.
//
// Why not libfuse's own loop: there every worker sleeps in read() on the
// device, so each request wakes a sleeping thread, mostly on an idle CPU,
// and a virtual machine pays a halt and an interrupt for every such wake-up;
// a small create (four requests) spent most of its time there. Here one
// worker at a time is the reader. It polls the device without sleeping for
// a short while after each request (pollMicros), so the next request of a
// program that makes them back to back is picked up at once; only when
// nothing comes does it sleep in poll(2). The reader answers what it read
// and then reads again, so a stream of requests costs no wake-up at all.
// One idle worker stands by: when nobody has read for a millisecond (the
// reader is still answering a slow request), it becomes the reader and the
// next idle worker stands by, so slow requests hold up others for at most
// that long, and as many run at once as there are workers.
//
//   standby --(nobody read for 1 ms)--> reader --(request read)--> answering
//      ^                                  ^                            |
//      +------(another worker reads)------+------(nobody reads)--------+
//
// Thread safety: RunSessionLoop is called once, on the thread that set up
// libfuse's signal handlers (it waits there for the end, so that SIGINT,
// SIGTERM and SIGHUP reach it); the workers block every signal.
#pragma once

struct fuse_buf;
struct fuse_session;

namespace komuhost {
class CallBarrier;
}

namespace komudaemon {

// Where requests come from and where their answers go: the FUSE session in
// the daemon, a stand-in in tests.
class RequestDevice {
 public:
  virtual ~RequestDevice() = default;
  // Readable (poll(2)) while a request waits.
  virtual int Fd() = 0;
  // Whether the session was told to end (by a signal).
  virtual bool Ended() = 0;
  // Without blocking: the size of the next request, now in *buffer; 0 when
  // the session ended; -EAGAIN when none waits; another negative errno when
  // the device failed (-EINTR and -ENOENT: try again).
  virtual int Receive(fuse_buf* buffer) = 0;
  // Answers the request in *buffer (on the worker that received it).
  virtual void Answer(fuse_buf* buffer) = 0;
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
// signal handlers call). Answers 0, or -1 when the device failed.
int RunSessionLoop(fuse_session* session, const SessionLoopSettings& settings);

}  // namespace komudaemon
