// Out of memory in the attribute operations: allocation 1, 2, 3, ... of each
// change fails in turn until one runs clean. A failure of the attribute's own
// memory answers B_NO_MEMORY and leaves the object and the pool exactly as
// they were; a failure of index upkeep leaves the change made and the index
// short of the new key. Removing the attributes afterwards always brings the
// pool back to where it was before they were written.
#include <functional>

#include "AttributeFixture.h"

namespace {

class AttributeFaults : public AttributeFixture {
 protected:
  void SetUp() override {
    AttributeFixture::SetUp();
    colour = NewIndex("colour", B_STRING_TYPE, false);
    longIndex = NewIndex(kLongIndexedName, B_STRING_TYPE, false);
  }
  static constexpr const char* kLongName = "a long attribute name";
  static constexpr const char* kLongIndexedName = "a long indexed name";
  static constexpr const char* kLongColour = "a colour long enough to be copied";

  struct Scenario {
    const char* what;
    std::function<void(vnode_id)> setup;
    std::function<status_t(vnode_id)> change;
    std::function<void(vnode_id)> unchanged;             // after a refused change
    std::function<void(vnode_id, bool indexed)> changed;  // after a completed one
    bool indexUpkeepMayFail = false;  // some allocation belongs to an index
  };

  // Runs the scenario once per allocation of its change (and per semaphore
  // creation and notification), on a new file each time.
  void FailEachAllocationInTurn(const Scenario& s) {
    SCOPED_TRACE(s.what);
    vnode_id file = 0;
    size_t base = 0;
    status_t answer = B_OK;
    auto removeAll = [&] {
      for (const char* name : {kLongName, "first", "colour", kLongIndexedName}) host.RemoveAttr(file, name);
      EXPECT_EQ(ObjectOf(file)->attributes, nullptr);
      EXPECT_EQ(PoolBytes(), base) << "leaked\n" << LogText();
      EXPECT_EQ(KeyCount(colour), 0);
      EXPECT_EQ(KeyCount(longIndex), 0);
    };
    FaultRuns runs = Faults();
    if (s.indexUpkeepMayFail) runs.answers[kAllocationFault] = FaultAnswer::kErrorOrTolerated;
    runs.prepare = [&] {
      file = MakeObject(kFile);
      base = PoolBytes();
      s.setup(file);
      kernel::ClearNotifications();
    };
    runs.operation = [&] { return answer = s.change(file); };
    runs.afterError = [&](const Fault&) {
      EXPECT_EQ(answer, B_NO_MEMORY) << LogText();
      EXPECT_TRUE(AttributeChanges(file).empty());
      s.unchanged(file);
      removeAll();
    };
    runs.afterSuccess = [&](const Fault* fault) {
      EXPECT_EQ(AttributeChanges(file).size(), 1u);  // a failed notification was still sent
      s.changed(file, fault == nullptr || fault->kind != kAllocationFault);
      removeAll();
    };
    FaultTally tally = runs.Run();
    EXPECT_GT(tally.errors[kAllocationFault], 0) << "no allocation of the change failed it";
    EXPECT_EQ(tally.tolerated[kAllocationFault] > 0, s.indexUpkeepMayFail);
  }

