// Renaming and removing attributes, attributes on every kind of object, the
// indices following attribute values, and who may change or read them.
#include "AttributeFixture.h"

#include "volume/Locks.h"

namespace {

class AttributeChange : public AttributeFixture {
 protected:
  void SetUp() override {
    AttributeFixture::SetUp();
    colour = NewIndex("colour", B_STRING_TYPE, false);
    count = NewIndex("count", B_INT32_TYPE, false);
    kernel::ClearLog();
    kernel::ClearNotifications();
  }
  // The index notifications about fso in index, as "+key" and "-key" texts.
  std::vector<std::string> IndexChanges(const FSO* index) {
    std::vector<std::string> changes;
    for (const kernel::Notification& n : IndexNotifications(index)) {
      changes.push_back((n.op == B_ENTRY_CREATED ? "+" : n.op == B_ENTRY_REMOVED ? "-" : "?") + n.name);
    }
    return changes;
  }
  static std::string Number(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

  FSO* colour = nullptr;
  FSO* count = nullptr;
};

TEST_F(AttributeChange, RenameOntoAnExistingNameReplacesItsValue) {
  vnode_id file = MakeObject(kFile);
  FSO* fso = ObjectOf(file);
  FSO* beta = NewIndex("b", B_STRING_TYPE, false);
  FSO* alpha = NewIndex("a", B_STRING_TYPE, false);
  ASSERT_EQ(Write(file, "a", "alpha value", 0, B_STRING_TYPE), B_OK);
  size_t bytes = PoolBytes();
  ASSERT_EQ(Write(file, "b", "beta", 0, B_STRING_TYPE), B_OK);
  ASSERT_TRUE(HasTextKey(beta, "beta", fso));
  kernel::ClearNotifications();

  ASSERT_EQ(host.RenameAttr(file, "a", "b"), B_OK) << LogText();
  EXPECT_EQ(Read(file, "b"), "alpha value");
  Stat(file, "a", B_ENTRY_NOT_FOUND);
  EXPECT_EQ(AVLDupGetTreeCount(fso->attributes), 1);
  EXPECT_EQ(KeyCount(alpha), 0);
  EXPECT_FALSE(HasTextKey(beta, "beta", fso));
  EXPECT_TRUE(HasTextKey(beta, "alpha value", fso));
  EXPECT_EQ(AttributeChanges(file), std::vector<std::string>{"b"});
  EXPECT_EQ(IndexChanges(alpha), std::vector<std::string>{"-" + KeyText("alpha value", fso)});
  EXPECT_EQ(IndexChanges(beta),
            (std::vector<std::string>{"-" + KeyText("beta", fso), "+" + KeyText("alpha value", fso)}));
  EXPECT_EQ(PoolBytes(), bytes);  // the old value of b is gone with its record
}

TEST_F(AttributeChange, RenameMovesTheRecordToTheNewName) {
  vnode_id file = MakeObject(kFile);
  FSO* fso = ObjectOf(file);
  ASSERT_EQ(Write(file, "colour", "green", 0, B_STRING_TYPE), B_OK);
  ASSERT_EQ(Write(file, "other", "o"), B_OK);
  kernel::ClearNotifications();
  const char* longName = "a name longer than a key holds inline";
  ASSERT_EQ(host.RenameAttr(file, "colour", longName), B_OK) << LogText();
  EXPECT_EQ(Read(file, longName), "green");
  EXPECT_EQ(Stat(file, longName).type, B_STRING_TYPE);
  Stat(file, "colour", B_ENTRY_NOT_FOUND);
  EXPECT_EQ(KeyCount(colour), 0);
  EXPECT_EQ(AttributeChanges(file), std::vector<std::string>{longName});

  // Back again: the value returns to the colour index.
  ASSERT_EQ(host.RenameAttr(file, longName, "colour"), B_OK);
  EXPECT_TRUE(HasTextKey(colour, "green", fso));
  EXPECT_EQ(Read(file, "other"), "o");
}

TEST_F(AttributeChange, RenameToItsOwnNameOrOfWhatIsMissing) {
  vnode_id file = MakeObject(kFile);
  EXPECT_EQ(host.RenameAttr(file, "x", "y"), B_ENTRY_NOT_FOUND);
  EXPECT_TRUE(LogContains("KOMU_rename_attr: ")) << LogText();
  EXPECT_TRUE(LogContains(" doesn't have any attributes, was trying to rename \"x\".")) << LogText();

  ASSERT_EQ(Write(file, "colour", "red", 0, B_STRING_TYPE), B_OK);
  kernel::ClearLog();
  kernel::ClearNotifications();
  EXPECT_EQ(host.RenameAttr(file, "x", "y"), B_ENTRY_NOT_FOUND);
  EXPECT_TRUE(LogContains(" doesn't have an attribute named \"x\".")) << LogText();
  size_t bytes = PoolBytes();
  EXPECT_EQ(host.RenameAttr(file, "colour", "colour"), B_OK);
  EXPECT_TRUE(kernel::Notifications().empty());
  EXPECT_EQ(Read(file, "colour"), "red");
  EXPECT_TRUE(HasTextKey(colour, "red", ObjectOf(file)));
  EXPECT_EQ(PoolBytes(), bytes);
}

TEST_F(AttributeChange, RemovingTheLastAttributeFreesTheTree) {
  vnode_id file = MakeObject(kFile);
  FSO* fso = ObjectOf(file);
  size_t bytes = PoolBytes();
  EXPECT_EQ(host.RemoveAttr(file, "colour"), B_ENTRY_NOT_FOUND);  // no tree
  ASSERT_EQ(Write(file, "colour", "blue", 0, B_STRING_TYPE), B_OK);
  ASSERT_EQ(Write(file, "a long attribute name", std::string(300, 'z')), B_OK);
  kernel::ClearLog();
  EXPECT_EQ(host.RemoveAttr(file, "missing"), B_ENTRY_NOT_FOUND);  // a tree, not that name
  EXPECT_TRUE(kernel::LogLines().empty()) << LogText();
  kernel::ClearNotifications();

  ASSERT_EQ(host.RemoveAttr(file, "colour"), B_OK);
  EXPECT_NE(fso->attributes, nullptr);
  EXPECT_EQ(KeyCount(colour), 0);
  ASSERT_EQ(host.RemoveAttr(file, "a long attribute name"), B_OK);
  EXPECT_EQ(fso->attributes, nullptr);
  EXPECT_EQ(AttributeChanges(file), (std::vector<std::string>{"colour", "a long attribute name"}));
  EXPECT_EQ(IndexChanges(colour), std::vector<std::string>{"-" + KeyText("blue", fso)});
  EXPECT_EQ(PoolBytes(), bytes);
  Stat(file, "colour", B_ENTRY_NOT_FOUND);
}

// Each kind of object carries attributes the same way; an index's own
// attributes are never indexed. The root and the indices directory are the
// objects that attribute upkeep already holds when it looks for indices.
TEST_F(AttributeChange, EveryKindOfObjectCarriesAttributes) {
  struct KindCase {
    const char* what;
    vnode_id vnid;
    bool indexed;
  };
  const KindCase cases[] = {
      {"file", MakeObject(kFile), true},
      {"directory", MakeObject(kDirectory), true},
      {"symbolic link", MakeObject(kSymbolicLink), true},
      {"QELT link", MakeObject(kQELTLink), true},
      {"index", MakeObject(kIndex), false},
      {"the colour index itself", VnodeIDOf(colour), false},
      {"the root", host.rootVnid(), true},
      {"the indices directory", VnodeIDOf(IndicesDirectory()), true},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.what);
    FSO* fso = ObjectOf(c.vnid);
    ASSERT_TRUE(IsValidFSO(fso));
    kernel::ClearLog();
    kernel::ClearNotifications();
    size_t bytes = PoolBytes();
    ASSERT_EQ(Write(c.vnid, "colour", "violet", 0, B_STRING_TYPE), B_OK) << LogText();
    ASSERT_EQ(Write(c.vnid, "note", "written on a " + std::string(c.what)), B_OK) << LogText();
    EXPECT_EQ(Read(c.vnid, "note"), "written on a " + std::string(c.what));
    EXPECT_EQ(Stat(c.vnid, "colour").size, 6);
    EXPECT_EQ(HasTextKey(colour, "violet", fso), c.indexed);
    ASSERT_EQ(host.RenameAttr(c.vnid, "note", "remark"), B_OK);
    EXPECT_EQ(Read(c.vnid, "remark"), "written on a " + std::string(c.what));
    ASSERT_EQ(host.RemoveAttr(c.vnid, "remark"), B_OK);
    ASSERT_EQ(host.RemoveAttr(c.vnid, "colour"), B_OK);
    EXPECT_EQ(fso->attributes, nullptr);
    EXPECT_EQ(KeyCount(colour), 0);
    EXPECT_EQ(AttributeChanges(c.vnid),
              (std::vector<std::string>{"colour", "note", "remark", "remark", "colour"}));
    EXPECT_EQ(PoolBytes(), bytes);
    EXPECT_FALSE(LogContains("Failed")) << LogText();
  }
}

TEST_F(AttributeChange, AnIndexedValueMovesBetweenKeysAsItIsRewritten) {
  vnode_id file = MakeObject(kFile);
  FSO* fso = ObjectOf(file);
  struct Step {
    off_t position;
    std::string bytes;
    std::string value;  // the whole value afterwards, its key
  };
  const Step steps[] = {
      {0, "red", "red"},          // a new attribute
      {0, "tan", "tan"},          // in place, same length
      {0, "yellow", "yellow"},    // grows into a new record
      {0, "XX", "XXllow"},        // part of it
      {6, "!", "XXllow!"},        // appended
  };
  std::string previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.value);
    kernel::ClearNotifications();
    ASSERT_EQ(Write(file, "colour", step.bytes, step.position, B_STRING_TYPE), B_OK) << LogText();
    EXPECT_EQ(KeyCount(colour), 1);
    EXPECT_TRUE(HasTextKey(colour, step.value, fso));
    std::vector<std::string> expected;
    if (!previous.empty()) expected.push_back("-" + KeyText(previous, fso));
    expected.push_back("+" + KeyText(step.value, fso));
    EXPECT_EQ(IndexChanges(colour), expected);
    // The index learnt of the change before the object's watchers did.
    std::vector<kernel::Notification> all = kernel::Notifications();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().op, B_ATTR_CHANGED);
    previous = step.value;
  }

  // A number index follows the bytes of a value written piecewise.
  for (int32_t value : {7, 70000, -3}) {
    ASSERT_EQ(Write(file, "count", Number(value), 0, B_INT32_TYPE), B_OK);
    EXPECT_EQ(KeyCount(count), 1);
    EXPECT_TRUE(HasKey<int32_t>(count, value, fso)) << value;
  }
  ASSERT_EQ(Write(file, "count", std::string(1, '\x01'), 1, 0), B_OK);  // -3 with byte 1 set to 1
  EXPECT_TRUE(HasKey<int32_t>(count, static_cast<int32_t>(0xFFFF01FDu), fso));
  ASSERT_EQ(host.RemoveAttr(file, "count"), B_OK);
  EXPECT_EQ(KeyCount(count), 0);
}

