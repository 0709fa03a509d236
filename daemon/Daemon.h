// The daemon's life: read the command line, mount the volume in-process,
// mount it on Linux, serve requests until unmounted or signalled (SIGINT,
// SIGTERM, SIGHUP), then unmount both, writing the dump when one was asked
// for. Diagnostics (every dprintf line) go to stderr in the foreground and to
// syslog in the background.
#pragma once

namespace komufs {

// The process's exit status: 0 after a clean unmount, 1 for a bad command
// line or a failed mount (a one-line message, nothing mounted).
int RunDaemon(int argc, char** argv);

}  // namespace komufs
