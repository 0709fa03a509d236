// Queries and live updates.
//
// IndexedQuery: "rank == 42" over 1,000,000 files (1000 directories of 1000)
// whose indexed attribute "rank" runs 0..99, so 1% (10,000 files) match;
// the query is opened, read to its end through read_query in 32 KiB buffers
// and closed. Its baseline is the same selection made by testing every
// object with the matcher: "level == 42" on an attribute with the same
// values but no index, which walks the whole name index. FullWalkQuery gives
// that line on its own; IndexedQuery measures one full walk before its timed
// loop and reports `vs_full_walk`, the full walk's time divided by its own.
// Both run twice: with the vnode layer's default cache of 1024 unreferenced
// objects (/0: every candidate is loaded and let go again, which dominates
// both), and with a cache holding every object (/1: after a first walk,
// candidates are found loaded), so that the ratio shows the index's gain
// with and without the cost of loading objects. File names are a permutation
// of the creation order, as on a volume filled over time: with names made in
// creation order the name index lists objects in the order of their memory,
// the walk runs through memory sequentially, and the ratio comes out about
// three times lower (each indexed candidate costs a few cache misses that the
// walk then does not pay).
//
// Live updates, each as median_us and p99_us over 20,000 writes that make a
// file start or stop matching a live query. LiveUpdateToPort: from starting
// the write to the update being queued on the query's port (the update is
// sent inside the write, so it is queued when the write returns; each
// iteration checks that and takes it off again, untimed). LiveUpdateToReader:
// from starting the write to a reader thread, blocked on the port, holding
// the update; the reader watches the port for 20 microseconds before it
// sleeps (kernel/Ports.h), so with updates this close together this is the
// hand-over between threads rather than a wake-up. Their baseline,
// AttributeWriteAlone, is the same write with no live query open.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "avldup/AVLDupTree.h"
#include "filedata/FileOperations.h"
#include "host/Host.h"
#include "tests/support/TestVolume.h"
#include "kernel/Harness.h"
#include "kernel/Ports.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDirectories = 1000;
constexpr int kFilesPerDirectory = 1000;
constexpr int32_t kRanks = 100;
constexpr size_t kBufferSize = 32 * 1024;

struct Million {
  komutest::TestVolume host;
  bool ready = false;
  Million() {
    if (host.Mount("MountDir=/RAM") != B_OK || host.CreateIndex("rank", B_INT32_TYPE) != B_OK) return;
    char name[32];
    for (int d = 0; d < kDirectories; d++) {
      snprintf(name, sizeof(name), "d%03d", d);
      vnode_id directory = 0;
      if (host.Mkdir(host.rootVnid(), name, 0755) != B_OK || host.Lookup(name, &directory) != B_OK) return;
      for (int f = 0; f < kFilesPerDirectory; f++) {
        // Names follow no order of creation, as on a volume filled over time:
        // 7919 is prime to 10^6, so i * 7919 mod 10^6 is a permutation.
        snprintf(name, sizeof(name), "f%06lld", static_cast<long long>(d * kFilesPerDirectory + f) * 7919 % 1000000);
        komuhost::Volume::OpenFile file;
        if (host.Create(directory, name, KOMU_O_RDWR, 0644, &file) != B_OK) return;
        int32_t rank = (d * kFilesPerDirectory + f) % kRanks;
        size_t length = sizeof(rank);
        bool written = host.WriteAttr(file.vnid, "rank", B_INT32_TYPE, &rank, &length, 0) == B_OK &&
                       host.WriteAttr(file.vnid, "level", B_INT32_TYPE, &rank, &length, 0) == B_OK;
        host.Close(&file);
        if (!written) return;
      }
    }
    ready = true;
  }
};

Million& World() {
  static Million& world = *new Million();  // left mounted, as the other benchmarks leave theirs
  return world;
}

// One whole query through the slots; the number of entries, -1 on failure.
int64_t RunQuery(komuhost::Volume& host, const char* text, std::vector<uint8_t>* buffer) {
  const vnode_ops& ops = host.ops();
  void* cookie = nullptr;
  if (ops.open_query(host.ns(), text, 0, -1, 0, &cookie) != B_OK) return -1;
  int64_t entries = 0;
  for (;;) {
    int32_t count = 1000;
    if (ops.read_query(host.ns(), cookie, &count, reinterpret_cast<komu_dirent*>(buffer->data()), buffer->size()) !=
        B_OK) {
      entries = -1;
      break;
    }
    if (count == 0) break;
    entries += count;
  }
  ops.close_query(host.ns(), cookie);
  ops.free_querycookie(host.ns(), nullptr, cookie);
  return entries;
}

constexpr int64_t kExpected = int64_t{kDirectories} * kFilesPerDirectory / kRanks;

// Arg 0: the default cache; 1: every object stays loaded (warmed by one walk).
void SetCache(benchmark::State& state, komuhost::Volume& host, std::vector<uint8_t>* buffer) {
  constexpr size_t kDefaultVnodeCache = 1024;
  bool all = state.range(0) != 0;
  kernel::SetVnodeCacheLimit(all ? 2 * size_t{kDirectories} * kFilesPerDirectory : kDefaultVnodeCache);
  if (all) RunQuery(host, "level == 42", buffer);
}

