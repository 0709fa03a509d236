// The host-facing calls that live with the volume (see HostFacing.h).
#include "volume/HostFacing.h"

#include <cstring>

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/VolumeLimits.h"

// Writes the parent path, a slash and the root's name, cut to the buffer and without a terminating
// null. On success the size becomes the full length, so a result above the size passed in tells
// the host that the text was cut. A null buffer with size 0 just asks for the length.
int KOMU_mount_point(void* ns, char* buffer, size_t* bufferSize) {
  const DiskVolume* volume = static_cast<const DiskVolume*>(ns);
  if (!IsValidVolume(volume) || bufferSize == nullptr || (buffer == nullptr && *bufferSize != 0)) {
    kernel::dprintf("KOMU_mount_point: invalid input disk volume pointer $%X or buffer, don't know where it is "
                    "mounted.\n",
                    Low32(volume));
    return B_ERROR;
  }
  size_t room = *bufferSize;
  size_t parentLength = static_cast<size_t>(volume->mountParentPathLength);
  // The root's name changes when the volume is renamed, under the root's lock,
  // which this call does not take: it is read as an unlocked reader.
  kernel::BeginUnlockedRead();
  const char* name = IsValidFSO(volume->rootDirectory) ? LoadTrueName(volume->rootDirectory) : nullptr;
  size_t nameLength = name != nullptr ? strlen(name) : 0;
  if (name != nullptr) {
    size_t at = 0;
    auto put = [&](const char* text, size_t length) {
      // The position advances by the full length even when less is copied. With room 8, a parent
      // path of 5 bytes and a name of 4, two bytes of the name are written and 10 is reported.
      // With room 0 the buffer is never touched.
      if (at < room) memcpy(buffer + at, text, length < room - at ? length : room - at);
      at += length;
    };
    put(volume->mountParentPath, parentLength);
    put("/", 1);
    put(name, nameLength);
  }
  // The name's bytes must be copied before this point, as a rename may free them afterwards.
  // Below, the pointer is only compared with null.
  kernel::EndUnlockedRead();
  if (name == nullptr) {
    kernel::dprintf("KOMU_mount_point: Invalid root directory FSO $%X.\n", Low32(volume->rootDirectory));
    return B_ERROR;
  }
  *bufferSize = parentLength + 1 + nameLength;
  return B_OK;
}

// A refused call returns before SetMaxObjectCount, so the limit in force stays.
int KOMU_set_object_limit(void* ns, int64_t limit) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_set_object_limit: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  if (limit < 0) {
    kernel::dprintf("KOMU_set_object_limit: a limit of %lld objects is negative; 0 means no limit.\n",
                    static_cast<long long>(limit));
    return B_BAD_VALUE;
  }
  SetMaxObjectCount(volume, limit);
  return B_OK;
}
