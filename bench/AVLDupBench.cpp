// AVLDup against std::multimap over 1,000,000 entries: adding, finding,
// deleting and one range walk over every entry, with 64-bit integer keys,
// short texts (at most 7 bytes, which AVLDup keeps inside the node) and long
// texts (which both containers copy into a separate block).
//
// AVLDup takes its memory from a pool's identity allocation, since its
// nodes link each other with 32-bit words and must lie below 2 GiB;
// std::multimap takes it from malloc through std::allocator. The two
// allocators are about equally fast (PoolBench), so the figures compare the
// containers. Lookup keys are built before the
// timed loops on both sides: ThingRecords pointing at the texts for AVLDup,
// std::strings for std::multimap.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "avldup/AVLDupTree.h"
#include "kernel/Kernel.h"

namespace {

// Values stored with the keys run from 1 to this number, so no entry holds 0, which is what
// AVLDupFind answers for a missing key.
constexpr size_t kEntries = 1000000;

// The numbers serve both as the benchmark argument and as the index into the three key sets of
// Keys.
enum KeyKind { INTEGER_KEYS = 0, SHORT_TEXT_KEYS = 1, LONG_TEXT_KEYS = 2 };

// The module is looked up on the first call and its pointer kept, so timed allocations pay no
// further lookup.
area_malloc_module_info* PoolModule() {
  static area_malloc_module_info* module = [] {
    module_info* info = nullptr;
    kernel::get_module(AREA_MALLOC_MODULE_NAME, &info);
    return reinterpret_cast<area_malloc_module_info*>(info);
  }();
  return module;
}
// Every tree here shares this one pool, which is created on first use and outlives them.
void* TreePool() {
  static void* pool = PoolModule()->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
  return pool;
}
// The callback data is ignored, which is why the trees are created with nullptr for it.
void* PoolAllocate(void*, size_t size) { return PoolModule()->identity_malloc(TreePool(), size); }
void PoolRelease(void*, void* memory) { PoolModule()->free(TreePool(), memory); }

// Distinct keys in random order, and a second random order for lookups and
// deletions.
struct KeySet {
  // Filled for INTEGER_KEYS only; the multimap's int64_t keys.
  std::vector<int64_t> integers;
  // Filled for the two text kinds only. For these, `things` points into the strings, so the vector
  // must not change once the set is built.
  std::vector<std::string> texts;
  std::vector<ThingRecord> things;
  // A permutation of the indexes 0 to kEntries - 1, not of the keys, so key i and its value i + 1
  // can both be derived from it.
  std::vector<size_t> otherOrder;
};

// Builds the set of a kind on first use and keeps it for the life of the process, so both
// containers get the same keys in the same orders.
const KeySet& Keys(KeyKind kind) {
  static KeySet sets[3];
  KeySet& set = sets[kind];
  if (!set.things.empty()) return set;
  // A fixed seed per kind (1000, 1001, 1002) repeats the same orders on the next run.
  std::mt19937_64 random(1000 + kind);
  std::vector<uint64_t> numbers(kEntries);
  for (size_t i = 0; i < kEntries; i++) numbers[i] = i * 7919 + 13;  // distinct
  std::shuffle(numbers.begin(), numbers.end(), random);
  set.things.resize(kEntries);
  char buffer[64];
  for (size_t i = 0; i < kEntries; i++) {
    memset(&set.things[i], 0, sizeof(ThingRecord));
    switch (kind) {
      case INTEGER_KEYS:
        // The numbers run from 13 to 7,918,992,094. Taking off 4,000,000,000 gives keys from
        // -3,999,999,987 to 3,918,992,094, so both signs occur and many keys need more than 32
        // bits.
        set.integers.push_back(int64_t(numbers[i]) - int64_t(kEntries) * 4000);
        set.things[i].int64Value = set.integers.back();
        break;
      case SHORT_TEXT_KEYS: {
        // Seven base-36 digits, as short file names.
        uint64_t n = numbers[i];
        // Digits are written from the last to the first, with leading zeros: 13 becomes "000000d"
        // and 7932 becomes "000064c". Seven digits reach 36^7 = 78,364,164,096, above the largest
        // number, so nothing is cut off and the texts stay distinct.
        for (int d = 6; d >= 0; d--, n /= 36) buffer[d] = "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
        buffer[7] = '\0';
        set.texts.emplace_back(buffer);
        break;
      }
      case LONG_TEXT_KEYS:
        // Ten digits hold the largest number, so each text has 23 bytes: 13 gives
        // "document-0000000013.txt". That is past the 7 bytes a node can hold, and the shared
        // prefix makes each comparison read at least ten characters.
        snprintf(buffer, sizeof(buffer), "document-%010llu.txt", (unsigned long long)numbers[i]);
        set.texts.emplace_back(buffer);
        break;
    }
  }
  // This needs a pass of its own. While `texts` grows it moves its strings, and a short string
  // keeps its characters inside the string object, so a pointer taken earlier could dangle.
  if (kind != INTEGER_KEYS) {
    for (size_t i = 0; i < kEntries; i++) AVLDupSetOutOfLineText(&set.things[i], set.texts[i].c_str());
  }
  set.otherOrder.resize(kEntries);
  for (size_t i = 0; i < kEntries; i++) set.otherOrder[i] = i;
  std::shuffle(set.otherOrder.begin(), set.otherOrder.end(), random);
  return set;
}

uint32_t TreeType(KeyKind kind) { return kind == INTEGER_KEYS ? B_INT64_TYPE : B_STRING_TYPE; }

// Key i gets the value i + 1; AVLDup_Delete must pass the same pair to hit the entry. The caller
// frees the tree.
AVLDupTree* BuildTree(KeyKind kind) {
  const KeySet& keys = Keys(kind);
  AVLDupTree* tree = AVLDupAllocTree(TreeType(kind), PoolAllocate, PoolRelease, nullptr);
  for (size_t i = 0; i < kEntries; i++) AVLDupAdd(tree, &keys.things[i], i + 1);
  return tree;
}

// The general template has no definition: only the two specializations below can be used.
template <typename Key>
const std::vector<Key>& MapKeys(const KeySet& keys);
template <>
const std::vector<int64_t>& MapKeys<int64_t>(const KeySet& keys) { return keys.integers; }
template <>
const std::vector<std::string>& MapKeys<std::string>(const KeySet& keys) { return keys.texts; }

// Key must suit the kind, int64_t for INTEGER_KEYS and std::string for the texts; otherwise the
// vector is empty and keys[i] reads past its end. The caller deletes the map.
template <typename Key>
std::multimap<Key, uintptr_t>* BuildMap(KeyKind kind) {
  const std::vector<Key>& keys = MapKeys<Key>(Keys(kind));
  auto* map = new std::multimap<Key, uintptr_t>;
  for (size_t i = 0; i < kEntries; i++) map->emplace(keys[i], i + 1);
  return map;
}

// ---- AVLDup -----------------------------------------------------------------------------

void AVLDup_Add(benchmark::State& state) {
  KeyKind kind = KeyKind(state.range(0));
  const KeySet& keys = Keys(kind);
  for (auto _ : state) {
    AVLDupTree* tree = AVLDupAllocTree(TreeType(kind), PoolAllocate, PoolRelease, nullptr);
    for (size_t i = 0; i < kEntries; i++) AVLDupAdd(tree, &keys.things[i], i + 1);
    state.PauseTiming();
    // A failed or duplicate AVLDupAdd leaves the count short, so this one check outside the timing
    // stands in for testing every result.
    if (AVLDupGetTreeCount(tree) != int32_t(kEntries)) state.SkipWithError("entries lost");
    AVLDupFreeTree(tree);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void AVLDup_Find(benchmark::State& state) {
  KeyKind kind = KeyKind(state.range(0));
  const KeySet& keys = Keys(kind);
  AVLDupTree* tree = BuildTree(kind);
  for (auto _ : state) {
    uintptr_t sum = 0;
    // Each key is found once, so the sum should come to 500,000,500,000; it is there to keep the
    // lookups from being optimized away.
    for (size_t i : keys.otherOrder) sum += AVLDupFind(tree, &keys.things[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  AVLDupFreeTree(tree);
}

void AVLDup_Delete(benchmark::State& state) {
  KeyKind kind = KeyKind(state.range(0));
  const KeySet& keys = Keys(kind);
  for (auto _ : state) {
    state.PauseTiming();
    // Deleting uses the tree up, so each iteration needs a full one, built while the clock is
    // stopped.
    AVLDupTree* tree = BuildTree(kind);
    state.ResumeTiming();
    for (size_t i : keys.otherOrder) AVLDupDelete(tree, &keys.things[i], i + 1);
    state.PauseTiming();
    if (AVLDupGetTreeCount(tree) != 0) state.SkipWithError("entries left");
    AVLDupFreeTree(tree);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

bool SumValues(ThingRecord*, uintptr_t* value, void* userData) {
  *static_cast<uintptr_t*>(userData) += *value;
  return true;
}

// One walk over every entry, with both bounds checked along the edges.
void AVLDup_RangeWalk(benchmark::State& state) {
  KeyKind kind = KeyKind(state.range(0));
  AVLDupTree* tree = BuildTree(kind);
  const ThingRecord* first = nullptr;
  const ThingRecord* last = nullptr;
  // The leftmost node holds the smallest entry and the rightmost the largest. The pointers into
  // their keys stay valid because the tree isn't changed until it is freed.
  AVLDupNode* node = AVLDupRootOf(tree);
  while (AVLDupLeftOf(node) != nullptr) node = AVLDupLeftOf(node);
  first = &node->key;
  node = AVLDupRootOf(tree);
  while (AVLDupRightOf(node) != nullptr) node = AVLDupRightOf(node);
  last = &node->key;
  for (auto _ : state) {
    uintptr_t sum = 0;
    // Mode -1 puts the start below all values of the first key and +1 puts the end above all
    // values of the last, so both edge entries are visited although the include flags are false.
    AVLDupIterate(tree, true, first, -1, 0, false, last, +1, 0, false, SumValues, &sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  AVLDupFreeTree(tree);
}

// ---- std::multimap --------------------------------------------------------------------

template <typename Key>
void Multimap_Add(benchmark::State& state) {
  KeyKind kind = KeyKind(state.range(0));
  const std::vector<Key>& keys = MapKeys<Key>(Keys(kind));
  for (auto _ : state) {
    auto* map = new std::multimap<Key, uintptr_t>;
    for (size_t i = 0; i < kEntries; i++) map->emplace(keys[i], i + 1);
    state.PauseTiming();
    delete map;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

template <typename Key>
void Multimap_Find(benchmark::State& state) {
  KeyKind kind = KeyKind(state.range(0));
  const KeySet& set = Keys(kind);
  const std::vector<Key>& keys = MapKeys<Key>(set);
  auto* map = BuildMap<Key>(kind);
  for (auto _ : state) {
    uintptr_t sum = 0;
    for (size_t i : set.otherOrder) {
      auto it = map->find(keys[i]);
      // A missing key counts as 0, matching AVLDupFind.
      sum += it == map->end() ? 0 : it->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  delete map;
}

// Removes exactly the entry (key, value), as AVLDupDelete does.
template <typename Key>
void Multimap_Delete(benchmark::State& state) {
  KeyKind kind = KeyKind(state.range(0));
  const KeySet& set = Keys(kind);
  const std::vector<Key>& keys = MapKeys<Key>(set);
  for (auto _ : state) {
    state.PauseTiming();
    auto* map = BuildMap<Key>(kind);
    state.ResumeTiming();
    for (size_t i : set.otherOrder) {
      // Erasing by key would remove every entry of that key, so the value is compared within the
      // range. The keys are distinct, so the range holds one entry.
      auto range = map->equal_range(keys[i]);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == i + 1) {
          map->erase(it);
          // Leaving at once is required: erase has invalidated `it`, and the loop would go on to
          // advance it.
          break;
        }
      }
    }
    state.PauseTiming();
    delete map;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

template <typename Key>
void Multimap_RangeWalk(benchmark::State& state) {
  KeyKind kind = KeyKind(state.range(0));
  auto* map = BuildMap<Key>(kind);
  Key first = map->begin()->first;
  Key last = map->rbegin()->first;
  for (auto _ : state) {
    uintptr_t sum = 0;
    // Both bounds are looked up inside the timed loop, since AVLDupIterate also has to find its
    // bounds on each walk.
    auto end = map->upper_bound(last);
    for (auto it = map->lower_bound(first); it != end; ++it) sum += it->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  delete map;
}

void IntegerKeys(benchmark::internal::Benchmark* b) {
  // Times are shown in milliseconds for a whole pass over kEntries entries; the items processed
  // give the rate per entry.
  b->ArgName("keys")->Arg(INTEGER_KEYS)->Unit(benchmark::kMillisecond);
}
void TextKeys(benchmark::internal::Benchmark* b) {
  b->ArgName("keys")->Arg(SHORT_TEXT_KEYS)->Arg(LONG_TEXT_KEYS)->Unit(benchmark::kMillisecond);
}

}  // namespace

// keys:0 integers, keys:1 short texts (<= 7 bytes), keys:2 long texts.
BENCHMARK(AVLDup_Add)->Apply(IntegerKeys)->Apply(TextKeys);
// The key type has to match the applied kinds: int64_t with IntegerKeys, std::string with
// TextKeys. The AVLDup functions take all three, because their keys are ThingRecords in every
// kind.
BENCHMARK(Multimap_Add<int64_t>)->Apply(IntegerKeys);
BENCHMARK(Multimap_Add<std::string>)->Apply(TextKeys);
BENCHMARK(AVLDup_Find)->Apply(IntegerKeys)->Apply(TextKeys);
BENCHMARK(Multimap_Find<int64_t>)->Apply(IntegerKeys);
BENCHMARK(Multimap_Find<std::string>)->Apply(TextKeys);
BENCHMARK(AVLDup_Delete)->Apply(IntegerKeys)->Apply(TextKeys);
BENCHMARK(Multimap_Delete<int64_t>)->Apply(IntegerKeys);
BENCHMARK(Multimap_Delete<std::string>)->Apply(TextKeys);
BENCHMARK(AVLDup_RangeWalk)->Apply(IntegerKeys)->Apply(TextKeys);
BENCHMARK(Multimap_RangeWalk<int64_t>)->Apply(IntegerKeys);
BENCHMARK(Multimap_RangeWalk<std::string>)->Apply(TextKeys);
