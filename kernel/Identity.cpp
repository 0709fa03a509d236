// The caller identity of the current operation, one per thread. The host sets
// it before it calls into the file system; a thread that never set one acts as
// root (0/0), which is what tests and the in-process host expect by default.
#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace kernel {
namespace {
thread_local uid_t t_uid = 0;
thread_local gid_t t_gid = 0;
}  // namespace

uid_t geteuid() { return t_uid; }
gid_t getegid() { return t_gid; }

void SetCallerIdentity(uid_t uid, gid_t gid) {
  t_uid = uid;
  t_gid = gid;
}

ScopedIdentity::ScopedIdentity(uid_t uid, gid_t gid) : oldUid_(t_uid), oldGid_(t_gid) {
  SetCallerIdentity(uid, gid);
}

ScopedIdentity::~ScopedIdentity() { SetCallerIdentity(oldUid_, oldGid_); }

}  // namespace kernel