  FSO* colour = nullptr;
  FSO* longIndex = nullptr;
};

TEST_F(AttributeFaults, FirstAttributeOfAnObject) {
  FailEachAllocationInTurn({
      "the tree, the record, the node and the key copy",
      [](vnode_id) {},
      [&](vnode_id file) { return Write(file, kLongName, "value"); },
      [&](vnode_id file) { EXPECT_EQ(ObjectOf(file)->attributes, nullptr); },
      [&](vnode_id file, bool) { EXPECT_EQ(Read(file, kLongName), "value"); },
  });
}

TEST_F(AttributeFaults, AnotherAttributeBesideOne) {
  FailEachAllocationInTurn({
      "a second attribute",
      [&](vnode_id file) { ASSERT_EQ(Write(file, "first", "1"), B_OK); },
      [&](vnode_id file) { return Write(file, kLongName, std::string(500, 'v')); },
      [&](vnode_id file) {
        EXPECT_EQ(AVLDupGetTreeCount(ObjectOf(file)->attributes), 1);
        EXPECT_EQ(Read(file, "first"), "1");
      },
      [&](vnode_id file, bool) { EXPECT_EQ(Read(file, kLongName), std::string(500, 'v')); },
  });
}

TEST_F(AttributeFaults, NewIndexedAttribute) {
  FailEachAllocationInTurn({
      "a value that enters an index",
      [](vnode_id) {},
      [&](vnode_id file) { return Write(file, "colour", kLongColour, 0, B_STRING_TYPE); },
      [&](vnode_id file) { EXPECT_EQ(ObjectOf(file)->attributes, nullptr); },
      [&](vnode_id file, bool indexed) {
        EXPECT_EQ(Read(file, "colour"), kLongColour);
        EXPECT_EQ(HasTextKey(colour, kLongColour, ObjectOf(file)), indexed);
      },
       true,
  });
}

TEST_F(AttributeFaults, GrowingIndexedAttribute) {
  FailEachAllocationInTurn({
      "a value that outgrows its record",
      [&](vnode_id file) { ASSERT_EQ(Write(file, "colour", "short", 0, B_STRING_TYPE), B_OK); },
      [&](vnode_id file) { return Write(file, "colour", kLongColour, 0, B_STRING_TYPE); },
      [&](vnode_id file) {
        EXPECT_EQ(Read(file, "colour"), "short");
        EXPECT_TRUE(HasTextKey(colour, "short", ObjectOf(file)));
      },
      [&](vnode_id file, bool indexed) {
        EXPECT_EQ(Read(file, "colour"), kLongColour);
        EXPECT_FALSE(HasTextKey(colour, "short", ObjectOf(file)));
        EXPECT_EQ(HasTextKey(colour, kLongColour, ObjectOf(file)), indexed);
      },
       true,
  });
}

TEST_F(AttributeFaults, RenameToANewIndexedName) {
  FailEachAllocationInTurn({
      "a rename that needs a node, a key copy and an index key",
      [&](vnode_id file) { ASSERT_EQ(Write(file, "colour", kLongColour, 0, B_STRING_TYPE), B_OK); },
      [&](vnode_id file) { return host.RenameAttr(file, "colour", kLongIndexedName); },
      [&](vnode_id file) {
        EXPECT_EQ(Read(file, "colour"), kLongColour);
        Stat(file, kLongIndexedName, B_ENTRY_NOT_FOUND);
        EXPECT_TRUE(HasTextKey(colour, kLongColour, ObjectOf(file)));
        EXPECT_EQ(KeyCount(longIndex), 0);
      },
      [&](vnode_id file, bool indexed) {
        EXPECT_EQ(Read(file, kLongIndexedName), kLongColour);
        Stat(file, "colour", B_ENTRY_NOT_FOUND);
        EXPECT_EQ(KeyCount(colour), 0);
        EXPECT_EQ(HasTextKey(longIndex, kLongColour, ObjectOf(file)), indexed);
      },
       true,
  });
}

// Removing and renaming onto an existing name only give memory back.
TEST_F(AttributeFaults, RemovalAndRenameOntoANameNeedNoMemory) {
  vnode_id file = MakeObject(kFile);
  ASSERT_EQ(Write(file, "colour", kLongColour, 0, B_STRING_TYPE), B_OK);
  ASSERT_EQ(Write(file, kLongIndexedName, "replaced"), B_OK);
  ASSERT_EQ(Write(file, kLongName, "removed"), B_OK);
  kernel::PoolRefuseAbove(1);  // every allocation fails
  size_t before = PoolBytes();
  EXPECT_EQ(host.RenameAttr(file, "colour", kLongIndexedName), B_OK) << LogText();
  EXPECT_EQ(host.RemoveAttr(file, kLongName), B_OK) << LogText();
  EXPECT_EQ(host.RenameAttr(file, kLongIndexedName, kLongIndexedName), B_OK);
  kernel::PoolResetFaults();
  EXPECT_LT(PoolBytes(), before);
  EXPECT_EQ(Read(file, kLongIndexedName), kLongColour);
  EXPECT_EQ(KeyCount(colour), 0);
  // The move into the other index needed a key copy, which was refused.
  EXPECT_FALSE(HasTextKey(longIndex, kLongColour, ObjectOf(file)));
  EXPECT_TRUE(LogContains("KOMU_rename_attr: Failed to add values to index for new attribute \"" +
                          std::string(kLongIndexedName) + "\"")) << LogText();
}

}  // namespace
