// Replacing the fields that readers may read without the object's lock (see
// "Fields read without the object's lock" in FSO.h): the new value is
// published first, then the old one is freed once the kernel says that no
// unlocked reader can still hold it.
#include <cstring>

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

void RetireFSOMemory(DiskVolume* volume, void* old) {
  if (old == nullptr) return;
  kernel::WaitForUnlockedReaders();
  volume->poolFree(volume->poolHandle, old);
}

status_t ReplaceTrueName(DiskVolume* volume, FSO* fso, const char* name) {
  if (volume == nullptr || !IsValidFSO(fso) || name == nullptr) {
    kernel::dprintf("KOMU:ReplaceTrueName Bug!  Can't rename %s.\n", FSOAsString(fso));
    return B_BAD_VALUE;
  }
  size_t size = strlen(name) + 1;
  char* copy = static_cast<char*>(volume->poolAllocate(volume->poolHandle, size));
  if (copy == nullptr) {
    kernel::dprintf("KOMU:ReplaceTrueName unable to allocate %d bytes for the new name of %s.\n",
                    static_cast<int>(size), FSOAsString(fso));
    return B_NO_MEMORY;
  }
  memcpy(copy, name, size);
  char* old = fso->trueName;
  PublishTrueName(fso, copy);
  RetireFSOMemory(volume, old);
  return B_OK;
}
