// The daemon's life (see Daemon.h).
#include "daemon/Daemon.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/ControlServer.h"
#include "daemon/Checkpoints.h"
#include "daemon/Remount.h"
#include "daemon/Session.h"
#include "daemon/SessionLoop.h"
#include "host/LogRateLimiter.h"
#include "host/StateLoader.h"
#include "kernel/Harness.h"
#include "volume/HostFacing.h"

namespace komudaemon {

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
      "    -o state=PATH           load the volume from PATH at mount (when it exists), write it\n"
      "                            back at unmount and at every checkpoint; a loaded volume keeps\n"
      "                            its saved name, size= and nr_inodes= unless these options are given\n"
      "    -o checkpoint=SECONDS   with state=, write the state every SECONDS (default 0: at unmount only)\n"
      "    -o dump_compression=none|zlib\n"
      "    -o dump_level=0..9      zlib level of the dump\n"
      "    -o ro                   read-only volume\n"
      "    -o name=NAME            the volume's name (default: the mount point's name)\n"
      "    -o fs_permissions       the file system's own permission rule instead of the kernel's POSIX check\n"
      "    -o uid=N,gid=N,mode=OCTAL  the root's owner, group and mode (default: the mounting user; 1777 for root)\n"
      "    -o grpid                new objects take their directory's group\n"
      "    -o poll_us=N            microseconds to poll for the next request before sleeping (default 50)\n"
      "\n"
      "       %s --check-state FILE   check a state or dump file offline\n"
      "\n",
      program, static_cast<long long>(kMaxVolumeSize), program);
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
// A root loaded from the state file keeps its owner, group and mode but for
// those the options give.
status_t SetUpOwnership(Session& session, bool loaded) {
  kernel::ScopedIdentity superuser(0, 0);
  const Options& options = session.options;
  komuhost::Volume::StatInfo values;
  values.uid = options.rootUid.value_or(getuid());
  values.gid = options.rootGid.value_or(getgid());
  values.mode = options.rootMode.value_or(DefaultRootMode(getuid()));
  uint32_t mask = loaded ? (options.rootUid ? WSTAT_UID : 0) | (options.rootGid ? WSTAT_GID : 0) |
                               (options.rootMode ? WSTAT_MODE : 0)
                         : WSTAT_MODE | WSTAT_UID | WSTAT_GID;
  status_t status = mask != 0 ? session.volume.WStat(session.volume.rootVnid(), values, mask) : B_OK;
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

}  // namespace

Daemon::Daemon(int argc, char** argv) : program_(argv[0]), args_(FUSE_ARGS_INIT(argc, argv)) {}

Daemon::~Daemon() {
  if (serving_) StopServing();
  checkpoints_.reset();
  if (linuxMounted_) fuse_session_unmount(session_.fuse);
  if (signalHandlersSet_) fuse_remove_signal_handlers(session_.fuse);
  if (session_.fuse != nullptr) fuse_session_destroy(session_.fuse);
  if (volumeMounted_) session_.volume.Unmount(true);
  if (limiter_ != nullptr) kernel::SetLogSink(nullptr);
  std::free(cmd_.mountpoint);
  fuse_opt_free_args(&args_);
}

