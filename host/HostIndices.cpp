// Index management through fs_entry (see Host.h).
#include "host/Host.h"
#include "kernel/IndexInfo.h"

namespace komuhost {

// Hands index creation, removal and stat to their slots under the caller's identity. Indices are
// addressed by name on the whole volume, so no vnode is held, and the slot's status and whatever
// it writes to *info reach the caller unchanged.
status_t Volume::CreateIndex(const char* name, uint32_t type, int flags) {
  auto createIndex = Slot(&vnode_ops::create_index);
  if (createIndex == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  return createIndex(ns_, name, static_cast<int>(type), flags);
}

status_t Volume::RemoveIndex(const char* name) {
  auto removeIndex = Slot(&vnode_ops::remove_index);
  if (removeIndex == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  return removeIndex(ns_, name);
}

status_t Volume::StatIndex(const char* name, index_info* info) {
  auto statIndex = Slot(&vnode_ops::stat_index);
  if (statIndex == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  return statIndex(ns_, name, info);
}

}  // namespace komuhost
