// Listings: opendir, readdir, readdirplus, releasedir. Until the file system
// offers its listing slots, libfuse answers ENOSYS for them.
#include "daemon/Session.h"

namespace komufs {

void AddDirectoryHandlers(fuse_lowlevel_ops*) {}

}  // namespace komufs
