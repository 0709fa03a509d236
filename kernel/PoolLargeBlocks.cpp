// Blocks above 64 KiB: from the C heap behind a 32-byte header that links
// them into their pool, so deleting the pool releases them too
// (kernel/PoolInternal.h).
#include "kernel/PoolInternal.h"
#include <cstdlib>

namespace kernel::pool {

// Pushes each new block's header at the head of the pool's doubly linked list, unlinks it on free,
// and answers liveness by walking that list. List and central counters change together under the
// pool's spin lock, while malloc and free run outside it, so waiting threads do not spin through a
// heap call.
void* AllocateLarge(Pool& pool, size_t size) {
  size_t rounded = (size + 15) & ~size_t{15};
  // Rounding can wrap: SIZE_MAX + 15 becomes 14, which masks to 0 and is below size.
  if (rounded < size || rounded > SIZE_MAX - sizeof(LargeHeader))
    return nullptr;
  auto* header = static_cast<LargeHeader*>(std::malloc(sizeof(LargeHeader) + rounded));
  if (!header)
    return nullptr;
  header->size = rounded;
  header->magic = kLargeMagic;
  header->prev = nullptr;
  std::lock_guard<SpinLock> lock(pool.lock);
  header->next = pool.large;
  if (pool.large)
    pool.large->prev = header;
  pool.large = header;
  pool.bytesInUse += static_cast<int64_t>(rounded);
  pool.allocationsInUse++;
  return header + 1;
}

void FreeLarge(Pool& pool, void* memory) {
  LargeHeader* header = static_cast<LargeHeader*>(memory) - 1;
  if (header->magic != kLargeMagic) {
    ReportForeign(&pool, memory);
    return;
  }
  {
    std::lock_guard<SpinLock> lock(pool.lock);
    // A null prev marks the list's head, so pool.large must move instead.
    if (header->prev)
      header->prev->next = header->next;
    else
      pool.large = header->next;
    if (header->next)
      header->next->prev = header->prev;
    pool.bytesInUse -= static_cast<int64_t>(header->size);
    pool.allocationsInUse--;
  }
  header->magic = 0;
  std::free(header);
}


// Compares addresses without reading through `address`, so only a block's exact start matches; the
// cost grows with the pool's large blocks.
bool LargeBlockIsLive(Pool& pool, const void* address) {
  std::lock_guard<SpinLock> lock(pool.lock);
  for (const LargeHeader* header = pool.large; header; header = header->next) {
    if (header + 1 == address)
      return true;
  }
  return false;
}

}  // namespace kernel::pool
