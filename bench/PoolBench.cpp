// Pool allocate/free against the C library's malloc/free for 16-256 byte
// blocks, single-threaded and with several threads sharing one pool (as the
// threads of one mounted volume do), for both allocation calls: the plain
// one (Pool*, blocks from anywhere) and the identity one (Identity*, blocks
// below 2 GiB). Read the results as ratios between the Pool*, Identity* and
// Malloc* lines of one run (PoolFill against MallocFill), e.g. from
//   taskset -c 4-7 komufs_bench --benchmark_filter='^(Pool|Identity|Malloc)' --benchmark_repetitions=5
// On a shared machine single cases of either allocator now and then run at
// half speed; compare the minimum over the repetitions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/Kernel.h"

namespace {

area_malloc_module_info* Module() {
  static area_malloc_module_info* module = [] {
    module_info* info = nullptr;
    kernel::get_module(AREA_MALLOC_MODULE_NAME, &info);
    return reinterpret_cast<area_malloc_module_info*>(info);
  }();
  return module;
}

// One pool for the whole run, shared by every thread of a benchmark.
void* SharedPool() {
  static void* pool =
      Module()->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
  return pool;
}

struct PoolHeap {
  void* Allocate(size_t size) { return Module()->malloc(SharedPool(), size); }
  void Free(void* p) { Module()->free(SharedPool(), p); }
};

struct IdentityPoolHeap {
  void* Allocate(size_t size) { return Module()->identity_malloc(SharedPool(), size); }
  void Free(void* p) { Module()->free(SharedPool(), p); }
};

struct SystemHeap {
  void* Allocate(size_t size) { return std::malloc(size); }
  void Free(void* p) { std::free(p); }
};

// Allocate one block and free it again: the fast path of both allocators.
template <typename Heap>
void AllocateFreePair(benchmark::State& state) {
  Heap heap;
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = heap.Allocate(size);
    benchmark::DoNotOptimize(p);
    heap.Free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// Allocate 1000 blocks, touch them, free them in allocation order: what a
// volume does when it builds and drops a tree.
template <typename Heap>
void AllocateThousandThenFree(benchmark::State& state) {
  Heap heap;
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<void*> blocks(1000);
  for (auto _ : state) {
    for (void*& p : blocks) {
      p = heap.Allocate(size);
      *static_cast<char*>(p) = 1;
    }
    for (void* p : blocks)
      heap.Free(p);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Fill fresh memory: a new pool (or the C heap after it trimmed its top)
// gets 8 MiB of blocks written in full, as file data is, then lets them go.
// This is where a pool's slabs being faulted in by one call shows.
void PoolFill(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  size_t count = (size_t{8} << 20) / size;
  for (auto _ : state) {
    void* pool = Module()->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
    for (size_t i = 0; i < count; i++) {
      void* p = Module()->malloc(pool, size);
      std::memset(p, static_cast<int>(i), size);
      benchmark::DoNotOptimize(p);
    }
    Module()->delete_pool(pool);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count * size));
}

void MallocFill(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<void*> blocks((size_t{8} << 20) / size);
  for (auto _ : state) {
    for (size_t i = 0; i < blocks.size(); i++) {
      blocks[i] = std::malloc(size);
      std::memset(blocks[i], static_cast<int>(i), size);
    }
    for (void* p : blocks)
      std::free(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blocks.size() * size));
}

BENCHMARK(PoolFill)->Arg(4096)->Arg(8192)->Arg(65536);
BENCHMARK(MallocFill)->Arg(4096)->Arg(8192)->Arg(65536);

void Sizes(benchmark::internal::Benchmark* b) {
  for (int size : {16, 32, 64, 128, 256})
    b->Arg(size);
}

BENCHMARK(AllocateFreePair<PoolHeap>)->Name("PoolPair")->Apply(Sizes)->Threads(1)->Threads(4);
BENCHMARK(AllocateFreePair<IdentityPoolHeap>)->Name("IdentityPair")->Apply(Sizes)->Threads(1)->Threads(4);
BENCHMARK(AllocateFreePair<SystemHeap>)->Name("MallocPair")->Apply(Sizes)->Threads(1)->Threads(4);
BENCHMARK(AllocateThousandThenFree<PoolHeap>)->Name("PoolBatch")->Apply(Sizes)->Threads(1)->Threads(4);
BENCHMARK(AllocateThousandThenFree<IdentityPoolHeap>)->Name("IdentityBatch")->Apply(Sizes)->Threads(1)->Threads(4);
BENCHMARK(AllocateThousandThenFree<SystemHeap>)->Name("MallocBatch")->Apply(Sizes)->Threads(1)->Threads(4);

}  // namespace
