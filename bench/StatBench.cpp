// Stat of 100,000 files: in process through fs_entry (walk + rstat of each
// name in one directory, the vnode released again, as a kernel's stat of a
// path ends), against stat(2) (fstatat of each name in its directory) of
// 100,000 files in a tmpfs directory made for the run under /dev/shm.
//
// Read the result as a ratio: each KomuWalkStat iteration also runs one
// tmpfs pass, untimed, and `vs_tmpfs` is tmpfs's time divided by ours (above
// 1: faster than tmpfs); TmpfsStat gives the tmpfs line on its own. With
// cache:200000 every vnode stays loaded, as a warm inode cache keeps them;
// cache:1024 is the vnode layer's default, so most stats also load and let
// go of their object.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchDirectories.h"
#include "host/Host.h"
#include "kernel/Harness.h"
#include "namespace/StatOperations.h"

namespace {

using benchdirs::kFiles;
using benchdirs::Names;
using benchdirs::Tmpfs;

// One pass of fstatat over every name; false when one failed.
bool StatAllInTmpfs(const std::vector<std::string>& names) {
  bool good = true;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(Tmpfs().fd(), name.c_str(), &st, 0) != 0) good = false;
    benchmark::DoNotOptimize(st.st_size);
  }
  return good;
}

void TmpfsStat(benchmark::State& state) {
  if (Tmpfs().fd() < 0) {
    state.SkipWithError("no tmpfs directory under /dev/shm");
    return;
  }
  const std::vector<std::string>& names = Names();
  for (auto _ : state) {
    if (!StatAllInTmpfs(names)) state.SkipWithError("fstatat failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void KomuWalkStat(benchmark::State& state) {
  benchdirs::KomuVolume& volume = benchdirs::Komu();
  if (!volume.ready || Tmpfs().fd() < 0) {
    state.SkipWithError("volume or tmpfs setup failed");
    return;
  }
  kernel::SetVnodeCacheLimit(static_cast<size_t>(state.range(0)));
  komuhost::Volume& host = volume.host;
  const vnode_ops& ops = host.ops();
  void* directoryNode = nullptr;
  kernel::get_vnode(host.nsid(), volume.directory, &directoryNode);  // held, as the kernel holds a cwd
  const std::vector<std::string>& names = Names();
  double komuSeconds = 0;
  double tmpfsSeconds = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    for (const std::string& name : names) {
      vnode_id vnid = 0;
      if (ops.walk(host.ns(), directoryNode, name.c_str(), nullptr, &vnid) != B_OK) {
        state.SkipWithError("walk failed");
        break;
      }
      komu_stat st;
      if (ops.rstat(host.ns(), reinterpret_cast<void*>(static_cast<uintptr_t>(vnid)), &st) != B_OK) {
        state.SkipWithError("rstat failed");
      }
      int64_t size = st.size;
      benchmark::DoNotOptimize(size);
      kernel::put_vnode(host.nsid(), vnid);  // the walk's reference
    }
    auto middle = std::chrono::steady_clock::now();
    StatAllInTmpfs(names);
    auto end = std::chrono::steady_clock::now();
    double ours = std::chrono::duration<double>(middle - begin).count();
    komuSeconds += ours;
    tmpfsSeconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(ours);
  }
  kernel::put_vnode(host.nsid(), volume.directory);
  kernel::SetVnodeCacheLimit(1024);
  state.SetItemsProcessed(state.iterations() * kFiles);
  if (komuSeconds > 0) state.counters["vs_tmpfs"] = tmpfsSeconds / komuSeconds;
}

}  // namespace

BENCHMARK(TmpfsStat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(KomuWalkStat)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime()->ArgName("cache")->Arg(200000)->Arg(1024);