int Daemon::ReadCommandLine() {
  std::string error;
  if (!ParseOptions(&args_, PhysicalMemory(), &session_.options, &error)) return Fail(error);
  if (fuse_parse_cmdline(&args_, &cmd_) != 0) return 1;  // libfuse said why
  if (cmd_.show_help || session_.options.help) {
    PrintUsage(program_);
    fuse_cmdline_help();
    fuse_lowlevel_help();
    return 0;
  }
  if (cmd_.show_version) {
    std::printf("komufs, FUSE library %s\n", fuse_pkgversion());
    return 0;
  }
  if (cmd_.mountpoint == nullptr) return Fail("no mount point given (see --help)");
  session_.mountPoint = cmd_.mountpoint;
  if (session_.options.remount) {
    std::string why;
    if (RemountVolume(session_.mountPoint, session_.options.readOnly, &why) != 0) return Fail(why);
    return 0;
  }
  session_.options.dumpPath = AbsolutePath(session_.options.dumpPath);
  // Told now rather than lost at unmount: the dump is written as root.
  if (!session_.options.dumpPath.empty()) {
    std::string why = kernel::ReplacementRefusal(session_.options.dumpPath);
    if (!why.empty()) return Fail("dump=" + session_.options.dumpPath + " is refused: " + why);
  }
  session_.options.statePath = AbsolutePath(session_.options.statePath);
  if (!session_.options.statePath.empty()) {
    std::string why = kernel::ReplacementRefusal(session_.options.statePath);
    if (!why.empty()) return Fail("state=" + session_.options.statePath + " is refused: " + why);
    // The volume is made with the name and limits it was saved with, unless
    // the options say otherwise; a file that does not read is refused whole
    // by the load.
    struct stat st;
    komuhost::DumpHead head;
    std::string unread;
    if (lstat(session_.options.statePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        komuhost::ReadStateHead(session_.options.statePath, &head, &unread))
      AdoptStateSettings(head.name, head.maxTotalFileSize, head.maxObjectCount, &session_.options);
  }
  // The single-threaded loop passes no barrier, so nothing could hold the
  // volume still for a checkpoint's fork.
  if (session_.options.checkpointSeconds > 0 && cmd_.singlethread)
    return Fail("checkpoint= needs the multi-threaded loop; it cannot be used with -s");
  return -1;
}

bool Daemon::Mount() {
  std::string parameters, error;
  if (!BuildMountParameters(session_.options, session_.mountPoint, &parameters, &error)) {
    Fail(error);
    return false;
  }
  // libfuse checks its own options here, before anything is mounted.
  const fuse_lowlevel_ops& ops = RequestHandlers();
  session_.fuse = fuse_session_new(&args_, &ops, sizeof ops, &session_);
  if (session_.fuse == nullptr) return false;  // libfuse said why (an unknown option, most often)

  // The volume's own lines go where they will go once the daemon runs: a
  // daemon in the background has no terminal to write to. Repeated lines are
  // limited per format there, so that no user can fill the log; the limiter
  // tells what it dropped every few seconds and when it goes.
  if (!cmd_.foreground) openlog("komufs", LOG_PID, LOG_DAEMON);
  limiter_ = std::make_shared<komuhost::LogRateLimiter>(cmd_.foreground ? LogToStderr : LogToSyslog);
  auto limiter = limiter_;
  kernel::SetLogSinkWithFormat([limiter](const std::string& line, const char* format) { limiter->Log(line, format); });
  if (!MakeVolume(parameters) || !MountOnLinux()) return false;
  fuse_daemonize(cmd_.foreground);
  limiter_->StartPeriodicFlush();  // after the fork of going to the background
  kernel::SetNotificationListener([this](const kernel::Notification& n) { session_.invalidator->Post(n); });
  StartInvalidator(session_);
  serving_ = true;
  komuctl::MountView view;  // the tools' socket; the mount works without it
  view.volume = &session_.volume;
  view.truePath = session_.truePath;
  view.mountPoint = session_.mountPoint;
  view.barrier = &session_.barrier;
  if (!session_.options.statePath.empty()) {
    checkpoints_ = std::make_unique<Checkpointer>(&session_.volume, &session_.barrier, session_.options.statePath,
                                                  fuse_session_fd(session_.fuse));
    Checkpointer* checkpoints = checkpoints_.get();
    view.checkpoint = [checkpoints] {
      return checkpoints->RunOnce().written ? std::string() : std::string("the checkpoint failed (see the log)");
    };
  }
  control_ = std::make_unique<komuctl::ControlServer>(view);
  if (std::string why; !control_->Start(&why)) kernel::dprintf("komufs: no control socket: %s.\n", why.c_str());
  session_.controlSocket = control_->socketName();
  // A read-only volume stays as it was loaded: its checkpoints would all be the same.
  if (checkpoints_ != nullptr && !session_.options.readOnly) checkpoints_->Start(session_.options.checkpointSeconds);
  return true;
}

bool Daemon::LoadStateFile(bool* loaded) {
  *loaded = false;
  const std::string& path = session_.options.statePath;
  if (path.empty()) return true;
  // A daemon (or a checkpoint's writer) killed while writing left its new file.
  if (int removed = kernel::RemoveAbandonedReplacements(path); removed > 0)
    kernel::dprintf("komufs: removed %d unfinished state file%s beside %s.\n", removed, removed == 1 ? "" : "s",
                    path.c_str());
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      kernel::dprintf("komufs: %s does not exist yet: the volume starts empty.\n", path.c_str());
      return true;
    }
    Fail("state=" + path + " cannot be looked at: " + std::strerror(errno));
    return false;
  }
  auto start = std::chrono::steady_clock::now();
  komuhost::StateLoadResult result;
  std::string error;
  uint32_t keepRoot = (session_.options.rootUid ? WSTAT_UID : 0) | (session_.options.rootGid ? WSTAT_GID : 0) |
                      (session_.options.rootMode ? WSTAT_MODE : 0);
  if (!komuhost::LoadState(&session_.volume, path, keepRoot, &result, &error)) {
    Fail("the state could not be loaded, nothing is mounted: " + error);
    return false;
  }
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  kernel::dprintf("komufs: loaded %s: %llu objects, %llu bytes of data, %llu attributes in %lld ms.\n",
                  path.c_str(), static_cast<unsigned long long>(result.totals.objects),
                  static_cast<unsigned long long>(result.totals.dataBytes),
                  static_cast<unsigned long long>(result.totals.attributes), static_cast<long long>(millis));
  *loaded = true;
  return true;
}

