// The directory entry record that listings hand to the kernel, one after
// another in the caller's buffer.
//
// Layout (byte offsets; records are packed with no alignment, so a record may
// start at any address and its fields are read and written with memcpy):
//
//   offset | width      | field    | value
//   0      | 4          | d_dev    | nsid of the volume of the entry (0 for an attribute)
//   4      | 4          | d_pdev   | nsid of the volume of the listed object
//   8      | 8          | d_ino    | VNodeID of the entry (0 for an attribute)
//   16     | 8          | d_pino   | VNodeID of the listed object (a query: the entry's parent)
//   24     | 2          | d_reclen | DIRENT_FIXED_SIZE + name length: where the next record starts
//   26     | length + 1 | d_name   | the name and its NUL, then one spare byte (0)
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/KernelTypes.h"

struct __attribute__((packed)) komu_dirent {
  int32_t d_dev;
  int32_t d_pdev;
  int64_t d_ino;
  int64_t d_pino;
  uint16_t d_reclen;
  char d_name[1];
};

static_assert(offsetof(komu_dirent, d_dev) == 0 && offsetof(komu_dirent, d_pdev) == 4 &&
                  offsetof(komu_dirent, d_ino) == 8 && offsetof(komu_dirent, d_pino) == 16 &&
                  offsetof(komu_dirent, d_reclen) == 24 && offsetof(komu_dirent, d_name) == 26,
              "the kernel's dirent layout");

// A record for a name of n bytes takes DIRENT_FIXED_SIZE + n bytes: the 26
// header bytes, the NUL and one spare byte. The smallest record ("." or a
// one-letter name) therefore needs 29 bytes.
constexpr size_t DIRENT_NAME_OFFSET = offsetof(komu_dirent, d_name);
constexpr size_t DIRENT_FIXED_SIZE = 28;
