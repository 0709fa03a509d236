// The dot entries a directory listing starts with: "." the object, ".." its
// main parent, and one name of three or more periods per extra parent.
#include "kernel/Kernel.h"
#include "listing/ListingInternal.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

const char g_MaxDotName[] =
    "..............................................................................................."
    "..............................................................................................."
    ".................................................................";
static_assert(sizeof(g_MaxDotName) == LAST_DOT_ENTRY_POSITION + 2 + 1, "255 periods and the NUL");

namespace {

// The entry for extra parent number `number`: the fake symbolic link view of
// the directory holding that QELT link, or of the root when the link (or its
// holder) fails the stamp test. 0 past the end of the extra parents.
vnode_id ExtraParentVnodeID(DiskVolume* volume, FSO* listed, int32_t number) {
  FSO** extraParents = listed->extraParents;
  if (extraParents == nullptr) return 0;
  for (int32_t i = 0; i < number; i++) {
    if (extraParents[i] == nullptr) return 0;
  }
  FSO* link = extraParents[number];
  if (link == nullptr) return 0;
  if (IsValidFSO(link) && link->kind == FSO_KIND_QELT_LINK && IsValidFSO(link->mainParent)) {
    return VnodeIDOf(link->mainParent, VIEW_FAKE_SYMBOLIC_LINK);
  }
  kernel::dprintf("KOMU:GenericReadDir: Bug!  Extra parent number %d of %s is a corrupt link $%X; showing the root instead.\n",
                  static_cast<int>(number), FSOAsString(listed), Low32(link));
  return VnodeIDOf(volume->rootDirectory, VIEW_FAKE_SYMBOLIC_LINK);
}

}  // namespace

vnode_id DotEntryVnodeID(DiskVolume* volume, FSO* listed, int32_t position) {
  if (position == 0) return VnodeIDOf(listed);
  FSO* mainParent = listed->mainParent;
  if (listed == volume->rootDirectory) mainParent = listed;
  if (mainParent == nullptr) return 0;  // no "..", and no further dot entries
  if (!IsValidFSO(mainParent)) {
    kernel::dprintf("KOMU:GenericReadDir: Bug!  Main parent $%X of %s is corrupt; no \"..\" entry.\n",
                    Low32(mainParent), FSOAsString(listed));
    return 0;
  }
  if (position == 1) return VnodeIDOf(mainParent);
  return ExtraParentVnodeID(volume, listed, position - 2);
}
