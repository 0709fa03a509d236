// Extended attributes (user.NAME is the attribute NAME). Until the file
// system offers its attribute slots, libfuse answers ENOSYS for them.
#include "daemon/Session.h"

namespace komufs {

void AddXattrHandlers(fuse_lowlevel_ops*) {}

}  // namespace komufs
