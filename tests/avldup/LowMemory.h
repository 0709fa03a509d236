// Memory below 2 GiB for the AVLDup tests, whose trees link their nodes with
// 32-bit words: one MAP_32BIT reservation carved in 8-byte steps, freed
// blocks kept per size for reuse. Released blocks are poisoned under
// AddressSanitizer, so a use after release is still caught.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define LOW_MEMORY_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define LOW_MEMORY_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define LOW_MEMORY_POISON(p, n) ((void)(p), (void)(n))
#define LOW_MEMORY_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

class LowMemory {
 public:
  static LowMemory& Instance() {
    static LowMemory* memory = new LowMemory;  // lives as long as the process
    return *memory;
  }

  // size rounded up to 8 (at least 8), or nullptr when the region is full.
  void* Allocate(size_t size) {
    size_t rounded = size < 8 ? 8 : (size + 7) & ~size_t{7};
    std::vector<char*>& reusable = free_[rounded];
    char* block = nullptr;
    if (!reusable.empty()) {
      block = reusable.back();
      reusable.pop_back();
    } else if (base_ != nullptr && used_ + rounded <= kBytes) {
      block = base_ + used_;
      used_ += rounded;
    } else {
      return nullptr;
    }
    LOW_MEMORY_UNPOISON(block, rounded);
    sizes_[block] = rounded;
    return block;
  }
  // Answers false for a block it never handed out (or handed back already).
  bool Release(void* memory) {
    auto it = sizes_.find(static_cast<char*>(memory));
    if (it == sizes_.end()) return false;
    LOW_MEMORY_POISON(it->first, it->second);
    free_[it->second].push_back(it->first);
    sizes_.erase(it);
    return true;
  }

 private:
  static constexpr size_t kBytes = size_t{512} << 20;
  LowMemory() {
    void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT,
                   -1, 0);
    if (p == MAP_FAILED) abort();  // the tests cannot run without it
    base_ = static_cast<char*>(p);
    LOW_MEMORY_POISON(base_, kBytes);
  }
  char* base_ = nullptr;
  size_t used_ = 0;
  std::map<char*, size_t> sizes_;
  std::map<size_t, std::vector<char*>> free_;
};
