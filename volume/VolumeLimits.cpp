// The volume's limits on bytes and objects (see VolumeLimits.h).
#include "volume/VolumeLimits.h"

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"

namespace {

// Largest grant of one reservation attempt (16 MiB); see ReserveOnce.
constexpr int32_t MAX_BYTES_PER_RESERVATION_ATTEMPT = 1 << 24;

// One attempt of a reservation: grants up to `wanted` bytes, or 0 when the
// total (as seen now) leaves no room.
//
// An attempt adds its grant first and takes it back when the sum it made
// passes the limit, so the word briefly holds attempts that will be undone.
// It is read as unsigned: committed sums never exceed INT32_MAX, and as long
// as the attempts in flight add up to less than 2^31 the word cannot wrap, so
// `previous` is exact. Capping each attempt at MAX_BYTES_PER_RESERVATION_ATTEMPT
// makes that take more than 128 attempts in flight at the same instant.
int32_t ReserveOnce(DiskVolume* volume, int32_t wanted) {
  for (;;) {
    const int64_t total = static_cast<uint32_t>(kernel::atomic_add(&volume->totalFileSize, 0));
    const int64_t limit = MaxTotalFileSizeOf(volume);
    int64_t grant = limit - total;
    if (grant > wanted) grant = wanted;
    if (grant <= 0) return 0;

    const int64_t previous = static_cast<uint32_t>(kernel::atomic_add(&volume->totalFileSize, static_cast<int32_t>(grant)));
    // Another reservation may have landed between the read and the add: the
    // grant stands only if the sum it made stays within the limit.
    if (previous + grant <= limit) return static_cast<int32_t>(grant);
    kernel::atomic_add(&volume->totalFileSize, -static_cast<int32_t>(grant));
  }
}

}  // namespace

int32_t ReserveTotalFileSize(DiskVolume* volume, int32_t wanted) {
  if (wanted <= 0) return 0;
  int32_t reserved = 0;
  while (reserved < wanted) {
    int32_t ask = wanted - reserved;
    if (ask > MAX_BYTES_PER_RESERVATION_ATTEMPT) ask = MAX_BYTES_PER_RESERVATION_ATTEMPT;
    const int32_t granted = ReserveOnce(volume, ask);
    reserved += granted;
    if (granted < ask) break;  // the limit is reached
  }
  return reserved;
}

bool ReserveTotalFileSizeExactly(DiskVolume* volume, int64_t bytes) {
  if (bytes <= 0) return true;
  if (bytes > MaxTotalFileSizeOf(volume)) return false;  // also keeps the cast below exact
  const int32_t wanted = static_cast<int32_t>(bytes);
  const int32_t reserved = ReserveTotalFileSize(volume, wanted);
  if (reserved == wanted) return true;
  GiveBackTotalFileSize(volume, reserved);
  return false;
}

void GiveBackTotalFileSize(DiskVolume* volume, int64_t bytes) {
  // Only what a reservation granted comes back, so it fits the signed total.
  if (bytes > 0) kernel::atomic_add(&volume->totalFileSize, -static_cast<int32_t>(bytes));
}

bool TakeObjectSlot(DiskVolume* volume) {
  int64_t count = __atomic_load_n(&volume->objectCount, __ATOMIC_RELAXED);
  for (;;) {
    const int64_t limit = MaxObjectCountOf(volume);
    if (limit != 0 && count >= limit) return false;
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
  }
}

int64_t ObjectCountOf(const DiskVolume* volume) { return __atomic_load_n(&volume->objectCount, __ATOMIC_RELAXED); }

int64_t MaxObjectCountOf(const DiskVolume* volume) {
  return __atomic_load_n(&volume->maxObjectCount, __ATOMIC_RELAXED);
}

void SetMaxObjectCount(DiskVolume* volume, int64_t limit) {
  __atomic_store_n(&volume->maxObjectCount, limit, __ATOMIC_RELAXED);
}
