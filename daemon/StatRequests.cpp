// Attributes of nodes: getattr, setattr, statfs, and the entries that lookups
// hand the kernel. Until the file system offers rstat, wstat and rfsstat,
// these answer ENOSYS.
#include <cerrno>

#include "daemon/Session.h"

namespace komufs {

int StatNode(Session&, vnode_id, struct stat*) { return ENOSYS; }

int MakeEntry(Session& session, vnode_id vnid, fuse_entry_param*) {
  session.volume.Put(vnid);
  return ENOSYS;
}

void AddStatHandlers(fuse_lowlevel_ops*) {}

}  // namespace komufs
