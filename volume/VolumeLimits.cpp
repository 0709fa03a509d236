// The volume's limits on bytes and objects (see VolumeLimits.h).
#include "volume/VolumeLimits.h"

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"

namespace {

// One attempt of a reservation: grants up to `wanted` bytes, or 0 when the
// total (as seen now) leaves no room.
//
// An attempt adds its grant first and takes it back when the sum it made
// passes the limit, so the word briefly holds attempts that will be undone.
// Committed sums never exceed the limit (at most INT64_MAX / 4, see
// MAX_VOLUME_LIMIT), and attempts in flight each add at most that much, so
// the 64-bit word cannot wrap and `previous` is exact.
int64_t ReserveOnce(DiskVolume* volume, int64_t wanted) {
  for (;;) {
    const int64_t total = TotalFileSizeOf(volume);
    const int64_t limit = MaxTotalFileSizeOf(volume);
    int64_t grant = limit - total;
    if (grant > wanted) grant = wanted;
    if (grant <= 0) return 0;

    const int64_t previous = kernel::atomic_add64(&volume->totalFileSize, grant);
    // Another reservation may have landed between the read and the add: the
    // grant stands only if the sum it made stays within the limit.
    if (previous + grant <= limit) return grant;
    kernel::atomic_add64(&volume->totalFileSize, -grant);
  }
}

}  // namespace

int64_t ReserveTotalFileSize(DiskVolume* volume, int64_t wanted) {
  if (wanted <= 0) return 0;
  if (wanted > MAX_VOLUME_LIMIT) wanted = MAX_VOLUME_LIMIT;
  return ReserveOnce(volume, wanted);
}

bool ReserveTotalFileSizeExactly(DiskVolume* volume, int64_t bytes) {
  if (bytes <= 0) return true;
  if (bytes > MaxTotalFileSizeOf(volume)) return false;
  const int64_t reserved = ReserveTotalFileSize(volume, bytes);
  if (reserved == bytes) return true;
  GiveBackTotalFileSize(volume, reserved);
  return false;
}

void GiveBackTotalFileSize(DiskVolume* volume, int64_t bytes) {
  if (bytes > 0) kernel::atomic_add64(&volume->totalFileSize, -bytes);
}

bool TakeObjectSlot(DiskVolume* volume) {
  if (!ReserveTotalFileSizeExactly(volume, OBJECT_ALLOWANCE_BYTES)) return false;
  int64_t count = __atomic_load_n(&volume->objectCount, __ATOMIC_RELAXED);
  for (;;) {
    const int64_t limit = MaxObjectCountOf(volume);
    if (limit != 0 && count >= limit) {
      GiveBackTotalFileSize(volume, OBJECT_ALLOWANCE_BYTES);
      return false;
    }
    // A failed exchange reloads count: an object made or freed meanwhile.
    if (__atomic_compare_exchange_n(&volume->objectCount, &count, count + 1, true, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
      return true;
    }
  }
}

void GiveBackObjectSlot(DiskVolume* volume) {
  int64_t before = __atomic_fetch_sub(&volume->objectCount, 1, __ATOMIC_RELAXED);
  if (before <= 0) {
    __atomic_fetch_add(&volume->objectCount, 1, __ATOMIC_RELAXED);
    kernel::dprintf("KOMU:GiveBackObjectSlot Bug!  The volume counts %lld objects, none to give back.\n",
                    static_cast<long long>(before));
    return;
  }
  GiveBackTotalFileSize(volume, OBJECT_ALLOWANCE_BYTES);
}

int64_t ObjectCountOf(const DiskVolume* volume) { return __atomic_load_n(&volume->objectCount, __ATOMIC_RELAXED); }

int64_t MaxObjectCountOf(const DiskVolume* volume) {
  return __atomic_load_n(&volume->maxObjectCount, __ATOMIC_RELAXED);
}

void SetMaxObjectCount(DiskVolume* volume, int64_t limit) {
  __atomic_store_n(&volume->maxObjectCount, limit, __ATOMIC_RELAXED);
}
