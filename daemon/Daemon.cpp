// The daemon's life (see Daemon.h).
#include "daemon/Daemon.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/ControlServer.h"
#include "daemon/Session.h"
#include "daemon/SessionLoop.h"
#include "host/LogRateLimiter.h"
#include "kernel/Harness.h"
#include "volume/HostFacing.h"

namespace komufs {

namespace {

void PrintUsage(const char* program) {
  std::printf(
      "usage: %s [options] MOUNTPOINT\n"
      "       mount -t fuse.komufs komufs MOUNTPOINT -o size=1G\n"
      "\n"
      "komufs options:\n"
      "    -o size=N[k|m|g|%%]      data limit (default: half of memory, at most %lld bytes)\n"
      "    -o nr_inodes=N[k|m|g]   how many objects the volume may hold, 0 for no limit\n"
      "                            (default: half the number of pages of memory)\n"
      "    -o dump=PATH            write a dump of the volume to PATH at unmount\n"
      "    -o dump_compression=none|zlib\n"
      "    -o dump_level=0..9      zlib level of the dump\n"
      "    -o ro                   read-only volume\n"
      "    -o name=NAME            the volume's name (default: the mount point's name)\n"
      "    -o poll_us=N            microseconds to poll for the next request before sleeping (default 50)\n"
      "\n",
      program, static_cast<long long>(kMaxVolumeSize));
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "komufs: %s\n", message.c_str());
  return 1;
}

void LogToStderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
void LogToSyslog(const std::string& line) { syslog(LOG_INFO, "%s", line.c_str()); }

// dump= is read by the volume at unmount, after the daemon went to "/".
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Starts the invalidation thread with every signal blocked, so that
// SIGINT, SIGTERM and SIGHUP reach libfuse's handlers on the main thread.
void StartInvalidator(Session& session) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  session.invalidator->Start();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

InvalidationTarget FuseTarget(Session& session) {
  InvalidationTarget target;
  target.entry = [&session](uint64_t parent, const std::string& name) {
    fuse_lowlevel_notify_inval_entry(session.fuse, parent, name.c_str(), name.size());
  };
  target.attributes = [&session](uint64_t node) {
    fuse_lowlevel_notify_inval_inode(session.fuse, node, -1, 0);  // attributes only, keep the data
  };
  return target;
}

// The root belongs to whoever mounted the volume (or uid=, gid=, mode=), and
// ".Indices" to the same owner alone: the index directories list every
// object's key and lead to it, which other users may only see through the
// control socket's filtered queries. The owner may open it with chmod.
status_t SetUpOwnership(Session& session) {
  kernel::ScopedIdentity superuser(0, 0);
  const Options& options = session.options;
  komuhost::Volume::StatInfo values;
  values.uid = options.rootUid.value_or(getuid());
  values.gid = options.rootGid.value_or(getgid());
  values.mode = options.rootMode.value_or(DefaultRootMode(getuid()));
  status_t status = session.volume.WStat(session.volume.rootVnid(), values, WSTAT_MODE | WSTAT_UID | WSTAT_GID);
  if (status != B_OK) return status;
  status = session.volume.Walk(session.volume.rootVnid(), ".Indices", &session.indicesVnid);
  if (status != B_OK) return status;
  values.mode = 0700;
  status = session.volume.WStat(session.indicesVnid, values, WSTAT_MODE | WSTAT_UID | WSTAT_GID);
  session.volume.Put(session.indicesVnid);  // the volume keeps ".Indices" for as long as it is mounted
  if (status != B_OK || !options.readOnly) return status;
  komuhost::Volume::FSInfo frozen;
  frozen.flags = B_FS_IS_READONLY;
  return session.volume.WFSStat(frozen, WFSSTAT_READONLY);
}

int Serve(Session& session, const fuse_cmdline_opts& cmd) {
  if (cmd.singlethread) return fuse_session_loop(session.fuse);
  SessionLoopSettings settings;
  settings.barrier = &session.barrier;
  settings.pollMicros = session.options.pollMicros;
  // fuse_parse_cmdline leaves UINT_MAX for "not given".
  if (cmd.max_threads > 0 && cmd.max_threads != UINT_MAX) settings.workers = cmd.max_threads;
  return RunSessionLoop(session.fuse, settings);
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  Session session;
  std::string error;
  if (!ParseOptions(&args, PhysicalMemory(), &session.options, &error)) {
    fuse_opt_free_args(&args);
    return Fail(error);
  }
  fuse_cmdline_opts cmd{};
  if (fuse_parse_cmdline(&args, &cmd) != 0) {
    fuse_opt_free_args(&args);
    return 1;  // libfuse said why
  }
  struct Cleanup {
    fuse_args* args;
    fuse_cmdline_opts* cmd;
    ~Cleanup() {
      std::free(cmd->mountpoint);
      fuse_opt_free_args(args);
    }
  } cleanup{&args, &cmd};
  if (cmd.show_help || session.options.help) {
    PrintUsage(argv[0]);
    fuse_cmdline_help();
    fuse_lowlevel_help();
    return 0;
  }
  if (cmd.show_version) {
    std::printf("komufs, FUSE library %s\n", fuse_pkgversion());
    return 0;
  }
  if (cmd.mountpoint == nullptr) return Fail("no mount point given (see --help)");

  session.mountPoint = cmd.mountpoint;
  session.options.dumpPath = AbsolutePath(session.options.dumpPath);
  // Told now rather than lost at unmount: the dump is written as root.
  if (!session.options.dumpPath.empty()) {
    std::string why = kernel::ReplacementRefusal(session.options.dumpPath);
    if (!why.empty()) return Fail("dump=" + session.options.dumpPath + " is refused: " + why);
  }
  std::string parameters;
  if (!BuildMountParameters(session.options, session.mountPoint, &parameters, &error)) return Fail(error);

  // libfuse checks its own options here, before anything is mounted.
  const fuse_lowlevel_ops& ops = RequestHandlers();
  session.fuse = fuse_session_new(&args, &ops, sizeof ops, &session);
  if (session.fuse == nullptr) return 1;  // libfuse said why (an unknown option, most often)

  // The volume's own lines go where they will go once the daemon runs: a
  // daemon in the background has no terminal to write to. Repeated lines are
  // limited per format there, so that no user can fill the log; the limiter
  // tells what it dropped every few seconds and when it goes, at return.
  if (!cmd.foreground) openlog("komufs", LOG_PID, LOG_DAEMON);
  auto limiter = std::make_shared<komuhost::LogRateLimiter>(cmd.foreground ? LogToStderr : LogToSyslog);
  kernel::SetLogSinkWithFormat(
      [limiter](const std::string& line, const char* format) { limiter->Log(line, format); });
  // A read-only volume is made writable, given its owners, and then frozen.
  status_t status = session.volume.Mount(parameters, 0);
  if (status != B_OK) {
    fuse_session_destroy(session.fuse);
    kernel::SetLogSink(nullptr);
    return Fail("the volume could not be made: " + std::string(std::strerror(Errno(status, "mount"))));
  }
  // The object limit is not a mount parameter: the volume takes it right
  // after mount, before anything but its own objects exists.
  status = session.volume.SetObjectLimit(session.options.objectLimit);
  if (status != B_OK) {
    session.volume.Unmount();
    fuse_session_destroy(session.fuse);
    kernel::SetLogSink(nullptr);
    return Fail("nr_inodes=" + std::to_string(session.options.objectLimit) +
                " was refused: " + std::strerror(Errno(status, "nr_inodes")));
  }
  if (!session.options.name.empty()) {
    komuhost::Volume::FSInfo values;
    values.volumeName = session.options.name;
    status = session.volume.WFSStat(values, WFSSTAT_NAME);
    if (status != B_OK) {
      session.volume.Unmount();
      fuse_session_destroy(session.fuse);
      kernel::SetLogSink(nullptr);
      return Fail("name=" + session.options.name + " was refused: " + std::strerror(Errno(status, "name")));
    }
  }
  status = SetUpOwnership(session);
  if (status != B_OK) {
    session.volume.Unmount();
    fuse_session_destroy(session.fuse);
    kernel::SetLogSink(nullptr);
    return Fail("the volume's root could not be given its owner and mode: " +
                std::string(std::strerror(Errno(status, "ownership"))));
  }
  // What the volume's true paths begin with, which link texts show on Linux as the real mount point.
  if (session.volume.MountPoint(&session.truePath) != B_OK) session.truePath = session.mountPoint;
  session.nodes = std::make_unique<NodeTable>(session.volume.nsid(), session.volume.rootVnid());
  session.invalidator =
      std::make_unique<Invalidator>(session.nodes.get(), session.volume.rootVnid(), FuseTarget(session));
  int exitStatus = 1;
  if (fuse_set_signal_handlers(session.fuse) == 0) {
    if (fuse_session_mount(session.fuse, cmd.mountpoint) == 0) {
      fuse_daemonize(cmd.foreground);
      limiter->StartPeriodicFlush();  // after the fork of going to the background
      kernel::SetNotificationListener(
          [&session](const kernel::Notification& n) { session.invalidator->Post(n); });
      StartInvalidator(session);
      komuctl::MountView view;  // the tools' socket; the mount works without it
      view.volume = &session.volume;
      view.truePath = session.truePath;
      view.mountPoint = session.mountPoint;
      komuctl::ControlServer control(view);
      if (std::string why; !control.Start(&why)) kernel::dprintf("komufs: no control socket: %s.\n", why.c_str());
      session.controlSocket = control.socketName();
      // The loop answers the number of the signal that ended it, 0 after an
      // unmount, and a negative value when the device failed.
      exitStatus = Serve(session, cmd) >= 0 ? 0 : 1;
      control.Stop();
      kernel::SetNotificationListener(nullptr);
      session.invalidator->Stop();
      fuse_session_unmount(session.fuse);
    }
    fuse_remove_signal_handlers(session.fuse);
  }
  fuse_session_destroy(session.fuse);
  session.fuse = nullptr;

  // The kernel has let go of everything: close the handles whose release
  // never came and give back what its lookups held.
  CloseAbandonedFiles(session);
  CloseAbandonedDirectories(session);
  session.nodes->ForgetAll();
  status = session.volume.Unmount();
  if (status != B_OK) {
    kernel::dprintf("komufs: unmounting the volume answered %d.\n", static_cast<int>(status));
    exitStatus = 1;
  }
  kernel::SetLogSink(nullptr);
  return exitStatus;
}

}  // namespace komufs
