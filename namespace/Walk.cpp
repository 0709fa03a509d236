// Looking one name up in a directory or an index (the kernel's walk).
//
// Names made only of periods are lookup names: "." the base, ".." its main
// parent, "..." and longer the fake symbolic link view of the directory that
// holds the base's first, second, ... QELT link. Every other name is looked up
// as a whole, in a directory's entries or an index's key tree. An index
// lookup name may end in " #<hex>", the entry selector that index listings
// show; the selector is trusted only after the key tree confirmed it holds
// exactly that value under the key.
#include <cstdlib>
#include <cstring>

#include "kernel/Kernel.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

constexpr int WALK_ACCESS_READ_OR_EXECUTE = 5;

// The child of a directory named `name`, or nullptr.
FSO* FindDirectoryEntry(FSO* directory, const char* name) {
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, name);
  return reinterpret_cast<FSO*>(AVLDupFind(directory->directory.entries, &key));
}

// Splits an index lookup name into its key part (cut to
// MAX_INDEX_KEY_NAME_LENGTH bytes, into keyPart) and its selector (0: none).
void SplitIndexLookupName(const char* name, char keyPart[MAX_INDEX_KEY_NAME_LENGTH + 1],
                          uint64_t* selector) {
  size_t keyLength = strlen(name);
  *selector = 0;
  const char* lastHash = strrchr(name, '#');
  if (lastHash != nullptr && lastHash != name && lastHash[-1] == ' ') {
    *selector = strtoull(lastHash + 1, nullptr, 16);
    if (*selector != 0) keyLength = static_cast<size_t>(lastHash - 1 - name);
  }
  if (keyLength > MAX_INDEX_KEY_NAME_LENGTH) keyLength = MAX_INDEX_KEY_NAME_LENGTH;
  memcpy(keyPart, name, keyLength);
  keyPart[keyLength] = '\0';
}

// AVLDupIterate visitor over the entries of one key: takes the first live
// object (userData: FSO**), skipping dead records (attrindex/IndexMaintenance.h).
bool TakeFirstLiveObject(ThingRecord* /*key*/, uintptr_t* value, void* userData) {
  FSO* candidate = reinterpret_cast<FSO*>(*value);
  if (!IsValidFSO(candidate)) return true;
  *static_cast<FSO**>(userData) = candidate;
  return false;
}

// Finds the object an index lookup name stands for. B_OK with *found set
// (nullptr when there is none), or B_ERROR when the key cannot be converted.
status_t FindIndexEntry(DiskVolume* volume, FSO* index, const char* name, FSO** found) {
  *found = nullptr;
  char keyPart[MAX_INDEX_KEY_NAME_LENGTH + 1];
  uint64_t selector;
  SplitIndexLookupName(name, keyPart, &selector);

  ThingRecord key;
  uint32_t indexType = index->index.indexType;
  if (!AVLDupConvertStringToThing(keyPart, &key, indexType, volume->poolAllocate, volume->poolFree,
                                  volume->poolHandle)) {
    kernel::dprintf("KOMU_walk Can't convert name \"%s\" into a key of type %s for %s.\n", keyPart,
                    TypeCodeAsString(indexType), FSOAsString(index));
    return B_ERROR;
  }
  AVLDupTree* keyTree = index->index.keyTree;
  if (selector == 0) {
    AVLDupIterate(keyTree, true, &key, -1, 0, true, &key, +1, 0, true, TakeFirstLiveObject, found);
  } else if (selector <= UINT32_MAX) {
    // A selector wider than 32 bits can name no object: addresses fit 32 bits,
    // and silently dropping its high word would make aliases of real names.
    uintptr_t value = static_cast<uintptr_t>(selector);
    FSO* selected = reinterpret_cast<FSO*>(value);
    if (AVLDupKeyAndValueExists(keyTree, &key, value) && IsValidFSO(selected)) *found = selected;
  }
  AVLDupFreeThingArray(&key, indexType, 1, volume->poolFree, volume->poolHandle);
  return B_OK;
}

// The fake symbolic link view of the directory holding the base's extra
// parent number `number`, or 0 when there is none.
vnode_id FindExtraParentView(FSO* base, size_t number) {
  if (base->extraParents == nullptr) return 0;
  for (size_t i = 0; i < number; i++) {
    if (base->extraParents[i] == nullptr) return 0;
  }
  FSO* link = base->extraParents[number];
  if (!IsValidFSO(link) || link->kind != FSO_KIND_QELT_LINK) return 0;
  FSO* holder = link->mainParent;
  if (!IsValidFSO(holder)) return 0;
  return VnodeIDOf(holder, VIEW_FAKE_SYMBOLIC_LINK);
}

