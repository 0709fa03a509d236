// The "generic/area_malloc/v1" kernel module: memory pools from which a volume
// takes every byte it holds. The operations sit at fixed positions after the
// module header; the file system uses positions 1, 2, 3, 6 and 7.
#pragma once

#include "kernel/KernelTypes.h"

struct module_info {
  const char* name;
  uint32_t flags;
  status_t (*std_ops)(int32_t op, ...);
};

struct area_malloc_module_info {
  module_info header;
  // 1: a pool handle, or nullptr.
  void* (*create_pool)(uint32_t addressSpec, int32_t initialSize, uint32_t lock,
                       uint32_t protection);
  // 2: releases every allocation of the pool at once.
  status_t (*delete_pool)(void* pool);
  // 3: at least 8-byte aligned memory, not cleared, or nullptr.
  void* (*malloc)(void* pool, size_t size);
  // 4, 5: offered by the module, not used by the file system.
  void* (*calloc)(void* pool, size_t count, size_t size);
  void* (*realloc)(void* pool, void* memory, size_t size);
  // 6: gives one allocation back, whichever of 3 and 7 made it.
  void (*free)(void* pool, void* memory);
  // 7: like 3, for records whose address is an identity (a vnode id, a
  // number a message prints): the memory lies below 2 GiB, so its address
  // fits 32 bits. At most 64 KiB.
  void* (*identity_malloc)(void* pool, size_t size);
};

constexpr size_t kLargestIdentityRecord = 64 * 1024;  // what position 7 can place

constexpr const char* AREA_MALLOC_MODULE_NAME = "generic/area_malloc/v1";
