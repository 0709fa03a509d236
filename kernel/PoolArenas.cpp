// The low reservation is tried at a few fixed low addresses with
// MAP_FIXED_NOREPLACE, which never clobbers an existing mapping; each
// candidate stays below 0x7fff0000 because AddressSanitizer keeps its shadow
// from just under 2 GiB upwards. When no fixed address is free, MAP_32BIT
// (somewhere in the low 2 GiB) is the last resort for a smaller arena. The
// high reservation goes wherever the system puts it, as large as it allows.
#include "kernel/PoolArenas.h"

#include <sys/mman.h>

#include <mutex>
#include <vector>

#include "kernel/KernelInternal.h"

namespace kernel::internal {
namespace {

constexpr uintptr_t kTwoGiB = uintptr_t{1} << 31;
// Returned low slabs whose pages are kept for the next taker; a mount takes
// a handful of slabs at once, and the low arena is the smaller one.
constexpr size_t kLowSlabsKeptCommitted = 16;

struct Arena {
  int id = 0;
  uintptr_t base = 0;
  size_t slabCount = 0;
  std::mutex mutex;
  size_t nextFresh = 0;            // guarded by mutex: slabs [0, nextFresh) were handed out once
  size_t inUse = 0;                // guarded by mutex
  size_t taken = 0;                // guarded by mutex: handouts so far
  std::vector<void*> committed;    // guarded by mutex: returned, pages kept
  std::vector<void*> released;     // guarded by mutex: returned, pages given back

  void Adopt(uintptr_t start, size_t bytes) {
    base = start;
    slabCount = bytes / kSlabBytes;
    g_arenaRanges[id].base.store(base, std::memory_order_relaxed);
    g_arenaRanges[id].bytes.store(slabCount * kSlabBytes, std::memory_order_relaxed);
  }

  void ReserveLow() {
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

  void ReserveHigh() {
    for (size_t bytes = size_t{256} << 30; bytes >= (size_t{4} << 30); bytes /= 4) {
      void* p = mmap(nullptr, bytes + kSlabBytes, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED)
        continue;
      uintptr_t start = reinterpret_cast<uintptr_t>(p);
      Adopt((start + kSlabBytes - 1) & ~(uintptr_t{kSlabBytes} - 1), bytes);
      return;
    }
  }

  void* Take(bool populate) {
    void* slab = nullptr;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!committed.empty()) {
        slab = committed.back();
        committed.pop_back();
        populate = false;  // its pages are there
      } else if (!released.empty()) {
        slab = released.back();
        released.pop_back();
      } else if (nextFresh < slabCount) {
        slab = reinterpret_cast<void*>(base + nextFresh * kSlabBytes);
        nextFresh++;
        fresh = true;
      } else {
        return nullptr;
      }
      inUse++;
      taken++;
    }
    // Outside the mutex: the slab is ours alone now.
    if (populate && mmap(slab, kSlabBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1, 0) == slab)
      return slab;
    // A failed MAP_FIXED may have dropped the old mapping, so a populating
    // taker also makes sure of the protection.
    if ((fresh || populate) && mprotect(slab, kSlabBytes, PROT_READ | PROT_WRITE) != 0) {
      std::lock_guard<std::mutex> lock(mutex);
      inUse--;  // the slab is lost to the arena; the system refused it
      return nullptr;
    }
    return slab;
  }

  void Return(void* slab, bool mayKeepPages) {
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      keep = mayKeepPages && committed.size() < kLowSlabsKeptCommitted;
      if (keep)
        committed.push_back(slab);
      inUse--;
    }
    if (keep)
      return;
    madvise(slab, kSlabBytes, MADV_DONTNEED);  // the pages go back to the system
    std::lock_guard<std::mutex> lock(mutex);
    released.push_back(slab);
  }
};

struct Arenas {
  Arena arenas[kArenaCount];
  Arenas() {
    arenas[kLowArena].id = kLowArena;
    arenas[kHighArena].id = kHighArena;
    arenas[kLowArena].ReserveLow();
    arenas[kHighArena].ReserveHigh();
    g_dataArena.store(arenas[kHighArena].base != 0 ? kHighArena : kLowArena, std::memory_order_relaxed);
  }
};

Arenas& TheArenas() {
  static Arenas* arenas = new Arenas;  // lives as long as the process
  return *arenas;
}

}  // namespace

ArenaRange g_arenaRanges[kArenaCount];
std::atomic<int> g_dataArena{kLowArena};

bool EnsureArenas() { return TheArenas().arenas[kLowArena].base != 0; }

void* TakeSlab(int arena, bool populate) { return TheArenas().arenas[arena].Take(populate); }

void ReturnSlab(int arena, void* slab) { TheArenas().arenas[arena].Return(slab, arena == kLowArena); }

size_t SlabsInUse(int arena) {
  Arena& a = TheArenas().arenas[arena];
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.inUse;
}

size_t SlabHighWater(int arena) {
  Arena& a = TheArenas().arenas[arena];
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.nextFresh;
}

size_t SlabsTaken(int arena) {
  Arena& a = TheArenas().arenas[arena];
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.taken;
}

void* MapSideTable(size_t bytes) {
  if (bytes == 0)
    return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace kernel::internal
