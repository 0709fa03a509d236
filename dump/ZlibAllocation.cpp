// zlib's allocation callbacks on the kernel's heap (see Dump.h).
#include "dump/Dump.h"
#include "kernel/Kernel.h"

voidpf MyAllocForZLib(voidpf /*opaque*/, uInt count, uInt size) {
  // Both factors are 32-bit, so the product cannot overflow 64 bits.
  size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
  void* memory = kernel::malloc(bytes);
  if (memory == nullptr)
    kernel::dprintf("KOMU:MyAllocForZLib: failed to allocate %lu bytes (%d items of %d size).\n",
                    static_cast<unsigned long>(bytes), static_cast<int>(count), static_cast<int>(size));
  return memory;
}

void MyFreeForZLib(voidpf /*opaque*/, voidpf memory) { kernel::free(memory); }
