// Size classes of the area malloc pools: blocks of up to 64 KiB in 63
// classes (16..256 in steps of 8, so that records of the file system fit
// with little waste, then four classes per doubling), all multiples of 8,
// and the exact division of an offset by a class size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/PoolArenas.h"

namespace kernel::pool {

using internal::kSlabBytes;

constexpr size_t kLargestSmallBlock = 64 * 1024;
constexpr int kClassCount = 63;
constexpr int kFineClasses = 31;  // 16, 24, ..., 256
constexpr size_t kBatchBytes = 16 * 1024;     // moved between cache and pool at once

// ---- Size classes -------------------------------------------------------------
// The smallest class that holds `size` (size <= kLargestSmallBlock), without
// branches on the size beyond the one between the two class ranges.
constexpr int ClassIndexOf(size_t size) {
  if (size <= 256) {
    size_t atLeast16 = size > 16 ? size : 16;  // a free block needs 16 bytes
    return static_cast<int>((atLeast16 + 7) >> 3) - 2;
  }
  // 2^exponent < size <= 2^(exponent+1); four classes of 2^(exponent-2) bytes each.
  int exponent = 63 - __builtin_clzll(size - 1);
  return 4 * exponent - (36 - kFineClasses) + static_cast<int>((size - 1) >> (exponent - 2));
}

constexpr size_t ComputeClassSize(int index) {
  if (index < kFineClasses)
    return static_cast<size_t>(index + 2) * 8;
  int exponent = 8 + (index - kFineClasses) / 4;
  size_t base = size_t{1} << exponent;
  return base + static_cast<size_t>((index - kFineClasses) % 4 + 1) * (base / 4);
}

// What the fast paths need of a class, in one 16-byte record.
struct ClassInfo {
  uint32_t size;
  uint32_t batch;        // blocks per move between cache and pool
  uint64_t reciprocal;   // floor(2^40 / size) + 1, for exact division
};

struct ClassTable {
  ClassInfo info[kClassCount];
  constexpr ClassTable() : info() {
    for (int i = 0; i < kClassCount; i++) {
      size_t s = ComputeClassSize(i);
      size_t b = kBatchBytes / s;
      info[i].size = static_cast<uint32_t>(s);
      info[i].batch = static_cast<uint32_t>(b < 2 ? 2 : b > 256 ? 256 : b);
      info[i].reciprocal = ((uint64_t{1} << 40) / s) + 1;
    }
  }
  const ClassInfo& operator[](int index) const { return info[index]; }
};
constexpr ClassTable kClasses;
static_assert(ComputeClassSize(kClassCount - 1) == kLargestSmallBlock);

// Every size maps to the smallest class that holds it. ClassIndexOf is
// monotonic, so checking both ends of every class covers all sizes; walking
// all 65537 sizes would pass compilers' constant-evaluation step limits.
constexpr bool ClassIndexIsTight() {
  if (ClassIndexOf(0) != 0)
    return false;
  for (int index = 0; index < kClassCount; index++) {
    size_t first = index == 0 ? 1 : ComputeClassSize(index - 1) + 1;
    size_t last = ComputeClassSize(index);
    if (first > last || ClassIndexOf(first) != index || ClassIndexOf(last) != index)
      return false;
  }
  return true;
}
static_assert(ClassIndexIsTight());

// offset / size for offsets within a slab (< 2^18) and sizes <= 2^16: the
// error of the reciprocal stays below 1/size, so the quotient is exact.
inline bool IsBlockStart(uintptr_t offsetInSlab, const ClassInfo& info) {
  uint64_t quotient = (offsetInSlab * info.reciprocal) >> 40;
  return quotient * info.size == offsetInSlab;
}
static_assert(kSlabBytes <= (size_t{1} << 18));

}  // namespace kernel::pool
