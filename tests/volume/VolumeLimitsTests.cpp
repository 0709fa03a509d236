// The volume's counters of bytes and objects (volume/VolumeLimits.h) on their
// own: all-or-nothing reservations, object slots at and without a limit, and
// the report of a slot given back that was never taken.
#include <gtest/gtest.h>

#include "support/VolumeFixture.h"
#include "volume/VolumeLimits.h"

namespace {

class VolumeLimits : public VolumeFixture {};

TEST_F(VolumeLimits, ExactReservationsTakeAllOrNothing) {
  const int64_t base = volume->totalFileSize;  // the allowances of the mount's own objects
  SetMaxTotalFileSize(volume, base + 1000);
  ASSERT_EQ(ReserveTotalFileSize(volume, 300), 300);
  struct Case {
    int64_t bytes;
    bool fits;
    int32_t reservedAfter;
  } cases[] = {
      {0, true, 300},            // nothing always fits
      {-5, true, 300},           // nor is anything taken for a negative count
      {701, false, 300},         // one byte more than is left: nothing taken
      {int64_t{1} << 40, false, 300},  // more than a volume counts
      {700, true, 1000},         // exactly what is left
      {1, false, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ReserveTotalFileSizeExactly(volume, c.bytes), c.fits);
    EXPECT_EQ(volume->totalFileSize, base + c.reservedAfter);
  }
  GiveBackTotalFileSize(volume, 1000);
  GiveBackTotalFileSize(volume, 0);
  EXPECT_EQ(volume->totalFileSize, base);
}

TEST_F(VolumeLimits, ObjectSlotsStopAtTheLimitAndNotWithoutOne) {
  const int64_t mounted = ObjectCountOf(volume);
  EXPECT_EQ(MaxObjectCountOf(volume), 0) << "a volume mounts without a limit";
  for (int i = 0; i < 100; i++) ASSERT_TRUE(TakeObjectSlot(volume));
  SetMaxObjectCount(volume, mounted + 101);
  EXPECT_TRUE(TakeObjectSlot(volume));
  EXPECT_FALSE(TakeObjectSlot(volume));
  EXPECT_EQ(ObjectCountOf(volume), mounted + 101);
  GiveBackObjectSlot(volume);
  EXPECT_TRUE(TakeObjectSlot(volume));
  for (int i = 0; i < 101; i++) GiveBackObjectSlot(volume);
  EXPECT_EQ(ObjectCountOf(volume), mounted);
}

// A slot takes its allowance from the data limit with it, all or nothing:
// refused by either limit, it leaves both counters as they were.
TEST_F(VolumeLimits, ASlotTakesItsAllowanceAndGivesItBack) {
  const int64_t objects = ObjectCountOf(volume);
  const int64_t total = volume->totalFileSize;
  ASSERT_TRUE(TakeObjectSlot(volume));
  EXPECT_EQ(volume->totalFileSize, total + OBJECT_ALLOWANCE_BYTES);

  struct Case {
    const char* limit;
    int64_t maxBytes;    // the data limit, beyond what is taken now
    int64_t maxObjects;  // the object limit, beyond what exists now (-1: none)
    bool fits;
  } cases[] = {
      {"both with room", OBJECT_ALLOWANCE_BYTES, 1, true},
      {"one byte short of an allowance", OBJECT_ALLOWANCE_BYTES - 1, -1, false},
      {"no data room at all", 0, 5, false},
      {"the object limit with data room", 10 * OBJECT_ALLOWANCE_BYTES, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const int64_t objectsBefore = ObjectCountOf(volume);
    const int64_t totalBefore = volume->totalFileSize;
    SetMaxTotalFileSize(volume, totalBefore + c.maxBytes);
    SetMaxObjectCount(volume, c.maxObjects < 0 ? 0 : objectsBefore + c.maxObjects);
    EXPECT_EQ(TakeObjectSlot(volume), c.fits);
    EXPECT_EQ(ObjectCountOf(volume), objectsBefore + (c.fits ? 1 : 0));
    EXPECT_EQ(volume->totalFileSize, totalBefore + (c.fits ? OBJECT_ALLOWANCE_BYTES : 0));
    if (c.fits) GiveBackObjectSlot(volume);
    EXPECT_EQ(volume->totalFileSize, totalBefore);
  }
  SetMaxObjectCount(volume, 0);
  SetMaxTotalFileSize(volume, DEFAULT_MAX_TOTAL_FILE_SIZE);
  GiveBackObjectSlot(volume);
  EXPECT_EQ(ObjectCountOf(volume), objects);
  EXPECT_EQ(volume->totalFileSize, total);
}

TEST_F(VolumeLimits, ASlotGivenBackThatWasNeverTakenIsABug) {
  ExpectBugLines("GiveBackObjectSlot");
  const int64_t mounted = ObjectCountOf(volume);
  __atomic_store_n(&volume->objectCount, 0, __ATOMIC_RELAXED);  // as if the mount's objects were never counted
  const int64_t total = volume->totalFileSize;
  GiveBackObjectSlot(volume);
  EXPECT_EQ(ObjectCountOf(volume), 0) << "the count never goes below zero";
  EXPECT_EQ(volume->totalFileSize, total) << "nor is an allowance given back";
  EXPECT_TRUE(LogContains("KOMU:GiveBackObjectSlot Bug!  The volume counts 0 objects, none to give back.")) << LogText();
  __atomic_store_n(&volume->objectCount, mounted, __ATOMIC_RELAXED);
}

}  // namespace