bool Daemon::WriteStateFile() {
  const std::string& path = session_.options.statePath;
  kernel::ScopedIdentity superuser(0, 0);
  status_t status = session_.volume.WriteDump(path);
  if (status != B_OK) {
    kernel::dprintf("komufs: the state could not be written to %s; the previous state there is kept.\n",
                    path.c_str());
    return false;
  }
  return true;
}

bool Daemon::MakeVolume(const std::string& parameters) {
  // A read-only volume is made writable, given its owners, and then frozen.
  status_t status = session_.volume.Mount(parameters, 0);
  if (status != B_OK) {
    Fail("the volume could not be made: " + std::string(std::strerror(Errno(status, "mount"))));
    return false;
  }
  volumeMounted_ = true;
  // The object limit is not a mount parameter: the volume takes it right
  // after mount, before anything but its own objects exists.
  status = session_.volume.SetObjectLimit(session_.options.objectLimit);
  if (status != B_OK) {
    Fail("nr_inodes=" + std::to_string(session_.options.objectLimit) + " was refused: " +
         std::strerror(Errno(status, "nr_inodes")));
    return false;
  }
  if (!session_.options.name.empty()) {
    komuhost::Volume::FSInfo values;
    values.volumeName = session_.options.name;
    status = session_.volume.WFSStat(values, WFSSTAT_NAME);
    if (status != B_OK) {
      Fail("name=" + session_.options.name + " was refused: " + std::strerror(Errno(status, "name")));
      return false;
    }
  }
  bool loaded = false;
  if (!LoadStateFile(&loaded)) return false;
  status = SetUpOwnership(session_, loaded);
  if (status != B_OK) {
    Fail("the volume's root could not be given its owner and mode: " +
         std::string(std::strerror(Errno(status, "ownership"))));
    return false;
  }
  // What the volume's true paths begin with, which link texts show on Linux as the real mount point.
  if (session_.volume.MountPoint(&session_.truePath) != B_OK) session_.truePath = session_.mountPoint;
  session_.nodes = std::make_unique<komuhost::NodeTable>(session_.volume);
  session_.invalidator =
      std::make_unique<Invalidator>(session_.nodes.get(), session_.volume.rootVnid(), FuseTarget(session_),
                                    &session_.linkTargets);
  return true;
}