void FullWalkQuery(benchmark::State& state) {
  Million& world = World();
  if (!world.ready) return state.SkipWithError("volume not made");
  std::vector<uint8_t> buffer(kBufferSize);
  SetCache(state, world.host, &buffer);
  for (auto _ : state) {
    if (RunQuery(world.host, "level == 42", &buffer) != kExpected) return state.SkipWithError("wrong count");
  }
  state.counters["entries"] = static_cast<double>(kExpected);
}
BENCHMARK(FullWalkQuery)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void IndexedQuery(benchmark::State& state) {
  Million& world = World();
  if (!world.ready) return state.SkipWithError("volume not made");
  std::vector<uint8_t> buffer(kBufferSize);
  SetCache(state, world.host, &buffer);
  auto started = Clock::now();
  if (RunQuery(world.host, "level == 42", &buffer) != kExpected) return state.SkipWithError("wrong count");
  double fullWalk = std::chrono::duration<double>(Clock::now() - started).count();
  double timed = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (RunQuery(world.host, "rank == 42", &buffer) != kExpected) return state.SkipWithError("wrong count");
    timed += std::chrono::duration<double>(Clock::now() - start).count();
    runs++;
  }
  state.counters["entries"] = static_cast<double>(kExpected);
  state.counters["vs_full_walk"] = runs > 0 ? fullWalk / (timed / static_cast<double>(runs)) : 0;
}
BENCHMARK(IndexedQuery)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Latency of live updates ---------------------------------------------------------------

struct OneFile {
  komutest::TestVolume host;
  vnode_id file = 0;
  bool ready = false;
  OneFile() {
    komuhost::Volume::OpenFile opened;
    if (host.Mount("MountDir=/RAM") != B_OK ||
        host.Create(host.rootVnid(), "watched", KOMU_O_RDWR, 0644, &opened) != B_OK) {
      return;
    }
    file = opened.vnid;
    host.Close(&opened);
    ready = host.Lookup("watched", &file) == B_OK;
  }
};

OneFile& Watched() {
  static OneFile& one = *new OneFile();
  return one;
}

// Writes "red" or "tan" (same size: the value changes in place, removed and added in the index).
status_t WriteColour(OneFile& one, bool red) {
  size_t length = 4;
  return one.host.WriteAttr(one.file, "colour", B_STRING_TYPE, red ? "red" : "tan", &length, 0);
}

void ReportPercentiles(benchmark::State& state, std::vector<double>* micros) {
  if (micros->empty()) return;
  std::sort(micros->begin(), micros->end());
  state.counters["median_us"] = (*micros)[micros->size() / 2];
  state.counters["p99_us"] = (*micros)[micros->size() * 99 / 100];
}

void LiveUpdateToPort(benchmark::State& state) {
  OneFile& one = Watched();
  if (!one.ready) return state.SkipWithError("volume not made");
  komuhost::Volume::OpenQueryHandle query;
  if (one.host.OpenLiveQuery("colour == red", 1, &query) != B_OK) return state.SkipWithError("no live query");
  std::vector<double> micros;
  bool red = true;
  kernel::Notification update;
  for (auto _ : state) {
    auto start = Clock::now();
    if (WriteColour(one, red) != B_OK || kernel::PortQueueLength(query.port) != 1) {
      state.SkipWithError("no update queued");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    state.PauseTiming();
    kernel::ReadPort(query.port, &update, 0);
    state.ResumeTiming();
    red = !red;
  }
  one.host.CloseQuery(&query);
  ReportPercentiles(state, &micros);
}
BENCHMARK(LiveUpdateToPort)->Iterations(20000);

void LiveUpdateToReader(benchmark::State& state) {
  OneFile& one = Watched();
  if (!one.ready) return state.SkipWithError("volume not made");
  komuhost::Volume::OpenQueryHandle query;
  if (one.host.OpenLiveQuery("colour == red", 1, &query) != B_OK) return state.SkipWithError("no live query");
  std::atomic<int64_t> arrived{0};
  std::atomic<int64_t> arrivalNanos{0};
  std::thread reader([&] {
    kernel::Notification update;
    while (kernel::ReadPort(query.port, &update, -1) == B_OK) {
      arrivalNanos.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      arrived.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<double> micros;
  bool red = true;
  int64_t expected = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (WriteColour(one, red) != B_OK) {
      state.SkipWithError("write failed");
      break;
    }
    expected++;
    while (arrived.load(std::memory_order_acquire) < expected) {
    }
    int64_t nanos = arrivalNanos.load(std::memory_order_relaxed) - start.time_since_epoch().count();
    micros.push_back(static_cast<double>(nanos) / 1000.0);
    red = !red;
  }
  one.host.CloseQuery(&query);  // deletes the port, which ends the reader
  reader.join();
  ReportPercentiles(state, &micros);
}
BENCHMARK(LiveUpdateToReader)->Iterations(20000);

void AttributeWriteAlone(benchmark::State& state) {
  OneFile& one = Watched();
  if (!one.ready) return state.SkipWithError("volume not made");
  std::vector<double> micros;
  bool red = true;
  for (auto _ : state) {
    auto start = Clock::now();
    if (WriteColour(one, red) != B_OK) {
      state.SkipWithError("write failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    red = !red;
  }
  ReportPercentiles(state, &micros);
}
BENCHMARK(AttributeWriteAlone)->Iterations(20000);

}  // namespace
