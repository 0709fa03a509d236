// AddressSanitizer poisoning of the pools' memory: free blocks (cached or
// central), the unused tail of each block and the slabs of deleted pools are
// poisoned, so that use-after-free and overruns inside a pool are caught as
// they would be with the system heap. Without the sanitizer the macros do
// nothing.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KOMU_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KOMU_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define KOMU_IS_POISONED(p) (__asan_address_is_poisoned(p) != 0)
#define KOMU_POISONS_FREE_BLOCKS 1
#else
#define KOMU_POISONS_FREE_BLOCKS 0
#define KOMU_POISON(p, n) ((void)(p), (void)(n))
#define KOMU_UNPOISON(p, n) ((void)(p), (void)(n))
#define KOMU_IS_POISONED(p) ((void)(p), false)
#endif
