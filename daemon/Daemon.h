// The daemon's life, in phases: read the command line, mount the volume
// in-process and on Linux, serve requests until unmounted or signalled
// (SIGINT, SIGTERM, SIGHUP), then unmount both, writing the dump when one was
// asked for. With state=, the volume is loaded from the state file at mount
// (before anything is mounted on Linux: a state that does not load fails the
// mount) and written back at unmount and at every checkpoint
// (daemon/Checkpoints.h). While it serves, the volume can be paused at a barrier (every
// FUSE and control request waits outside it) and resumed. Diagnostics (every
// dprintf line) go to stderr in the foreground and to syslog in the
// background, limited per format.
//
//   ReadCommandLine --> Mount --> Serve --> Unmount
//                                  |  ^
//                          Pause --+  +-- Resume   (from another thread)
//
// Thread safety: the phases run in order on the main thread, which holds
// libfuse's signal handlers; Pause and Resume may come from any other thread
// while Serve runs, in pairs.
#pragma once

#include <memory>

#include "daemon/Session.h"

namespace komuctl {
class ControlServer;
}
namespace komuhost {
class LogRateLimiter;
}

namespace komudaemon {

class Checkpointer;

class Daemon {
 public:
  Daemon(int argc, char** argv);
  ~Daemon();  // gives back what the phases left, in reverse order
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // -1 to go on; otherwise the exit status to end with at once (after
  // --help or --version: 0; a bad command line: 1, the reason printed).
  int ReadCommandLine();
  // Makes the volume and mounts it on Linux, then starts the invalidator and
  // the control socket. false with the reason printed and nothing mounted.
  bool Mount();
  // Serves until an unmount or a signal: 0, or 1 when the device failed.
  int Serve();
  // Holds every request outside the volume until Resume.
  void Pause() { session_.barrier.Pause(); }
  void Resume() { session_.barrier.Resume(); }
  // Unmounts on Linux (when still mounted), writes the state file (state=)
  // and unmounts the volume: the exit status, served unless writing the
  // state or the volume's unmount failed (then 1, with a line saying so).
  int Unmount(int served);

 private:
  bool MakeVolume(const std::string& parameters);
  // Loads state= when the file exists; false with the reason printed.
  bool LoadStateFile(bool* loaded);
  // Writes state= now (nothing may use the volume); false after a line.
  bool WriteStateFile();
  bool MountOnLinux();
  void StopServing();

  char* program_;
  fuse_args args_;
  fuse_cmdline_opts cmd_{};
  Session session_;
  std::shared_ptr<komuhost::LogRateLimiter> limiter_;
  std::unique_ptr<komuctl::ControlServer> control_;
  std::unique_ptr<Checkpointer> checkpoints_;
  bool volumeMounted_ = false;
  bool signalHandlersSet_ = false;
  bool linuxMounted_ = false;
  bool serving_ = false;  // the invalidator and the notification listener run
};

// The process's exit status: 0 after a clean unmount, 1 for a bad command
// line or a failed mount (a one-line message, nothing mounted).
// `komufs --check-state FILE` reads a state or dump file through and says
// what it holds (exit 0) or what is wrong with it (exit 1), mounting nothing.
int RunDaemon(int argc, char** argv);

}  // namespace komudaemon