TEST_F(AttributeChange, AValueTheIndexCannotTakeIsStillWritten) {
  vnode_id file = MakeObject(kFile);
  double value = 2.5;
  std::string bytes(reinterpret_cast<const char*>(&value), sizeof(value));
  ASSERT_EQ(Write(file, "count", bytes, 0, B_DOUBLE_TYPE), B_OK);
  EXPECT_TRUE(LogContains("KOMU_write_attr: Failed to add values to index for attribute \"count\", error code " +
                          std::to_string(INDEX_TYPE_MISMATCH) + ".  Note that the actual attribute attached to "))
      << LogText();
  EXPECT_EQ(Read(file, "count", 0, 16, B_DOUBLE_TYPE), bytes);
  EXPECT_EQ(KeyCount(count), 0);
  EXPECT_EQ(AttributeChanges(file), std::vector<std::string>{"count"});
  // Removing it does not count as a failed removal that could leave keys behind.
  ASSERT_EQ(host.RemoveAttr(file, "count"), B_OK);
  EXPECT_EQ(ObjectOf(file)->indexUpkeepIncomplete, 0);
}

// What another user may do with attributes of an object created by root.
TEST_F(AttributeChange, AnotherUserIsRefusedWhatTheModeDoesNotGrant) {
  struct PermissionCase {
    int mode;
    bool mayRead;
  };
  const PermissionCase cases[] = {{0644, true}, {0600, false}, {0604, true}};
  constexpr uid_t kOther = 1000;
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.mode);
    host.SetIdentity(0, 0);
    komuhost::Volume::OpenFile handle;
    std::string name = "owned by root " + std::to_string(c.mode);
    ASSERT_EQ(host.Create(host.rootVnid(), name.c_str(), KOMU_O_RDWR, c.mode, &handle), B_OK);
    vnode_id file = handle.vnid;
    ASSERT_EQ(host.Close(&handle), B_OK);
    ASSERT_EQ(Write(file, "colour", "red", 0, B_STRING_TYPE), B_OK);
    FSO* fso = ObjectOf(file);
    size_t bytes = PoolBytes();
    kernel::ClearLog();
    kernel::ClearNotifications();

    host.SetIdentity(kOther, kOther);
    EXPECT_EQ(Write(file, "colour", "blue", 0, B_STRING_TYPE), B_PERMISSION_DENIED);
    EXPECT_EQ(host.RemoveAttr(file, "colour"), B_PERMISSION_DENIED);
    EXPECT_EQ(host.RenameAttr(file, "colour", "hue"), B_PERMISSION_DENIED);
    for (const char* operation : {"KOMU_write_attr", "KOMU_remove_attr", "KOMU_rename_attr"}) {
      EXPECT_EQ(LogCount(std::string(operation) + ": "), 1) << LogText();
    }
    EXPECT_EQ(LogCount(" doesn't have write access permission (need the w flag)."), 3) << LogText();
    status_t status = B_ERROR;
    std::string value = Read(file, "colour", 0, 16, 0, &status);
    komuhost::Volume::AttributeInfo info;
    status_t statStatus = host.StatAttr(file, "colour", &info);
    if (c.mayRead) {
      EXPECT_EQ(status, B_OK);
      EXPECT_EQ(value, "red");
      EXPECT_EQ(statStatus, B_OK);
    } else {
      EXPECT_EQ(status, B_PERMISSION_DENIED);
      EXPECT_EQ(statStatus, B_PERMISSION_DENIED);
      EXPECT_EQ(LogCount(" doesn't have read access permission (need the r flag)."), 2) << LogText();
    }
    EXPECT_TRUE(kernel::Notifications().empty());
    // Nothing changed and no lock stayed behind: the owner's changes go through.
    host.SetIdentity(0, 0);
    EXPECT_EQ(kernel::SemaphoreFreeUnits(fso->semaphoreID), LOCK_CAPACITY);
    EXPECT_EQ(PoolBytes(), bytes);
    EXPECT_EQ(Read(file, "colour"), "red");
    EXPECT_TRUE(HasTextKey(colour, "red", fso));
    EXPECT_EQ(host.RemoveAttr(file, "colour"), B_OK);
  }
  host.ClearIdentity();
}

