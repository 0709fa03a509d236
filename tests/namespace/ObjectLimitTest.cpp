// The volume's object limit (KOMU_set_object_limit): every kind of object
// counts, a create past the limit answers B_DEVICE_FULL and leaves the
// directory, the indices, the pool and the counters as they were, and a
// deleted object gives its slot back. A rename that must leave a placeholder
// link makes an object too, so it is refused the same way.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel/IndexInfo.h"
#include "namespace/RenameFixture.h"
#include "volume/VolumeLimits.h"

namespace {

class ObjectLimitTest : public RenameFixture {
 protected:
  struct Kind {
    const char* name;
    std::function<status_t(ObjectLimitTest*, const char* name)> make;
    std::function<status_t(ObjectLimitTest*, const char* name)> remove;
  };

  static std::vector<Kind> Kinds() {
    return {
        {"file",
         [](ObjectLimitTest* t, const char* name) {
           OpenFile file;
           status_t status = t->host.Create(t->host.rootVnid(), name, KOMU_O_RDWR, 0644, &file);
           if (status == B_OK) {
             EXPECT_EQ(t->host.Close(&file), B_OK);
           }
           return status;
         },
         [](ObjectLimitTest* t, const char* name) { return t->Unlink(name); }},
        {"directory", [](ObjectLimitTest* t, const char* name) { return t->host.Mkdir(t->host.rootVnid(), name, 0755); },
         [](ObjectLimitTest* t, const char* name) { return t->Rmdir(name); }},
        {"symbolic link",
         [](ObjectLimitTest* t, const char* name) { return t->host.Symlink(t->host.rootVnid(), name, "/elsewhere"); },
         [](ObjectLimitTest* t, const char* name) { return t->Unlink(name); }},
        {"QELT link",
         [](ObjectLimitTest* t, const char* name) {
           return t->host.Link(t->host.rootVnid(), name, t->VnidOf("target"));
         },
         [](ObjectLimitTest* t, const char* name) { return t->Unlink(name); }},
        {"index", [](ObjectLimitTest* t, const char* name) { return t->host.CreateIndex(name, B_INT32_TYPE); },
         [](ObjectLimitTest* t, const char* name) { return t->host.RemoveIndex(name); }},
    };
  }
};

// Either limit stops a new object: the object limit, and the data limit,
// which every object's allowance counts against.
struct Limit {
  const char* name;
  // Sets the limit so that what exists fits and one object more does not;
  // answers the line the refusal logs.
  std::function<std::string(DiskVolume*)> reach;
  std::function<void(DiskVolume*)> lift;
};

const Limit kLimits[] = {
    {"object limit",
     [](DiskVolume* volume) {
       const int64_t full = ObjectCountOf(volume);
       SetMaxObjectCount(volume, full);
       return "the volume's limit of " + std::to_string(full) + " objects is reached";
     },
     [](DiskVolume* volume) { SetMaxObjectCount(volume, 0); }},
    {"data limit",
     [](DiskVolume* volume) {
       const int64_t limit = TotalFileSizeOf(volume) + OBJECT_ALLOWANCE_BYTES - 1;
       SetMaxTotalFileSize(volume, limit);
       return "the volume's data limit of " + std::to_string(limit) + " bytes leaves no room for an object";
     },
     [](DiskVolume* volume) { SetMaxTotalFileSize(volume, DEFAULT_MAX_TOTAL_FILE_SIZE); }},
};

TEST_F(ObjectLimitTest, EachKindIsRefusedAtEitherLimitAndFitsAgainAfterADelete) {
  MakeFile("", "target");
  for (const Limit& limit : kLimits) {
    for (const Kind& kind : Kinds()) {
      SCOPED_TRACE(std::string(kind.name) + " at the " + limit.name);
      MakeFile("", "spare");
      const int64_t full = ObjectCountOf(volume);
      const std::string refusal = limit.reach(volume);
      std::string before = consistency::VolumeSnapshot(volume);
      size_t bytesBefore = PoolBytes();
      const int64_t totalBefore = volume->totalFileSize;
      kernel::ClearLog();
      kernel::ClearNotifications();

      EXPECT_EQ(kind.make(this, "new"), B_DEVICE_FULL) << LogText();
      EXPECT_TRUE(LogContains(refusal)) << LogText();
      EXPECT_EQ(consistency::VolumeSnapshot(volume), before) << LogText();
      EXPECT_EQ(PoolBytes(), bytesBefore);
      EXPECT_EQ(ObjectCountOf(volume), full);
      EXPECT_EQ(volume->totalFileSize, totalBefore);
      EXPECT_TRUE(EntryNotifications().empty()) << "a refused create announced something";
      ExpectConsistent("after the refused create");

      // A delete gives the slot and its allowance back, and the same create then fits.
      ASSERT_EQ(Unlink("spare"), B_OK);
      EXPECT_EQ(ObjectCountOf(volume), full - 1);
      EXPECT_EQ(volume->totalFileSize, totalBefore - OBJECT_ALLOWANCE_BYTES);
      EXPECT_EQ(kind.make(this, "new"), B_OK) << LogText();
      EXPECT_EQ(ObjectCountOf(volume), full);
      ExpectConsistent("after the create that fitted");
      EXPECT_EQ(kind.remove(this, "new"), B_OK) << LogText();
      EXPECT_EQ(ObjectCountOf(volume), full - 1);
      limit.lift(volume);
    }
  }
}

// The root, ".Indices" and the three standard indices are objects too; a
// limit counts them and, once lowered below what exists, refuses everything
// new until enough is deleted.
TEST_F(ObjectLimitTest, TheMountsOwnObjectsCountAndALoweredLimitOnlyRefuses) {
  EXPECT_EQ(ObjectCountOf(volume), 5);
  MakeDirectory("", "d");
  MakeFile("d", "f");
  EXPECT_EQ(ObjectCountOf(volume), 7);
  ASSERT_EQ(host.SetObjectLimit(6), B_OK);
  EXPECT_EQ(host.Mkdir(VnidOf("d"), "e", 0755), B_DEVICE_FULL);
  EXPECT_TRUE(Exists("d/f")) << "lowering the limit removes nothing";
  ASSERT_EQ(Unlink("d/f"), B_OK);
  EXPECT_EQ(host.Mkdir(VnidOf("d"), "e", 0755), B_DEVICE_FULL) << "7 - 1 objects are still at a limit of 6";
  ASSERT_EQ(Rmdir("d"), B_OK);
  EXPECT_EQ(host.Mkdir(host.rootVnid(), "e", 0755), B_OK) << LogText();
  ExpectConsistent("at the end");
}

// A file the kernel still holds after its unlink keeps its slot until its
// record is freed at the last release.
TEST_F(ObjectLimitTest, AnUnlinkedButOpenFileKeepsItsSlotUntilItGoes) {
  OpenFile open;
  ASSERT_EQ(host.Create(host.rootVnid(), "held", KOMU_O_RDWR, 0644, &open), B_OK);
  const int64_t withFile = ObjectCountOf(volume);
  checkOptions.heldByTest[FSOOf(open.vnid)] = 1;
  ASSERT_EQ(Unlink("held"), B_OK);
  EXPECT_EQ(ObjectCountOf(volume), withFile);
  ASSERT_EQ(host.Close(&open), B_OK);
  checkOptions.heldByTest.clear();
  EXPECT_EQ(ObjectCountOf(volume), withFile - 1);
  ExpectConsistent("after the last release");
}

// A rename after which an object takes another main parent leaves a
// placeholder link under its old name (the scenario of the rename fault
// tests): an object the limit refuses, and the rename with it, with nothing
// changed.
TEST_F(ObjectLimitTest, ARenameThatNeedsAPlaceholderIsRefusedAtTheLimit) {
  for (const char* dir : {"p", "q", "r"}) MakeDirectory("", dir);
  MakeDirectory("q", "early-directory");
  MakeDirectory("p", "a");
  ASSERT_EQ(Rename("q/early-directory", "p/a/early-directory"), B_OK);
  MakeLink("r", "link-to-early", "p/a/early-directory");
  const int64_t full = ObjectCountOf(volume);
  ASSERT_EQ(host.SetObjectLimit(full), B_OK);
  std::string before = consistency::VolumeSnapshot(volume);
  size_t bytesBefore = PoolBytes();
  EXPECT_EQ(Rename("p/a", "q/a-moved"), B_DEVICE_FULL) << LogText();
  EXPECT_EQ(consistency::VolumeSnapshot(volume), before);
  EXPECT_EQ(PoolBytes(), bytesBefore);
  EXPECT_EQ(ObjectCountOf(volume), full);
  ExpectConsistent("after the refused rename");

  ASSERT_EQ(host.SetObjectLimit(full + 1), B_OK);
  EXPECT_EQ(Rename("p/a", "q/a-moved"), B_OK) << LogText();
  EXPECT_EQ(At("q/a-moved/early-directory")->kind, FSO_KIND_QELT_LINK) << "the placeholder";
  ExpectConsistent("after the rename");  // which counts the objects
}

// Every allocation of a create under a limit failed in turn: each failure
// gives back its slot (the harness compares the counters) as well as its memory.
TEST_F(ObjectLimitTest, FailedAllocationsGiveTheSlotBack) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    if (std::string(kind.name) == "QELT link") MakeFile("", "target");
    ASSERT_EQ(host.SetObjectLimit(ObjectCountOf(volume) + 1), B_OK);
    FaultRuns runs = Faults();
    // Index upkeep that fails is reported and tolerated.
    runs.answers[kAllocationFault] = FaultAnswer::kErrorOrTolerated;
    runs.answers[kSemaphoreFault] = FaultAnswer::kErrorOrTolerated;
    runs.answers[kNotificationFault] = FaultAnswer::kNotInjected;
    runs.operation = [&] { return kind.make(this, "made"); };
    runs.afterError = [&](const Fault&) {
      index_info info;
      EXPECT_FALSE(Exists("made"));
      EXPECT_NE(host.StatIndex("made", &info), B_OK);
    };
    runs.afterSuccess = [&](const Fault*) {
      EXPECT_EQ(kind.make(this, "second"), B_DEVICE_FULL) << "the limit holds after faults";
      EXPECT_EQ(kind.remove(this, "made"), B_OK) << LogText();
    };
    FaultTally tally = runs.Run();
    EXPECT_GE(tally.errors[kAllocationFault], 1);
    ASSERT_EQ(host.SetObjectLimit(0), B_OK);
    if (std::string(kind.name) == "QELT link") {
      ASSERT_EQ(Unlink("target"), B_OK);
    }
  }
}

}  // namespace
