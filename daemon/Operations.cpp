// The one table of request handlers, and what the daemon asks of the
// connection when it starts.
#include "daemon/Session.h"

namespace komufs {

namespace {

// Large writes arrive whole: the volume takes a 1 MiB write in one call.
constexpr unsigned kMaxWrite = 1u << 20;

void Init(void* userdata, fuse_conn_info* conn) {
  const Session& session = *static_cast<const Session*>(userdata);
  conn->max_write = kMaxWrite;
  conn->max_read = 0;  // no limit beyond the kernel's
  // Splice moves request data without a copy through user space where the
  // kernel offers it.
  unsigned splice = FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
  conn->want |= conn->capable & splice;
  // File data changes only through the kernel, so its page cache stays valid
  // when the volume's dates move on: no dropping of cached pages at every
  // new modification date.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  conn->want |= conn->capable & FUSE_CAP_EXPLICIT_INVAL_DATA;
  // open(O_TRUNC) truncates in the open call itself; when the kernel opens
  // files without asking (see FileRequests.cpp) it truncates by setattr.
  if (session.options.kernelChecksPermissions) {
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  } else {
    conn->want |= conn->capable & FUSE_CAP_ATOMIC_O_TRUNC;
  }
  // The file system follows no Linux locking: the kernel keeps POSIX and
  // flock locks locally.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
  // The tools ask for the control socket's name by an ioctl on whatever
  // they work on, directories included.
  conn->want |= conn->capable & FUSE_CAP_IOCTL_DIR;
  // Link texts of QELT links and link views follow renames: never cache them.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_CACHE_SYMLINKS);
}

fuse_lowlevel_ops MakeTable() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  AddEntryHandlers(&ops);
  AddFileHandlers(&ops);
  AddDirectoryHandlers(&ops);
  AddStatHandlers(&ops);
  AddXattrHandlers(&ops);
  AddIoctlHandlers(&ops);
  AddSpaceHandlers(&ops);
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& RequestHandlers() {
  static const fuse_lowlevel_ops table = MakeTable();
  return table;
}

}  // namespace komufs
