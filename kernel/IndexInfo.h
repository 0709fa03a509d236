// The record stat_index fills for the kernel: 28 bytes, little-endian, no
// padding (the platform's layout, so the 64-bit size sits at offset 4).
//
//   offset | width | field             | meaning
//   0      | 4     | type              | type code of the keys
//   4      | 8     | size              | entries (one per key and object)
//   12     | 4     | modification_time | last change of the keys, seconds since 1970
//   16     | 4     | creation_time     | seconds since 1970
//   20     | 4     | uid               | owner
//   24     | 4     | gid               | group
//
// Packed fields may be misaligned: read and write them by value only, never
// through a pointer or reference.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) index_info {
  uint32_t type;
  int64_t size;
  int32_t modification_time;
  int32_t creation_time;
  uint32_t uid;
  uint32_t gid;
};

static_assert(sizeof(index_info) == 28, "index_info is the platform's 28-byte record");
static_assert(offsetof(index_info, size) == 4 && offsetof(index_info, modification_time) == 12 &&
                  offsetof(index_info, creation_time) == 16 && offsetof(index_info, uid) == 20 &&
                  offsetof(index_info, gid) == 24,
              "index_info fields at the platform's offsets");