bool Daemon::MountOnLinux() {
  if (fuse_set_signal_handlers(session_.fuse) != 0) return false;
  signalHandlersSet_ = true;
  if (fuse_session_mount(session_.fuse, cmd_.mountpoint) != 0) return false;  // libfuse said why
  linuxMounted_ = true;
  return true;
}

int Daemon::Serve() {
  if (cmd_.singlethread) return fuse_session_loop(session_.fuse) >= 0 ? 0 : 1;
  SessionLoopSettings settings;
  settings.barrier = &session_.barrier;
  settings.pollMicros = session_.options.pollMicros;
  // fuse_parse_cmdline leaves UINT_MAX for "not given".
  if (cmd_.max_threads > 0 && cmd_.max_threads != UINT_MAX) settings.workers = cmd_.max_threads;
  // The loop answers the number of the signal that ended it, 0 after an
  // unmount, and a negative value when the device failed.
  return RunSessionLoop(session_.fuse, settings) >= 0 ? 0 : 1;
}

void Daemon::StopServing() {
  // The control server first: a checkpoint it asked for ends with it.
  if (control_ != nullptr) control_->Stop();
  if (checkpoints_ != nullptr) checkpoints_->Stop();
  kernel::SetNotificationListener(nullptr);
  session_.invalidator->Stop();
  serving_ = false;
}

int Daemon::Unmount(int served) {
  StopServing();
  fuse_session_unmount(session_.fuse);
  linuxMounted_ = false;
  fuse_remove_signal_handlers(session_.fuse);
  signalHandlersSet_ = false;
  fuse_session_destroy(session_.fuse);
  session_.fuse = nullptr;
  // The kernel has let go of everything: close the handles whose release
  // never came and give back what its lookups held.
  CloseAbandonedFiles(session_);
  CloseAbandonedDirectories(session_);
  ForgetAllHusks(session_);
  session_.nodes->ForgetAll();
  // A read-only volume is as it was loaded: its state file stays as it is.
  if (!session_.options.statePath.empty() && !session_.options.readOnly && !WriteStateFile()) served = 1;
  status_t status = session_.volume.Unmount();
  volumeMounted_ = false;
  if (status != B_OK) {
    kernel::dprintf("komufs: unmounting the volume answered %d.\n", static_cast<int>(status));
    return 1;
  }
  return served;
}

namespace {

int CheckStateFile(const char* path) {
  komuhost::DumpTotals totals;
  komuhost::DumpHead head;
  std::string error;
  if (!komuhost::ReadDump(path, nullptr, &error, &totals, &head)) {
    std::fprintf(stderr, "komufs: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: a komufs dump of format %u%s, volume \"%s\" (data limit %lld bytes, object limit %lld): "
              "%llu objects, %llu bytes of data, %llu attributes, %llu indices\n",
              path, head.version, head.compressed ? ", compressed" : "", head.name.c_str(),
              static_cast<long long>(head.maxTotalFileSize), static_cast<long long>(head.maxObjectCount),
              static_cast<unsigned long long>(totals.objects), static_cast<unsigned long long>(totals.dataBytes),
              static_cast<unsigned long long>(totals.attributes), static_cast<unsigned long long>(totals.indices));
  return 0;
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--check-state") == 0) {
    if (argc != 3) return Fail("usage: komufs --check-state FILE");
    return CheckStateFile(argv[2]);
  }
  // The kernel stand-in keeps every notification for tests to read back; the
  // daemon's go to its listener alone. Kept, each would cost a copy under a
  // lock, and each index change the text of its key, also while a state
  // file loads, before anyone listens.
  kernel::SetNotificationRecording(false);
  Daemon daemon(argc, argv);
  int status = daemon.ReadCommandLine();
  if (status >= 0) return status;
  if (!daemon.Mount()) return 1;
  return daemon.Unmount(daemon.Serve());
}

}  // namespace komudaemon
