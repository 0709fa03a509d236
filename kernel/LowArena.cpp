// The reservation is tried at a few fixed low addresses with
// MAP_FIXED_NOREPLACE, which never clobbers an existing mapping; each
// candidate stays below 0x7fff0000 because AddressSanitizer keeps its shadow
// from just under 2 GiB upwards. When no fixed address is free, MAP_32BIT
// (somewhere in the low 2 GiB) is the last resort for a smaller arena.
#include "kernel/LowArena.h"

#include <sys/mman.h>

#include <mutex>
#include <vector>

#include "kernel/KernelInternal.h"

namespace kernel::internal {
namespace {

constexpr uintptr_t kTwoGiB = uintptr_t{1} << 31;

struct Arena {
  uintptr_t base = 0;
  size_t slabCount = 0;
  std::mutex mutex;
  size_t nextFresh = 0;             // guarded by mutex: slabs [0, nextFresh) were handed out once
  std::vector<void*> returned;      // guarded by mutex: slabs given back, committed

  Arena() {
    struct Candidate {
      uintptr_t address;
      size_t bytes;
    };
    const Candidate candidates[] = {
        {0x10000000, 0x6F000000},  // 256 MiB .. 2032 MiB
        {0x20000000, 0x5F000000},
        {0x40000000, 0x3F000000},
        {0x60000000, 0x1F000000},
    };
    for (const Candidate& c : candidates) {
      void* p = mmap(reinterpret_cast<void*>(c.address), c.bytes, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (p == MAP_FAILED)
        continue;
      if (reinterpret_cast<uintptr_t>(p) != c.address) {  // kernels without NOREPLACE
        munmap(p, c.bytes);
        continue;
      }
      Adopt(reinterpret_cast<uintptr_t>(p), c.bytes);
      return;
    }
    for (size_t bytes = 0x40000000; bytes >= 0x4000000; bytes /= 2) {
      void* p = mmap(nullptr, bytes + kSlabBytes, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
      if (p == MAP_FAILED)
        continue;
      uintptr_t start = reinterpret_cast<uintptr_t>(p);
      uintptr_t aligned = (start + kSlabBytes - 1) & ~(uintptr_t{kSlabBytes} - 1);
      if (aligned + bytes > kTwoGiB) {
        munmap(p, bytes + kSlabBytes);
        continue;
      }
      Adopt(aligned, bytes);
      return;
    }
    LogLine("kernel: Bug! no address space below 2 GiB for the pools\n");
  }

  void Adopt(uintptr_t start, size_t bytes) {
    base = start;
    slabCount = bytes / kSlabBytes;
    g_arenaBase.store(base, std::memory_order_relaxed);
    g_arenaBytes.store(slabCount * kSlabBytes, std::memory_order_relaxed);
  }
};

Arena& TheArena() {
  static Arena* arena = new Arena;  // lives as long as the process
  return *arena;
}

}  // namespace

std::atomic<uintptr_t> g_arenaBase{0};
std::atomic<size_t> g_arenaBytes{0};

bool EnsureArena() { return TheArena().base != 0; }

void* TakeSlab() {
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> lock(arena.mutex);
  if (!arena.returned.empty()) {
    void* slab = arena.returned.back();
    arena.returned.pop_back();
    return slab;
  }
  if (arena.nextFresh >= arena.slabCount)
    return nullptr;
  void* slab = reinterpret_cast<void*>(arena.base + arena.nextFresh * kSlabBytes);
  if (mprotect(slab, kSlabBytes, PROT_READ | PROT_WRITE) != 0)
    return nullptr;
  arena.nextFresh++;
  return slab;
}

void ReturnSlab(void* slab) {
  madvise(slab, kSlabBytes, MADV_DONTNEED);  // the pages go back to the system
  Arena& arena = TheArena();
  std::lock_guard<std::mutex> lock(arena.mutex);
  arena.returned.push_back(slab);
}

}  // namespace kernel::internal
