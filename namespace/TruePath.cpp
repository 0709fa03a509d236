// Absolute true paths: the mount directory's parent path followed by the
// TrueNames from the root directory down to the object. The path is built
// backwards, from its terminating NUL towards the start of a fixed working
// area, so that no object of the chain is visited twice.
#include <cstring>

#include "kernel/Kernel.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

const char g_NoParentsDirectoryName[] = ".no parent directory because file has been deleted but is still open";

namespace {

// The working area: '?' fill, NUL in the last byte, text growing leftwards
// from `start`. Once something did not fit, `tooLong` stays set and nothing
// more is added (the area then shows as much of the path as fitted).
struct PathBuilder {
  char area[TRUE_PATH_AREA_SIZE];
  int start;
  bool tooLong;
};

void InitialisePathBuilder(PathBuilder* builder) {
  memset(builder->area, '?', sizeof(builder->area));
  builder->area[TRUE_PATH_AREA_SIZE - 1] = '\0';
  builder->start = TRUE_PATH_AREA_SIZE - 1;
  builder->tooLong = false;
}

// Puts text in front of the path as far as there is room.
void PrependText(PathBuilder* builder, const char* text, size_t length) {
  if (builder->tooLong || length == 0) return;
  if (length > static_cast<size_t>(builder->start)) {
    // Keep the end of the text that still fits, for the diagnostic.
    size_t room = static_cast<size_t>(builder->start);
    memcpy(builder->area, text + (length - room), room);
    builder->start = 0;
    builder->tooLong = true;
    return;
  }
  builder->start -= static_cast<int>(length);
  memcpy(builder->area + builder->start, text, length);
}

void PrependName(PathBuilder* builder, const char* name) {
  PrependText(builder, name, strlen(name));
  PrependText(builder, "/", 1);
}

}  // namespace

status_t GetTruePath(DiskVolume* volume, FSO* fso, char* buffer, int bufferSize) {
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU:GetTruePath invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  if (fso == nullptr) {
    kernel::dprintf("KOMU:GetTruePath invalid FSO $0 while finding absolute path name to %s, got to \"\".\n",
                    FSOAsString(fso));
    return B_ERROR;
  }
  PathBuilder builder;
  InitialisePathBuilder(&builder);

  // Every step adds at least a "/", so a chain can never run longer than the
  // area; stopping at the first overflow also ends a (buggy) cyclic chain.
  FSO* current = fso;
  while (!builder.tooLong) {
    vnode_id vnid = VnodeIDOf(current);
    void* node = nullptr;
    status_t status = kernel::get_vnode(volume->nsid, vnid, &node);
    if (status != B_OK) {
      kernel::dprintf("KOMU:GetTruePath get_vnode failed for %s, code %d!\n", FSOAsString(current),
                      static_cast<int>(status));
      return status;
    }
    if (node != current) {
      kernel::dprintf("KOMU:GetTruePath get_vnode returned some other node, looking for %s, got %s!\n",
                      FSOAsString(current), FSOAsString(node));
      kernel::put_vnode(volume->nsid, vnid);
      return B_ERROR;
    }
    // No lock is held: the name and the parent are read as an unlocked
    // reader (a rename may replace them meanwhile, FSO.h).
    kernel::BeginUnlockedRead();
    const char* name = IsValidFSO(current) ? LoadTrueName(current) : nullptr;
    if (name != nullptr) PrependName(&builder, name);
    FSO* parent = name != nullptr ? LoadMainParent(current) : nullptr;
    kernel::EndUnlockedRead();
    if (name == nullptr) {
      kernel::dprintf("KOMU:GetTruePath invalid FSO $%X while finding absolute path name to %s, got to \"%s\".\n",
                      Low32(current), FSOAsString(fso), builder.area + builder.start);
      kernel::put_vnode(volume->nsid, vnid);
      return B_ERROR;
    }
    // Read what the next step needs while the reference still holds the object.
    bool isRoot = (current == volume->rootDirectory);
    kernel::put_vnode(volume->nsid, vnid);
    if (isRoot) break;
    if (parent == nullptr) {
      PrependName(&builder, g_NoParentsDirectoryName);
      break;
    }
    current = parent;
  }
  PrependText(&builder, volume->mountParentPath, static_cast<size_t>(volume->mountParentPathLength));

  if (builder.tooLong) {
    kernel::dprintf("KOMU:GetTruePath Absolute path to %s is too long, max of %d bytes, got to \"%s\".\n",
                    FSOAsString(fso), TRUE_PATH_AREA_SIZE, builder.area);
    return B_ERROR;
  }
  const char* path = builder.area + builder.start;
  int lengthWithNul = TRUE_PATH_AREA_SIZE - builder.start;
  if (buffer == nullptr || bufferSize < lengthWithNul) {
    kernel::dprintf("KOMU:GetTruePath Absolute path to %s (which is \"%s\") doesn't fit in provided buffer of size %d.\n",
                    FSOAsString(fso), path, bufferSize);
    return B_NO_MEMORY;
  }
  memcpy(buffer, path, static_cast<size_t>(lengthWithNul));
  return B_OK;
}
