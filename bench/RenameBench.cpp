// Unlink and rename of 100,000 files through fs_entry, in process, beside the
// same system calls on a tmpfs directory made for the run (/dev/shm). One
// iteration is the whole batch; making the files is not timed. Read the
// results as ratios of each komufs line to its tmpfs line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filedata/FileOperations.h"
#include "host/Host.h"
#include "tests/support/TestVolume.h"
#include "kernel/Harness.h"

namespace {

// Number of files in a batch on both sides, and the item count credited per iteration. The
// six-digit padding in Names keeps the names equally long for up to 1,000,000 files.
constexpr int kFiles = 100000;

// Index i ties the lists together: with the prefixes "file" and "moved", entry 7 is "file000007"
// in one and "moved000007" in the other, so a rename needs no lookup of its target name.
std::vector<std::string> Names(const char* prefix) {
  std::vector<std::string> names;
  names.reserve(kFiles);
  char text[32];
  for (int i = 0; i < kFiles; i++) {
    snprintf(text, sizeof(text), "%s%06d", prefix, i);
    names.emplace_back(text);
  }
  return names;
}

enum class Batch { kUnlink, kRenameWithin, kRenameBetween };

// ---- komufs -----------------------------------------------------------------

vnode_id Directory(komutest::TestVolume& host, const char* name) {
  vnode_id vnid = 0;
  if (host.Mkdir(host.rootVnid(), name, 0755) != B_OK || host.Lookup(name, &vnid) != B_OK) std::abort();
  vnode_id held = 0;
  host.Resolve(name, false, &held);  // kept for the run, as a working directory would be
  return vnid;
}

// Each iteration mounts its own volume, because a batch uses up its source names: every operation
// needs its file still in "from" and, for a rename, a target name that is free.
void KomuBatch(benchmark::State& state, Batch batch) {
  std::vector<std::string> names = Names("file"), renamed = Names("moved");
  for (auto _ : state) {
    state.PauseTiming();
    komutest::TestVolume host;
    if (host.Mount("MountDir=/RAM\tMaxVolumeSize=2000000000") != B_OK) std::abort();
    vnode_id from = Directory(host, "from");
    vnode_id to = Directory(host, "to");
    for (const std::string& name : names) {
      komuhost::Volume::OpenFile file;
      if (host.Create(from, name.c_str(), KOMU_O_RDWR, 0644, &file) != B_OK) std::abort();
      host.Close(&file);
    }
    state.ResumeTiming();
    for (int i = 0; i < kFiles; i++) {
      status_t status;
      switch (batch) {
        case Batch::kUnlink: status = host.Unlink(from, names[i].c_str()); break;
        case Batch::kRenameWithin: status = host.Rename(from, names[i].c_str(), from, renamed[i].c_str()); break;
        // Covers kRenameBetween, where only the directory changes and the name stays. As the
        // default case it also leaves no path on which status is unset.
        default: status = host.Rename(from, names[i].c_str(), to, names[i].c_str()); break;
      }
      if (status != B_OK) {
        state.SkipWithError("operation failed");
        // Leaves only the loop over the files, so the puts and the unmount below still run after a
        // failure.
        break;
      }
    }
    state.PauseTiming();
    host.Put(from);
    host.Put(to);
    host.Unmount();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// ---- tmpfs ----------------------------------------------------------------------

void TmpfsBatch(benchmark::State& state, Batch batch) {
  std::vector<std::string> names = Names("file"), renamed = Names("moved");
  for (auto _ : state) {
    state.PauseTiming();
    // A writable array made anew in each iteration, since mkdtemp replaces the X characters in
    // place.
    char base[] = "/dev/shm/komufs-rename-bench-XXXXXX";
    if (mkdtemp(base) == nullptr) {
      state.SkipWithError("no /dev/shm");
      // Leaving the benchmark loop early is allowed here because SkipWithError came first.
      break;
    }
    std::string from = std::string(base) + "/from/", to = std::string(base) + "/to/";
    mkdir(from.c_str(), 0755);
    mkdir(to.c_str(), 0755);
    for (const std::string& name : names) close(open((from + name).c_str(), O_CREAT | O_RDWR, 0644));
    // Full paths are joined before the clock starts, so the timed loop holds system calls and no
    // string building.
    std::vector<std::string> fromPaths, toPaths;
    for (int i = 0; i < kFiles; i++) {
      fromPaths.push_back(from + names[i]);
      // For i = 7 this gives "from/moved000007" within a directory and "to/file000007" between
      // two. An unlink batch does not use these paths in its timed loop.
      toPaths.push_back(batch == Batch::kRenameWithin ? from + renamed[i] : to + names[i]);
    }
    state.ResumeTiming();
    for (int i = 0; i < kFiles; i++) {
      int result = batch == Batch::kUnlink ? unlink(fromPaths[i].c_str())
                                           : rename(fromPaths[i].c_str(), toPaths[i].c_str());
      if (result != 0) {
        state.SkipWithError("system call failed");
        break;
      }
    }
    state.PauseTiming();
    // Tries both places for each file, as a batch that stopped early leaves some files moved and
    // others not. Calls on absent paths fail harmlessly, and rmdir needs the directories empty.
    for (int i = 0; i < kFiles; i++) {
      unlink(fromPaths[i].c_str());
      unlink(toPaths[i].c_str());
    }
    rmdir(from.c_str());
    rmdir(to.c_str());
    rmdir(base);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void KomuUnlink100k(benchmark::State& state) { KomuBatch(state, Batch::kUnlink); }
void TmpfsUnlink100k(benchmark::State& state) { TmpfsBatch(state, Batch::kUnlink); }
void KomuRenameWithinDirectory100k(benchmark::State& state) { KomuBatch(state, Batch::kRenameWithin); }
void TmpfsRenameWithinDirectory100k(benchmark::State& state) { TmpfsBatch(state, Batch::kRenameWithin); }
void KomuRenameBetweenDirectories100k(benchmark::State& state) { KomuBatch(state, Batch::kRenameBetween); }
void TmpfsRenameBetweenDirectories100k(benchmark::State& state) { TmpfsBatch(state, Batch::kRenameBetween); }

// One iteration is already 100,000 operations, so a line showing 50 ms means 0.5 microseconds per
// operation.
BENCHMARK(KomuUnlink100k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TmpfsUnlink100k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(KomuRenameWithinDirectory100k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TmpfsRenameWithinDirectory100k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(KomuRenameBetweenDirectories100k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TmpfsRenameBetweenDirectories100k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