TEST_F(AttributeChange, AReadOnlyVolumeRefusesChanges) {
  komuhost::Volume readOnly;
  ASSERT_EQ(readOnly.Mount("MountDir=/RO", 1), B_OK) << LogText();
  size_t length = 1;
  EXPECT_EQ(readOnly.WriteAttr(readOnly.rootVnid(), "a", 0, "x", &length, 0), B_READ_ONLY_DEVICE);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(readOnly.RemoveAttr(readOnly.rootVnid(), "a"), B_READ_ONLY_DEVICE);
  EXPECT_EQ(readOnly.RenameAttr(readOnly.rootVnid(), "a", "b"), B_READ_ONLY_DEVICE);
  komuhost::Volume::AttributeInfo info;
  EXPECT_EQ(readOnly.StatAttr(readOnly.rootVnid(), "a", &info), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(readOnly.Unmount(), B_OK);
}

// An object the kernel has not loaded has no semaphore: every operation
// reports the lock failure and answers its status.
TEST_F(AttributeChange, ALockFailureIsReportedAndAnswered) {
  FSO* unloaded = NewFile("never loaded");
  char buffer[4] = "abc";
  size_t length = 3;
  attr_info info;
  EXPECT_EQ(KOMU_write_attr(volume, unloaded, "a", 0, buffer, &length, 0), B_BAD_SEM_ID);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(KOMU_remove_attr(volume, unloaded, "a"), B_BAD_SEM_ID);
  EXPECT_EQ(KOMU_rename_attr(volume, unloaded, "a", "b"), B_BAD_SEM_ID);
  length = 3;
  EXPECT_EQ(KOMU_read_attr(volume, unloaded, "a", 0, buffer, &length, 0), B_BAD_SEM_ID);
  EXPECT_EQ(KOMU_stat_attr(volume, unloaded, "a", &info), B_BAD_SEM_ID);
  EXPECT_EQ(LogCount(": Unable to get write lock on "), 3) << LogText();
  EXPECT_EQ(LogCount(": Unable to get read lock on "), 2) << LogText();
  EXPECT_EQ(unloaded->attributes, nullptr);
}

TEST_F(AttributeChange, AFailedNotificationIsReportedAndTheChangeStays) {
  vnode_id file = MakeObject(kFile);
  kernel::FailNotifications(B_NO_MEMORY);
  EXPECT_EQ(Write(file, "colour", "red", 0, B_STRING_TYPE), B_OK);
  EXPECT_EQ(host.RenameAttr(file, "colour", "hue"), B_OK);
  EXPECT_EQ(host.RemoveAttr(file, "hue"), B_OK);
  ASSERT_EQ(Write(file, "kept", "k"), B_OK);
  kernel::FailNotifications(B_OK);
  EXPECT_EQ(Read(file, "kept"), "k");
  const std::string code = "error code " + std::to_string(B_NO_MEMORY) + ", ";
  EXPECT_TRUE(LogContains("KOMU_write_attr: B_ATTR_CHANGED notification for writing to attribute \"colour\", " + code))
      << LogText();
  EXPECT_TRUE(LogContains("KOMU_rename_attr: B_ATTR_CHANGED notification for renaming attribute to \"hue\" (was \"colour\"), " + code))
      << LogText();
  EXPECT_TRUE(LogContains("KOMU_remove_attr: B_ATTR_CHANGED notification for removing attribute \"hue\", " + code))
      << LogText();
}

}  // namespace

