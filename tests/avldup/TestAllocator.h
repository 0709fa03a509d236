// A counting allocator for the AVLDup callbacks: it remembers every block it
// handed out (and its size), can be told to fail the k-th allocation from now
// on, and catches releases of blocks it never made.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "avldup/AVLDupTree.h"
#include "LowMemory.h"

class TestAllocator {
 public:
  ~TestAllocator() {
    for (auto& [block, size] : blocks_) LowMemory::Instance().Release(block);
  }

  // Allocation number k (1 = the next one) and only that one answers none.
  void FailAllocation(int k) { failAt_ = allocations_ + k; }
  void NeverFail() { failAt_ = 0; }

  size_t BlocksInUse() const { return blocks_.size(); }
  size_t BytesInUse() const {
    size_t total = 0;
    for (auto& [block, size] : blocks_) total += size;
    return total;
  }
  int Allocations() const { return allocations_; }
  int FailedAllocations() const { return failed_; }
  int BadReleases() const { return badReleases_; }
  // The size of a block handed out and not yet released, 0 for any other.
  size_t SizeOf(const void* block) const {
    auto it = blocks_.find(const_cast<void*>(block));
    return it == blocks_.end() ? 0 : it->second;
  }

  static void* Allocate(void* self, size_t size) {
    return static_cast<TestAllocator*>(self)->DoAllocate(size);
  }
  static void Release(void* self, void* memory) {
    static_cast<TestAllocator*>(self)->DoRelease(memory);
  }

 private:
  void* DoAllocate(size_t size) {
    allocations_++;
    if (allocations_ == failAt_) {
      failed_++;
      return nullptr;
    }
    // Below 2 GiB: the trees' links are 32 bits wide.
    void* block = LowMemory::Instance().Allocate(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    memset(block, 0xA5, size);  // callers must not rely on cleared memory
    blocks_[block] = size;
    return block;
  }
  void DoRelease(void* memory) {
    auto it = blocks_.find(memory);
    if (it == blocks_.end()) {
      badReleases_++;
      return;
    }
    memset(memory, 0x5A, it->second);
    LowMemory::Instance().Release(memory);
    blocks_.erase(it);
  }

  std::map<void*, size_t> blocks_;
  int allocations_ = 0;
  int failAt_ = 0;
  int failed_ = 0;
  int badReleases_ = 0;
};

inline ThingRecord IntThing(int64_t value) {
  ThingRecord thing;
  memset(&thing, 0, sizeof(thing));
  thing.int64Value = value;
  return thing;
}

// A text thing pointing at text (not owned), as callers build lookup keys.
inline ThingRecord TextThing(const char* text) {
  ThingRecord thing;
  memset(&thing, 0, sizeof(thing));
  AVLDupSetOutOfLineText(&thing, text);
  return thing;
}
