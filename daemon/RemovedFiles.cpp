// A removed file's memory given back at the removal (see RemovedFiles.h).
#include "daemon/RemovedFiles.h"

#include <sys/stat.h>

#include "daemon/HardLinks.h"
#include "daemon/Session.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

namespace komudaemon {

bool OpenCounts::TakeHandle(vnode_id vnid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (husks_.count(vnid) != 0) return false;
  ++counts_[vnid];
  return true;
}

void OpenCounts::GiveBackHandle(vnode_id vnid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = counts_.find(vnid);
  if (found == counts_.end()) {
    kernel::dprintf("komufs: Bug!  A handle of node %llx was given back that was never taken.\n",
                    static_cast<unsigned long long>(vnid));
    return;
  }
  if (--found->second == 0) counts_.erase(found);
}

bool OpenCounts::MarkHuskIfUnheld(vnode_id vnid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (counts_.count(vnid) != 0) return false;
  return husks_.insert(vnid).second;
}

bool OpenCounts::Unmark(vnode_id vnid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return husks_.erase(vnid) != 0;
}

std::vector<vnode_id> OpenCounts::TakeAllHusks() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<vnode_id> all(husks_.begin(), husks_.end());
  husks_.clear();
  return all;
}

void OpenCounts::NoteAwaitingForget(vnode_id vnid) {
  std::lock_guard<std::mutex> lock(mutex_);
  awaitingForget_.insert(vnid);
}

void OpenCounts::ForgetArrived(vnode_id vnid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (awaitingForget_.erase(vnid) != 0) lastAwaitedForget_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point OpenCounts::LastAwaitedForget() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastAwaitedForget_;
}

bool OpenCounts::AnyAwaitingForget() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !awaitingForget_.empty();
}

namespace {

bool SeesOpens(const Session& session) { return !session.options.kernelChecksPermissions; }

bool IsRegularFile(Session& session, vnode_id vnid) {
  komuhost::Volume::StatInfo info;
  return session.volume.Stat(vnid, &info) == B_OK && S_ISREG(info.mode);
}

// Every byte the file holds goes, reservations past its end included; the
// size stays what the kernel last saw.
void PunchOutData(Session& session, vnode_id vnid) {
  kernel::ScopedIdentity superuser(0, 0);
  komuhost::Volume::OpenFile file;
  status_t status = session.volume.Open(vnid, KOMU_O_WRONLY, &file);
  if (status == B_OK) {
    status = session.volume.Allocate(file, KOMU_ALLOCATE_PUNCH, 0, static_cast<off_t>(MAX_FILE_POSITION));
    session.volume.Close(&file);
  }
  if (status != B_OK) {
    kernel::dprintf("komufs: the memory of a removed file could not be given back at its removal (%d); it comes "
                    "back at the kernel's forget.\n",
                    static_cast<int>(status));
  }
}

}  // namespace

vnode_id NodeBeforeRemoval(Session& session, vnode_id dir, const char* name) {
  vnode_id found = 0;
  {
    kernel::ScopedIdentity superuser(0, 0);
    if (session.volume.Walk(dir, name, &found) != B_OK) return 0;
  }
  return PresentedNode(session, found);
}

void GiveBackRemovedData(Session& session, vnode_id vnid) {
  if (vnid == 0) return;
  // A node the kernel does not know gets no forget: the reference given
  // back below is then its last, and everything goes with it at once.
  if (session.volume.IsRemoved(vnid) && IsRegularFile(session, vnid) && session.nodes->Known(vnid)) {
    if (!SeesOpens(session)) {
      session.openCounts.NoteAwaitingForget(vnid);
    } else if (session.openCounts.MarkHuskIfUnheld(vnid)) {
      PunchOutData(session, vnid);
      return;  // the husk keeps the reference
    }
    // (A handle holds it: its data stays until the handle's release.)
  }
  session.volume.Put(vnid);
}

void ForgetHusk(Session& session, vnode_id vnid) {
  session.openCounts.ForgetArrived(vnid);
  if (session.openCounts.Unmark(vnid)) session.volume.Put(vnid);
}

void ForgetAllHusks(Session& session) {
  for (vnode_id vnid : session.openCounts.TakeAllHusks()) session.volume.Put(vnid);
}

}  // namespace komudaemon