// Parent number 0 of the base is its main parent (view code 0), number n
// above 0 the fake symbolic link view of the directory holding its extra
// parent n - 1; 0 when there is none.
vnode_id ParentVnodeID(FSO* base, size_t number) {
  if (number == 0) return base->mainParent != nullptr ? VnodeIDOf(base->mainParent) : 0;
  return FindExtraParentView(base, number - 1);
}

// The VNodeID a name stands for in the base, 0 when nothing is found; a
// negative status (into *status) when the lookup itself failed.
vnode_id LookUpName(DiskVolume* volume, FSO* base, const char* name, status_t* status) {
  *status = B_OK;
  size_t periods = 0;
  while (name[periods] == '.') periods++;

  if (name[periods] != '\0') {
    if (base->kind == FSO_KIND_DIRECTORY) {
      FSO* child = FindDirectoryEntry(base, name);
      return child != nullptr ? VnodeIDOf(child) : 0;
    }
    FSO* indexed = nullptr;
    *status = FindIndexEntry(volume, base, name, &indexed);
    return indexed != nullptr ? VnodeIDOf(indexed, VIEW_FAKE_SYMBOLIC_LINK) : 0;
  }
  switch (periods) {
    case 0:
      return 0;
    case 1:
      return VnodeIDOf(base);
    case 2:
      return ParentVnodeID(base, 0);
    default:
      return ParentVnodeID(base, periods - 2);
  }
}

// Replaces the reference to a link by a kernel copy of its link text. B_OK
// when no text was wanted or the node is no link; on failure the reference
// is still held.
status_t HandOverLinkText(DiskVolume* volume, void* node, char** linkPath, bool* referenceGiven) {
  *referenceGiven = false;
  if (linkPath == nullptr) return B_OK;
  bool isView = false;
  FSO* fso = ValidFSOOfNode(node, &isView);
  char area[TRUE_PATH_AREA_SIZE];
  const char* text = nullptr;
  if (isView) {
    status_t status = GetTruePath(volume, fso, area, sizeof(area));
    if (status != B_OK) {
      kernel::dprintf("KOMU_walk: Unable to get true path to %s for making fake symbolic link.\n",
                      FSOAsString(fso));
      return status;
    }
    text = area;
  } else if (fso->kind == FSO_KIND_QELT_LINK) {
    status_t status = GetTruePath(volume, fso->qelt.target, area, sizeof(area));
    if (status != B_OK) {
      kernel::dprintf("KOMU_walk: Unable to get true path to target of %s while making pseudo-symbolic link for it.\n",
                      FSOAsString(fso));
      return status;
    }
    text = area;
  } else if (fso->kind == FSO_KIND_SYMBOLIC_LINK) {
    text = fso->symlink.linkPath;
  } else {
    return B_OK;  // files, directories and indices are returned as themselves
  }
  status_t status = kernel::new_path(text, linkPath);
  if (status != B_OK) {
    kernel::dprintf("KOMU_walk: error %d while copying symbolic link path string \"%s\" for target %s.\n",
                    static_cast<int>(status), text, FSOAsString(node));
    return status;
  }
  *referenceGiven = true;
  return B_OK;
}

// Loads what a lookup found and checks the node the kernel gave back. On
// success a reference to vnid is held and *node set.
status_t LoadFound(DiskVolume* volume, vnode_id vnid, void** node) {
  status_t status = kernel::get_vnode(volume->nsid, vnid, node);
  if (status != B_OK) {
    kernel::dprintf("KOMU_walk: get_vnode failed for VNodeID $%016llX, code %d!\n",
                    static_cast<unsigned long long>(vnid), static_cast<int>(status));
    return status;
  }
  if (*node != reinterpret_cast<void*>(static_cast<uintptr_t>(vnid)) ||
      ValidFSOOfNode(*node, nullptr) == nullptr) {
    kernel::dprintf("KOMU_walk: Invalid walking FSO $%X from get_vnode's $%X.\n",
                    Low32(FSOOfNode(reinterpret_cast<void*>(static_cast<uintptr_t>(vnid)))), Low32(*node));
    kernel::put_vnode(volume->nsid, vnid);
    return B_ERROR;
  }
  return B_OK;
}

