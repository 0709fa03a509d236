// The low reservation is tried at a few fixed low addresses with
// MAP_FIXED_NOREPLACE, which never clobbers an existing mapping; each
// candidate stays below 0x7fff0000 because AddressSanitizer keeps its shadow
// from just under 2 GiB upwards. When no fixed address is free, MAP_32BIT
// (somewhere in the low 2 GiB) is the last resort for a smaller arena. The
// high reservation goes wherever the system puts it, as large as it allows.
//
// Both reservations start on a 2 MiB boundary, ask for transparent huge
// pages and are made usable 2 MiB at a time: a fork (a checkpoint) then
// copies one page-table entry per 2 MiB of the pools instead of 512, which
// is most of what it costs. A page the parent changes while the child still
// runs is copied alone (the kernel splits the huge page's mapping), so a
// checkpoint's copy-on-write stays at 4 KiB a change; a returned slab's pages
// still go back to the system (the huge page is split for that).
#include "kernel/PoolArenas.h"

#include <sys/mman.h>

#include <mutex>
#include <vector>

#include "kernel/KernelInternal.h"

namespace kernel::internal {
namespace {

constexpr uintptr_t kTwoGiB = uintptr_t{1} << 31;
// Where the reservations and their usable part grow: one huge page.
constexpr size_t kHugeBytes = size_t{2} << 20;
static_assert(kHugeBytes % kSlabBytes == 0);
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and the pages come at first touch
#endif

uintptr_t AlignUp(uintptr_t value, size_t to) { return (value + to - 1) & ~(uintptr_t{to} - 1); }
// Returned low slabs whose pages are kept for the next taker; a mount takes
// a handful of slabs at once, and the low arena is the smaller one.
constexpr size_t kLowSlabsKeptCommitted = 16;

struct Arena {
  int id = 0;
  uintptr_t base = 0;
  size_t slabCount = 0;
  std::mutex mutex;
  size_t nextFresh = 0;            // guarded by mutex: slabs [0, nextFresh) were handed out once
  size_t usableSlabs = 0;          // guarded by mutex: slabs [0, usableSlabs) are readable and writable
  size_t inUse = 0;                // guarded by mutex
  size_t taken = 0;                // guarded by mutex: handouts so far
  std::vector<void*> committed;    // guarded by mutex: returned, pages kept
  std::vector<void*> released;     // guarded by mutex: returned, pages given back

  void Adopt(uintptr_t start, size_t bytes) {
    base = start;
    slabCount = bytes / kSlabBytes;
    // Advice only: without huge pages the arena works the same, forks cost more.
    madvise(reinterpret_cast<void*>(base), slabCount * kSlabBytes, MADV_HUGEPAGE);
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
      void* p = mmap(nullptr, bytes + kHugeBytes, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
      if (p == MAP_FAILED)
        continue;
      uintptr_t start = reinterpret_cast<uintptr_t>(p);
      uintptr_t aligned = AlignUp(start, kHugeBytes);
      if (aligned + bytes > kTwoGiB) {
        munmap(p, bytes + kHugeBytes);
        continue;
      }
      Adopt(aligned, bytes);
      return;
    }
    LogLine("kernel: Bug! no address space below 2 GiB for the pools\n");
  }

  void ReserveHigh() {
    for (size_t bytes = size_t{256} << 30; bytes >= (size_t{4} << 30); bytes /= 4) {
      void* p = mmap(nullptr, bytes + kHugeBytes, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED)
        continue;
      Adopt(AlignUp(reinterpret_cast<uintptr_t>(p), kHugeBytes), bytes);
      return;
    }
  }

  // Makes the huge page holding slab `index` usable, with every slab
  // before it. Requires the mutex.
  bool MakeUsable_locked(size_t index) {
    if (index < usableSlabs)
      return true;
    size_t end = AlignUp((index + 1) * kSlabBytes, kHugeBytes) / kSlabBytes;
    if (end > slabCount)
      end = slabCount;
    void* from = reinterpret_cast<void*>(base + usableSlabs * kSlabBytes);
    if (mprotect(from, (end - usableSlabs) * kSlabBytes, PROT_READ | PROT_WRITE) != 0)
      return false;
    usableSlabs = end;
    return true;
  }

  void* Take(bool populate) {
    void* slab = nullptr;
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
        if (!MakeUsable_locked(nextFresh))
          return nullptr;  // the system refused; the slab stays fresh for a later try
        slab = reinterpret_cast<void*>(base + nextFresh * kSlabBytes);
        nextFresh++;
      } else {
        return nullptr;
      }
      inUse++;
      taken++;
    }
    // Outside the mutex: the slab is ours alone now. Faulting its pages in
    // at once saves a fault per page; a kernel without it faults them at first touch.
    if (populate)
      madvise(slab, kSlabBytes, MADV_POPULATE_WRITE);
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
