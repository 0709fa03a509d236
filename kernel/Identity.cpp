// The caller identity of the current operation, one per thread. The host sets
// it before it calls into the file system; a thread that never set one acts as
// root (0/0), which is what tests and the in-process host expect by default.
#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace kernel {
namespace {
thread_local uid_t t_uid = 0;
thread_local gid_t t_gid = 0;
thread_local AccessCheck t_check = AccessCheck::kFileSystem;
}  // namespace

uid_t geteuid() { return t_uid; }
gid_t getegid() { return t_gid; }
bool CallerAccessChecked() { return t_check == AccessCheck::kHost; }

void SetCallerIdentity(uid_t uid, gid_t gid, AccessCheck check) {
  t_uid = uid;
  t_gid = gid;
  t_check = check;
}

ScopedIdentity::ScopedIdentity(uid_t uid, gid_t gid, AccessCheck check)
    : oldUid_(t_uid), oldGid_(t_gid), oldCheck_(t_check) {
  SetCallerIdentity(uid, gid, check);
}

ScopedIdentity::~ScopedIdentity() { SetCallerIdentity(oldUid_, oldGid_, oldCheck_); }

}  // namespace kernel
