// The state file (see Host.h).
#include "host/Host.h"
#include "volume/HostFacing.h"

namespace komuhost {

status_t Volume::WriteDump(const std::string& path) const {
  if (!mounted_) return B_NO_INIT;
  return KOMU_write_dump(ns_, path.c_str());
}

}  // namespace komuhost