namespace {

// Without the indices directory no user index can be reached: a value taken
// off then may stay behind in its index, so the object is marked to be swept
// out of every index before it is freed.
TEST_F(AttributeChange, WithoutTheIndicesDirectoryTheObjectIsMarkedForASweep) {
  vnode_id file = MakeObject(kFile);
  FSO* fso = ObjectOf(file);
  ASSERT_EQ(Write(file, "colour", "red", 0, B_STRING_TYPE), B_OK);
  ASSERT_TRUE(HasTextKey(colour, "red", fso));
  EXPECT_EQ(fso->indexUpkeepIncomplete, 0);

  FSO* indices = IndicesDirectory();
  ASSERT_EQ(RemoveFSOFromDirectory(volume, indices, root), B_OK);  // out of reach
  ASSERT_EQ(Write(file, "colour", "blue", 0, B_STRING_TYPE), B_OK);
  ASSERT_EQ(AddFreshFSOToDirectory(volume, indices, root), B_OK);

  EXPECT_EQ(Read(file, "colour"), "blue");
  EXPECT_TRUE(HasTextKey(colour, "red", fso));  // stale: the index was out of reach
  EXPECT_FALSE(HasTextKey(colour, "blue", fso));
  EXPECT_EQ(fso->indexUpkeepIncomplete, 1);
  // What the destruction of the object will do: the stale key goes.
  int32_t removed = 0;
  EXPECT_EQ(RemoveStaleIndexEntriesOfFSO(volume, fso, &removed), B_OK) << LogText();
  EXPECT_FALSE(HasTextKey(colour, "red", fso));
}

}  // namespace

