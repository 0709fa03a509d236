// Attributes against the volume's data limit: every attribute holds its
// name's and its value's bytes in the total that file data counts in, charged
// when it is made or grows, moved with a rename, given back when it is
// removed, replaced or its object is freed; a write or rename the limit does
// not leave room for answers B_DEVICE_FULL and keeps the old value.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AttributeFixture.h"
#include "volume/VolumeLimits.h"

namespace {

class AttributeCharges : public AttributeFixture {
 protected:
  int64_t Charged() const { return DataAndAttributeBytes(volume) - base_; }
  void SetUp() override {
    AttributeFixture::SetUp();
    if (volume != nullptr) base_ = DataAndAttributeBytes(volume);
  }
  // The data limit, as the set-limit ioctl leaves it, at `room` bytes above what is charged now.
  void LeaveRoom(int32_t room) { SetMaxTotalFileSize(volume, volume->totalFileSize + room); }

 private:
  int64_t base_ = 0;
};

// One attribute's life, each step with the charge it leaves in total.
TEST_F(AttributeCharges, EachChangeChargesAndRefundsExactly) {
  vnode_id file = MakeObject(kFile);
  struct Step {
    const char* what;
    std::function<status_t()> run;
    int64_t charged;  // name and value bytes of every attribute after the step
  } steps[] = {
      {"a new attribute: name and value", [&] { return Write(file, "color", std::string(10, 'c')); }, 5 + 10},
      {"a write within the value", [&] { return Write(file, "color", "abcd", 2); }, 5 + 10},
      {"a write that grows it by 4", [&] { return Write(file, "color", std::string(6, 'g'), 8); }, 5 + 14},
      {"an empty write at its end", [&] { return Write(file, "color", "", 14); }, 5 + 14},
      {"a write past a gap", [&] { return Write(file, "color", "z", 19); }, 5 + 20},
      {"a second attribute", [&] { return Write(file, "other", "abc"); }, 5 + 20 + 5 + 3},
      {"a rename to a longer name", [&] { return host.RenameAttr(file, "color", "colours"); }, 7 + 20 + 5 + 3},
      {"a rename to a shorter name", [&] { return host.RenameAttr(file, "colours", "c"); }, 1 + 20 + 5 + 3},
      {"a rename onto the other, which it replaces", [&] { return host.RenameAttr(file, "c", "other"); }, 5 + 20},
      {"an empty attribute holds its name", [&] { return Write(file, "e", ""); }, 5 + 20 + 1},
      {"a removal", [&] { return host.RemoveAttr(file, "other"); }, 1},
      {"the last removal", [&] { return host.RemoveAttr(file, "e"); }, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.run(), B_OK) << step.what << "\n" << LogText();
    EXPECT_EQ(Charged(), step.charged) << step.what;
  }
  EXPECT_EQ(Read(file, "color", 0, 100, 0), "") << "renamed away";
}

// Freeing an object gives back what all its attributes held, for every kind.
TEST_F(AttributeCharges, AFreedObjectGivesBackAllItsAttributes) {
  struct Case {
    ObjectKind kind;
    std::function<status_t(const std::string&)> remove;
  } cases[] = {
      {kFile, [&](const std::string& name) { return host.Unlink(host.rootVnid(), name.c_str()); }},
      {kDirectory, [&](const std::string& name) { return host.Rmdir(host.rootVnid(), name.c_str()); }},
      {kSymbolicLink, [&](const std::string& name) { return host.Unlink(host.rootVnid(), name.c_str()); }},
      {kQELTLink, [&](const std::string& name) { return host.Unlink(host.rootVnid(), name.c_str()); }},
      {kIndex, [&](const std::string& name) { return host.RemoveIndex(name.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    vnode_id object = MakeObject(c.kind);
    std::string name = ObjectOf(object)->trueName;
    const int64_t before = Charged();
    ASSERT_EQ(Write(object, "first", std::string(100, 'x')), B_OK) << LogText();
    ASSERT_EQ(Write(object, "second", std::string(1000, 'y')), B_OK) << LogText();
    EXPECT_EQ(Charged(), before + 5 + 100 + 6 + 1000);
    ASSERT_EQ(c.remove(name), B_OK) << LogText();
    EXPECT_EQ(Charged(), before) << "the object's attributes went with it";
  }
}

// At the limit a write that would make or grow an attribute is refused as
// file data is, and keeps the old value; writes within it still work.
TEST_F(AttributeCharges, AWritePastTheLimitFailsAndKeepsTheOldValue) {
  vnode_id file = MakeObject(kFile);
  ASSERT_EQ(Write(file, "v", std::string(50, 'o')), B_OK);
  LeaveRoom(20);
  const int64_t charged = Charged();
  size_t bytesBefore = PoolBytes();
  kernel::ClearNotifications();
  size_t length = 0;
  EXPECT_EQ(Write(file, "v", std::string(100, 'n'), 0, B_RAW_TYPE, &length), B_DEVICE_FULL);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(LogContains("KOMU_write_attr: Attribute \"v\"")) << LogText();
  EXPECT_EQ(Read(file, "v"), std::string(50, 'o')) << "the old value stays";
  EXPECT_EQ(Write(file, "w", std::string(20, 'w')), B_DEVICE_FULL) << "the name counts too: 1 + 20 > 20";
  EXPECT_EQ(Stat(file, "w", B_ENTRY_NOT_FOUND).size, 0);
  EXPECT_EQ(Charged(), charged);
  EXPECT_EQ(PoolBytes(), bytesBefore);
  EXPECT_TRUE(AttributeChanges(file).empty()) << "a refused write announces nothing";

  EXPECT_EQ(Write(file, "v", std::string(50, 'i')), B_OK) << "within the value: nothing more to hold";
  EXPECT_EQ(Write(file, "w", std::string(19, 'w')), B_OK) << "exactly what is left";
  EXPECT_EQ(Charged(), charged + 20);
  // Full now: a rename to a longer name needs a byte more, a shorter one frees one.
  EXPECT_EQ(host.RenameAttr(file, "w", "ww"), B_DEVICE_FULL);
  EXPECT_EQ(Read(file, "w"), std::string(19, 'w'));
  EXPECT_EQ(host.RenameAttr(file, "w", "v"), B_OK) << "replacing v frees more than the rename needs";
  EXPECT_EQ(Charged(), charged + 20 - (1 + 50));
}

// File data and attributes fill the same total: attributes leave a file
// less room, and what the file holds leaves attributes less.
TEST_F(AttributeCharges, FileDataAndAttributesShareTheLimit) {
  vnode_id vnid = MakeObject(kFile);
  LeaveRoom(1000);
  ASSERT_EQ(Write(vnid, "a", std::string(599, 'a')), B_OK);
  komuhost::Volume::OpenFile file;
  ASSERT_EQ(host.Open(vnid, KOMU_O_RDWR, &file), B_OK);
  std::string data(1000, 'd');
  size_t length = data.size();
  EXPECT_EQ(host.Write(file, 0, data.data(), &length), B_OK);
  EXPECT_EQ(length, 400u) << "the file gets what the attribute left";
  length = 1;
  EXPECT_EQ(host.Write(file, 400, data.data(), &length), B_DEVICE_FULL);
  komuhost::Volume::FSInfo info;
  ASSERT_EQ(host.FSStat(&info), B_OK);
  EXPECT_EQ(info.freeBlocks, 0) << "df shows both";
  EXPECT_EQ(host.RemoveAttr(vnid, "a"), B_OK);
  length = 600;
  EXPECT_EQ(host.Write(file, 400, data.data(), &length), B_OK);
  EXPECT_EQ(length, 600u) << "the removed attribute's bytes came back";
  EXPECT_EQ(Write(vnid, "b", ""), B_DEVICE_FULL) << "an empty value still holds its name";
  EXPECT_EQ(host.Close(&file), B_OK);
}

// Every allocation of a first attribute's write failed in turn: each run
// gives back its reservation (the fault harness compares the data total).
TEST_F(AttributeCharges, AFailedWriteGivesItsReservationBack) {
  vnode_id file = MakeObject(kFile);
  FaultRuns runs = Faults();
  runs.answers[kAllocationFault] = FaultAnswer::kErrorOrTolerated;  // index upkeep is tolerated
  runs.answers[kSemaphoreFault] = FaultAnswer::kNotInjected;
  runs.answers[kNotificationFault] = FaultAnswer::kNotInjected;
  runs.operation = [&] { return Write(file, "a long attribute name", std::string(300, 'v')); };
  runs.afterError = [&](const Fault&) { EXPECT_EQ(Stat(file, "a long attribute name", B_ENTRY_NOT_FOUND).size, 0); };
  runs.afterSuccess = [&](const Fault*) {
    EXPECT_EQ(Charged(), 21 + 300);
    EXPECT_EQ(host.RemoveAttr(file, "a long attribute name"), B_OK);
    EXPECT_EQ(Charged(), 0);
  };
  FaultTally tally = runs.Run();
  EXPECT_GE(tally.errors[kAllocationFault], 2);
}

}  // namespace
