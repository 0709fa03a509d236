// Loading and letting go of vnodes: the kernel's read_vnode and write_vnode.
#include "filedata/FileBlocks.h"
#include "kernel/Kernel.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// A VNodeID may come from outside (a made-up number, an object of another
// volume): only the start of a live block of this volume's pool is read.
bool AddressCouldBeFSO(DiskVolume* volume, uintptr_t address) {
  return kernel::PoolHoldsLiveBlock(volume->poolHandle, reinterpret_cast<const void*>(address));
}

}  // namespace

int ReleaseViewedObject(DiskVolume* volume, void* view) {
  kernel::put_vnode(volume->nsid, VnodeIDOf(FSOOfNode(view)));
  return B_OK;
}

int KOMU_read_vnode(void* ns, vnode_id vnid, char /*reenter*/, void** node) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_read_vnode: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  uint64_t id = static_cast<uint64_t>(vnid);
  if ((id >> 32) != 0) {
    kernel::dprintf("KOMU_read_vnode: Invalid VNodeID because high 32 bits aren't zero!\n");
    return B_ERROR;
  }
  uintptr_t viewCode = static_cast<uintptr_t>(id & VIEW_CODE_MASK);
  if (viewCode != VIEW_OBJECT && viewCode != VIEW_FAKE_SYMBOLIC_LINK) {
    kernel::dprintf("KOMU_read_vnode: Unknown flag code %d, low 3 bits aren't 0 or 1 in vnodeid $%016llX.\n",
                    static_cast<int>(viewCode), static_cast<unsigned long long>(id));
    return B_ERROR;
  }
  if (node == nullptr) {
    kernel::dprintf("KOMU_read_vnode: NULL node pointer for vnodeid $%016llX, kernel bug!\n",
                    static_cast<unsigned long long>(id));
    return B_ERROR;
  }
  uintptr_t address = static_cast<uintptr_t>(id) - viewCode;
  FSO* fso = reinterpret_cast<FSO*>(address);
  if (!AddressCouldBeFSO(volume, address) || !IsValidFSO(fso)) {
    kernel::dprintf("KOMU_read_vnode: Invalid VNodeID because $%016llX doesn't contain a pointer to a valid file system object!\n",
                    static_cast<unsigned long long>(id));
    return B_FILE_ERROR;
  }
  if (viewCode == VIEW_OBJECT) {
    status_t status = ActivateFSO(fso);
    if (status < 0) {
      kernel::dprintf("KOMU_read_vnode: Unable to activate %s, code %d!\n", FSOAsString(fso),
                      static_cast<int>(status));
      return status;
    }
  } else {
    // A view holds its object for as long as the kernel holds the view, so
    // that it never shows freed or reused memory; given back when it goes.
    void* objectNode = nullptr;
    status_t status = kernel::get_vnode(volume->nsid, VnodeIDOf(fso), &objectNode);
    if (status != B_OK) {
      kernel::dprintf("KOMU_read_vnode: Unable to hold %s for its fake symbolic link view, code %d!\n",
                      FSOAsString(fso), static_cast<int>(status));
      return status;
    }
    if (objectNode != fso) {
      kernel::dprintf("KOMU_read_vnode: Bug!  get_vnode gave $%X for %s.\n", Low32(objectNode), FSOAsString(fso));
      kernel::put_vnode(volume->nsid, VnodeIDOf(fso));
      return B_ERROR;
    }
    // The hold must end with the last reference to the view, not when the
    // cache evicts it: a cached view would keep a deleted object, its data
    // and its index entries, until then. Refused only when the layer is not
    // loading this view (a read_vnode called by hand), which has no cache.
    kernel::WriteBackWhenUnused(volume->nsid, vnid);
  }
  *node = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  return B_OK;
}

int KOMU_write_vnode(void* ns, void* node, char /*reenter*/) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_write_vnode: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  if (ViewCodeOf(node) == VIEW_FAKE_SYMBOLIC_LINK) return ReleaseViewedObject(volume, node);
  if (ViewCodeOf(node) != VIEW_OBJECT) return B_OK;  // nothing else was ever loaded
  FSO* fso = static_cast<FSO*>(node);
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU_write_vnode: Invalid node pointer because $%X isn't a pointer to a valid file system object!\n",
                    Low32(node));
    return B_ERROR;
  }
  status_t status = DeactivateFSO(fso);
  if (status < 0) {
    kernel::dprintf("KOMU_write_vnode: Unable to deactivate %s, code %d!\n", FSOAsString(fso),
                    static_cast<int>(status));
    return status;
  }
  // Nobody has the file open any more, so its data can live in one block.
  if (fso->kind == FSO_KIND_FILE) PackFileMemory(volume, fso);
  return B_OK;
}
