// Blocks above 64 KiB behind a 32-byte header that links them into their
// pool, so deleting the pool releases them too (kernel/PoolInternal.h).
// Below 2 MiB they come from the C heap. From 2 MiB up (whole files, once
// packed) each is a mapping of its own that starts on a 2 MiB boundary and
// asks for transparent huge pages: a fork (a checkpoint) then copies one
// page-table entry per 2 MiB of file data instead of 512, and a page the
// parent changes while the child runs is still copied alone.
#include <sys/mman.h>

#include <cstdlib>

#include "kernel/PoolInternal.h"

namespace kernel::pool {

namespace {

constexpr size_t kHugeBytes = size_t{2} << 20;
constexpr size_t kPageBytes = 4096;
constexpr uint32_t kHeapBlock = 0;    // LargeHeader::kind: from malloc
constexpr uint32_t kMappedBlock = 1;  // LargeHeader::kind: a mapping of its own

size_t MappedLength(size_t rounded) { return (sizeof(LargeHeader) + rounded + kPageBytes - 1) & ~(kPageBytes - 1); }

// A mapping of `length` bytes on a 2 MiB boundary, or nullptr: twice the
// alignment is asked for and what lies outside the aligned part given back.
LargeHeader* MapAligned(size_t length) {
  void* p = mmap(nullptr, length + kHugeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (start + kHugeBytes - 1) & ~(uintptr_t{kHugeBytes} - 1);
  if (aligned > start)
    munmap(p, aligned - start);
  uintptr_t end = aligned + length;
  uintptr_t mappedEnd = start + length + kHugeBytes;
  if (mappedEnd > end)
    munmap(reinterpret_cast<void*>(end), mappedEnd - end);
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice: it works without
  return reinterpret_cast<LargeHeader*>(aligned);
}

}  // namespace

void ReleaseLargeMemory(LargeHeader* header) {
  if (header->kind == kMappedBlock)
    munmap(header, MappedLength(header->size));
  else
    std::free(header);
}

void* AllocateLarge(Pool& pool, size_t size) {
  size_t rounded = (size + 15) & ~size_t{15};
  if (rounded < size || rounded > SIZE_MAX - sizeof(LargeHeader) - kHugeBytes)
    return nullptr;
  LargeHeader* header = nullptr;
  uint32_t kind = kHeapBlock;
  if (rounded >= kHugeBytes) {
    header = MapAligned(MappedLength(rounded));
    kind = kMappedBlock;
  }
  // Also where the system refuses a mapping (its count of them is limited).
  if (!header) {
    header = static_cast<LargeHeader*>(std::malloc(sizeof(LargeHeader) + rounded));
    kind = kHeapBlock;
  }
  if (!header)
    return nullptr;
  header->size = rounded;
  header->magic = kLargeMagic;
  header->kind = kind;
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
  ReleaseLargeMemory(header);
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