namespace {

// A deleted object takes its attributes with it: their values leave the
// indices and their memory goes back to the pool.
TEST_F(AttributeChange, DeletingAnObjectReleasesItsAttributes) {
  komuhost::Volume::OpenFile handle;
  // The root's first change of date enters it in the last_modified index;
  // let that happen before the pool is measured.
  ASSERT_EQ(host.Create(host.rootVnid(), "warm-up", KOMU_O_RDWR, 0644, &handle), B_OK);
  ASSERT_EQ(host.Close(&handle), B_OK);
  ASSERT_EQ(host.Unlink(host.rootVnid(), "warm-up"), B_OK) << LogText();
  size_t bytes = PoolBytes();
  ASSERT_EQ(host.Create(host.rootVnid(), "doomed", KOMU_O_RDWR, 0644, &handle), B_OK);
  vnode_id file = handle.vnid;
  ASSERT_EQ(host.Close(&handle), B_OK);
  ASSERT_EQ(Write(file, "colour", "a colour long enough to be copied", 0, B_STRING_TYPE), B_OK);
  ASSERT_EQ(Write(file, "count", Number(5), 0, B_INT32_TYPE), B_OK);
  ASSERT_EQ(Write(file, "a long unindexed name", std::string(1000, 'u')), B_OK);
  ASSERT_EQ(KeyCount(colour), 1);
  ASSERT_EQ(host.Unlink(host.rootVnid(), "doomed"), B_OK) << LogText();
  EXPECT_EQ(KeyCount(colour), 0);
  EXPECT_EQ(KeyCount(count), 0);
  EXPECT_EQ(PoolBytes(), bytes) << LogText();
}

}  // namespace
