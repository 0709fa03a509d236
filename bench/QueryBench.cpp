// Query matching and the pattern matcher, per item: the typical query
// "name == *.txt && size > 1000" tested against 1,000,000 objects, and the
// pattern matcher on 1,000,000 names. Each has a baseline line doing the same
// test by hand with the C library's fnmatch in the same run; read the
// results as ratios against those lines.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/Host.h"
#include "kernel/Harness.h"
#include "query/MatchUTF8.h"
#include "query/ParseTree.h"
#include "query/QueryMatch.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

constexpr size_t kItems = 1000000;

// A name of the mix a volume holds: a quarter ".txt", the rest other endings.
std::string NameOf(size_t i) {
  static const char* const endings[] = {".txt", ".jpg", ".c", ".txt.bak"};
  char name[64];
  snprintf(name, sizeof(name), "file%07zu%s", i, endings[i % 4]);
  return name;
}

struct Objects {
  komuhost::Volume host;
  DiskVolume* volume = nullptr;
  std::vector<FSO*> files;
  TokenizedQuery* record = nullptr;
  ParseTreeNode* tree = nullptr;
};

// 1,000,000 file objects (not entered in any directory: matching needs only
// the records), sizes spread from 0 to 1999, and the parsed query.
Objects& World() {
  static Objects* world = [] {
    auto* w = new Objects();
    if (w->host.Mount("MountDir=/RAM") != B_OK) std::abort();
    w->volume = static_cast<DiskVolume*>(w->host.ns());
    w->files.reserve(kItems);
    for (size_t i = 0; i < kItems; i++) {
      FSO* file = AllocateFileFSO(w->volume, NameOf(i).c_str());
      if (file == nullptr) std::abort();
      file->file.publishedSize = static_cast<uint32_t>((i * 7919) % 2000);
      w->files.push_back(file);
    }
    w->record = StringToTokenizedQueryRecord(w->volume, "name == *.txt && size > 1000");
    int32_t position = 0;
    if (w->record == nullptr || TokensToParseTree(w->volume, nullptr, w->record, &position, &w->tree) != B_OK) {
      std::abort();
    }
    return w;
  }();
  return *world;
}

const std::vector<std::string>& Names() {
  static std::vector<std::string>* names = [] {
    auto* n = new std::vector<std::string>();
    n->reserve(kItems);
    for (size_t i = 0; i < kItems; i++) n->push_back(NameOf(i));
    return n;
  }();
  return *names;
}

void QueryMatchObjects(benchmark::State& state) {
  Objects& world = World();
  QueryMatchBuffers buffers;
  size_t i = 0;
  int64_t matches = 0;
  for (auto _ : state) {
    matches += DoesFileMatchParseTree(world.files[i], world.tree, nullptr, nullptr, &buffers);
    if (++i == kItems) i = 0;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QueryMatchObjects);

// Baseline: the same test written by hand on the same records.
void QueryMatchObjectsByHand(benchmark::State& state) {
  Objects& world = World();
  size_t i = 0;
  int64_t matches = 0;
  for (auto _ : state) {
    const FSO* file = world.files[i];
    matches += fnmatch("*.txt", file->trueName, 0) == 0 && file->file.publishedSize > 1000;
    if (++i == kItems) i = 0;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QueryMatchObjectsByHand);

void PatternOnNames(benchmark::State& state, const char* pattern, bool byFnmatch) {
  const std::vector<std::string>& names = Names();
  size_t i = 0;
  int64_t matches = 0;
  for (auto _ : state) {
    const char* name = names[i].c_str();
    matches += byFnmatch ? fnmatch(pattern, name, 0) == 0 : MatchUTF8(pattern, name);
    if (++i == kItems) i = 0;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(PatternOnNames, star_suffix, "*.txt", false);
BENCHMARK_CAPTURE(PatternOnNames, star_suffix_fnmatch, "*.txt", true);
BENCHMARK_CAPTURE(PatternOnNames, sets_and_stars, "file[0-4]*[13579].t?t*", false);
BENCHMARK_CAPTURE(PatternOnNames, sets_and_stars_fnmatch, "file[0-4]*[13579].t?t*", true);

}  // namespace
