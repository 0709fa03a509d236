// The file cookie: the record behind one open file handle, made by KOMU_open
// and destroyed by KOMU_free_cookie.
//
// Thread safety: the cookie's own semaphore (count 1) admits one call made
// with the cookie at a time (KOMU_read, KOMU_write, KOMU_close); it is taken
// before the object's lock and released after it. KOMU_free_cookie takes no
// cookie semaphore, because the kernel calls it only once nothing else uses
// the cookie. KOMU_ioctl reads only `node`.
//
// Invariants:
//   1. `node` is the node value KOMU_open was given (an FSO, or an FSO + 1
//      for its fake symbolic link view); every later call passes the same node.
//   2. canRead, canWrite, appendMode and keepAccessDate are 0 unless the node is a real file
//      (kind 0, view code 0).
//   3. isOpen goes from 1 to 0 exactly once (KOMU_close) and never back.
#pragma once

#include "kernel/KernelTypes.h"

// The cookie semaphore's name is "FileCookie " followed by as much of the
// TrueName as keeps the whole name within this many characters.
constexpr int FILE_COOKIE_SEMAPHORE_NAME_LENGTH = 31;

struct FileCookie {
  void* node;          // the node passed to KOMU_open, view code included
  sem_id semaphore;    // count 1, serialises calls made with this cookie; -1 once freed
  uint8_t isOpen;      // set by open, cleared by close
  uint8_t canRead;     // reading allowed
  uint8_t canWrite;    // writing allowed
  uint8_t appendMode;  // every write goes to the current end of the file
  uint8_t keepAccessDate;  // reads leave the access date (KOMU_O_NOATIME)
};
