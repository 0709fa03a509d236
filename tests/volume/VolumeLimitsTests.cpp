// The volume's counters of bytes and objects (volume/VolumeLimits.h) on their
// own: all-or-nothing reservations, object slots at and without a limit, and
// the report of a slot given back that was never taken.
#include <gtest/gtest.h>

#include "support/VolumeFixture.h"
#include "volume/VolumeLimits.h"

namespace {

class VolumeLimits : public VolumeFixture {};

TEST_F(VolumeLimits, ExactReservationsTakeAllOrNothing) {
  SetMaxTotalFileSize(volume, 1000);
  ASSERT_EQ(ReserveTotalFileSize(volume, 300), 300);
  struct Case {
    int64_t bytes;
    bool fits;
    int32_t totalAfter;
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
    EXPECT_EQ(volume->totalFileSize, c.totalAfter);
  }
  GiveBackTotalFileSize(volume, 1000);
  GiveBackTotalFileSize(volume, 0);
  EXPECT_EQ(volume->totalFileSize, 0);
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

TEST_F(VolumeLimits, ASlotGivenBackThatWasNeverTakenIsABug) {
  ExpectBugLines("GiveBackObjectSlot");
  const int64_t mounted = ObjectCountOf(volume);
  __atomic_store_n(&volume->objectCount, 0, __ATOMIC_RELAXED);  // as if the mount's objects were never counted
  GiveBackObjectSlot(volume);
  EXPECT_EQ(ObjectCountOf(volume), 0) << "the count never goes below zero";
  EXPECT_TRUE(LogContains("KOMU:GiveBackObjectSlot Bug!  The volume counts 0 objects, none to give back.")) << LogText();
  __atomic_store_n(&volume->objectCount, mounted, __ATOMIC_RELAXED);
}

}  // namespace