// The part of the walk that runs under the base's read lock. On success a
// reference to *found is held unless *referenceGiven.
status_t WalkLocked(DiskVolume* volume, FSO* base, const char* name, char** linkPath, vnode_id* found) {
  status_t status = PermissionAllowed(volume, base, WALK_ACCESS_READ_OR_EXECUTE);
  if (status != B_OK) {
    kernel::dprintf("KOMU_walk %s doesn't have access permission for contents (need the r or x flag).\n",
                    FSOAsString(base));
    return status;
  }
  vnode_id vnid = LookUpName(volume, base, name, &status);
  if (status != B_OK) return status;
  if (vnid == 0) return B_ENTRY_NOT_FOUND;

  void* node = nullptr;
  status = LoadFound(volume, vnid, &node);
  if (status != B_OK) return status;
  bool referenceGiven = false;
  status = HandOverLinkText(volume, node, linkPath, &referenceGiven);
  if (status != B_OK) {
    kernel::put_vnode(volume->nsid, vnid);
    return status;
  }
  if (referenceGiven) kernel::put_vnode(volume->nsid, vnid);
  *found = vnid;
  return B_OK;
}

}  // namespace

int KOMU_walk(void* ns, void* base, const char* name, char** linkPath, vnode_id* vnid) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_walk: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  FSO* directory = static_cast<FSO*>(base);
  if (ViewCodeOf(base) != VIEW_OBJECT || !IsValidFSO(directory)) {
    kernel::dprintf("KOMU_walk: invalid input base directory FSO pointer $%X.\n", Low32(base));
    return B_ERROR;
  }
  if (directory->kind != FSO_KIND_DIRECTORY && directory->kind != FSO_KIND_INDEX) {
    kernel::dprintf("KOMU_walk: base %s isn't a directory or index object!\n", FSOAsString(directory));
    return B_NOT_A_DIRECTORY;
  }
  if (name == nullptr) {
    kernel::dprintf("KOMU_walk: NULL name to look up in %s.\n", FSOAsString(directory));
    return B_ERROR;
  }
  status_t status = ReadLock(directory);
  if (status != B_OK) {
    kernel::dprintf("KOMU_walk: unable to get read lock for %s, error %d.\n", FSOAsString(directory),
                    static_cast<int>(status));
    return status;
  }
  vnode_id found = 0;
  status = WalkLocked(volume, directory, name, linkPath, &found);
  ReadUnlock(directory);
  if (status == B_OK && vnid != nullptr) *vnid = found;
  return status;
}

int KOMU_parent_of(void* ns, void* node, uint32_t number, vnode_id* vnid) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  FSO* base = static_cast<FSO*>(node);
  if (!IsValidVolume(volume) || vnid == nullptr || ViewCodeOf(node) != VIEW_OBJECT || !IsValidFSO(base)) {
    kernel::dprintf("KOMU_parent_of: invalid input volume $%X, object $%X or result pointer.\n", Low32(volume),
                    Low32(node));
    return B_ERROR;
  }
  status_t status = ReadLock(base);
  if (status != B_OK) return status;
  vnode_id found = ParentVnodeID(base, number);
  void* loaded = nullptr;
  status = found != 0 ? LoadFound(volume, found, &loaded) : B_ENTRY_NOT_FOUND;
  ReadUnlock(base);
  if (status == B_OK) *vnid = found;
  return status;
}

int KOMU_link_target(void* ns, void* node, vnode_id* vnid) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  FSO* link = static_cast<FSO*>(node);
  if (!IsValidVolume(volume) || vnid == nullptr || ViewCodeOf(node) != VIEW_OBJECT || !IsValidFSO(link)) {
    kernel::dprintf("KOMU_link_target: invalid input volume $%X, object $%X or result pointer.\n", Low32(volume),
                    Low32(node));
    return B_ERROR;
  }
  if (link->kind != FSO_KIND_QELT_LINK) return B_BAD_TYPE;
  status_t status = ReadLock(link);
  if (status != B_OK) return status;
  FSO* target = link->qelt.target;
  vnode_id found = IsValidFSO(target) ? VnodeIDOf(target) : 0;
  void* loaded = nullptr;
  status = found != 0 ? LoadFound(volume, found, &loaded) : B_ENTRY_NOT_FOUND;
  ReadUnlock(link);
  if (status == B_OK) *vnid = found;
  return status;
}
