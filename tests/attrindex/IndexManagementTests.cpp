// Making and examining indices through the kernel's calls: every type, the
// multiple-keyword flag, the refusals, out-of-memory at each allocation, the
// index_info record, and values written before and after an index exists.
#include <memory>
#include <fcntl.h>

#include <functional>

#include "IndexFixture.h"
#include "support/LockHolder.h"

#include "attrindex/IndexManagement.h"
#include "kernel/IndexInfo.h"
#include "kernel/Kernel.h"

namespace {

// Creates, examines and empties indices on a mounted volume, then compares the answer, the log,
// the pool use and the key trees with what is expected. Most calls go through the host. The
// refusal tables call the entry points in fs_entry directly, so that they can pass a null volume
// or argument. Refused calls follow one order: clear the log, take a snapshot, make the call, then
// compare. This constant is the status expected when a type has no sort order.
constexpr status_t kUnknownType = static_cast<status_t>(0x80007011u);

class IndexManagement : public IndexFixture {
 protected:
  size_t PoolBytes() const { return kernel::PoolBytesInUse(volume->poolHandle); }

  FSO* IndicesEntry(const char* name) const { return FindEntryInDirectory(IndicesDirectory(), name); }
  // Counts the directory's own tree, so plain directories placed there are counted along with the
  // indices.
  int32_t IndicesEntryCount() const { return AVLDupGetTreeCount(IndicesDirectory()->directory.entries); }

  // The fields of a filled record, copied out of the packed layout.
  struct Info {
    // gtest's comparisons take their arguments by reference, and a member of a packed record can't
    // safely be bound to one, so the tests compare these aligned copies.
    uint32_t type;
    int64_t size;
    int32_t modificationTime, creationTime;
    uint32_t uid, gid;
  };
  // The copy to the caller is made even when the call fails, so the status has to be checked
  // before any field is used.
  status_t Stat(const char* name, Info* out) {
    index_info info;
    memset(&info, 0xA5, sizeof info);  // stat must fill every byte it answers with
    status_t status = host.StatIndex(name, &info);
    *out = {info.type, info.size, info.modification_time, info.creation_time, info.uid, info.gid};
    return status;
  }

  // What a refused call must leave as it was.
  struct Snapshot {
    // Compared in bytes, so one block freed and a larger one kept would still show.
    size_t poolBytes;
    int32_t entries;
    int64_t indicesModified;
    vnode_id slots[NUMBER_OF_STANDARD_INDICES];
  };
  // Reads the live volume through the fixture's pointers, so after a remount those have to be
  // renewed before this is called.
  Snapshot Take() const {
    Snapshot s{PoolBytes(), IndicesEntryCount(), IndicesDirectory()->modificationDate, {}};
    for (int i = 0; i < NUMBER_OF_STANDARD_INDICES; i++) s.slots[i] = volume->standardIndexVnids[i];
    return s;
  }
  // Takes a second snapshot and compares field by field. Notifications aren't part of the
  // snapshot: the list has to be empty before the tested call, or an older notification fails the
  // last check.
  void ExpectUnchanged(const Snapshot& before) const {
    Snapshot now = Take();
    EXPECT_EQ(now.poolBytes, before.poolBytes);
    EXPECT_EQ(now.entries, before.entries);
    EXPECT_EQ(now.indicesModified, before.indicesModified);
    for (int i = 0; i < NUMBER_OF_STANDARD_INDICES; i++) EXPECT_EQ(now.slots[i], before.slots[i]) << i;
    EXPECT_TRUE(kernel::Notifications().empty());
  }
};

// Each type gets an index named after its type code, so the names don't clash in the one
// directory. The object, the notification and the stat answer are then checked against each other.
TEST_F(IndexManagement, CreatesAnEmptyIndexOfEveryKnownType) {
  struct Case {
    uint32_t type;
    int32_t elementSize;
  };
  // The size is that of one key in bytes; the two text types have 0 because their keys vary in
  // length.
  const Case cases[] = {
      {B_BOOL_TYPE, 1},    {B_INT8_TYPE, 1},   {B_CHAR_TYPE, 1},   {B_UINT8_TYPE, 1},   {B_INT16_TYPE, 2},
      {B_UINT16_TYPE, 2},  {B_INT32_TYPE, 4},  {B_SSIZE_T_TYPE, 4}, {B_TIME_TYPE, 4},   {B_UINT32_TYPE, 4},
      {B_SIZE_T_TYPE, 4},  {B_FLOAT_TYPE, 4},  {B_INT64_TYPE, 8},  {B_OFF_T_TYPE, 8},   {B_UINT64_TYPE, 8},
      {B_DOUBLE_TYPE, 8},  {B_STRING_TYPE, 0}, {B_MIME_STRING_TYPE, 0},
  };
  // Set before the first creation, since a new index takes its owner and group from the caller.
  host.SetIdentity(1234, 567);
  FSO* indices = IndicesDirectory();
  for (const Case& c : cases) {
    std::string name = std::string("by ") + TypeCodeAsString(c.type);
    SCOPED_TRACE(name);
    // Cleared in each pass, because the check below wants exactly one notification about the
    // indices directory.
    kernel::ClearNotifications();
    // The clock is read on both sides of the call, so the dates can be checked against a range
    // without knowing the exact moment.
    int64_t before = kernel::real_time_clock_usecs();
    ASSERT_EQ(host.CreateIndex(name.c_str(), c.type), B_OK) << LogText();
    int64_t after = kernel::real_time_clock_usecs();

    FSO* index = IndicesEntry(name.c_str());
    ASSERT_TRUE(IsValidFSO(index));
    EXPECT_EQ(index->kind, FSO_KIND_INDEX);
    EXPECT_EQ(index->mainParent, indices);
    EXPECT_EQ(index->index.indexType, c.type);
    EXPECT_EQ(index->index.elementSize, c.elementSize);
    EXPECT_EQ(index->index.multipleKeywords, 0);
    EXPECT_EQ(KeyCount(index), 0);
    // 0x16D is octal 555: read and search for everyone, write for nobody, on top of the directory
    // bits.
    EXPECT_EQ(index->mode, S_IFDIR_BITS | 0x16Du);
    EXPECT_EQ(index->uid, 1234u);
    EXPECT_EQ(index->gid, 567u);
    EXPECT_GE(indices->modificationDate, before);
    EXPECT_LE(indices->modificationDate, after);

    // The indices directory's new date moves it in the last_modified index,
    // as every directory's does; the one notification about it is the entry.
    EXPECT_TRUE(HasKey<int64_t>(DateIndex(), indices->modificationDate, indices));
    std::vector<kernel::Notification> sent = IndexNotifications(indices);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].op, B_ENTRY_CREATED);
    EXPECT_EQ(sent[0].nsid, volume->nsid);
    EXPECT_EQ(sent[0].vnidA, VnodeIDOf(indices));
    EXPECT_EQ(sent[0].vnidB, 0);
    EXPECT_EQ(sent[0].vnidC, VnodeIDOf(index));
    EXPECT_EQ(sent[0].name, name);

    Info info;
    ASSERT_EQ(Stat(name.c_str(), &info), B_OK) << LogText();
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.size, 0);
    // Stat answers in whole seconds while the clock counts microseconds. Dividing the bounds the
    // same way keeps the range valid even if the call crosses a second: 1999999 gives 1 and
    // 2000001 gives 2.
    EXPECT_GE(info.creationTime, before / 1000000);
    EXPECT_LE(info.creationTime, after / 1000000);
    EXPECT_EQ(info.creationTime, index->creationDate / 1000000);
    EXPECT_EQ(info.modificationTime, index->modificationDate / 1000000);
    EXPECT_EQ(info.uid, 1234u);
    EXPECT_EQ(info.gid, 567u);
  }
  // Nothing failed; the first date change only found no earlier date to move.
  EXPECT_EQ(LogCount("KOMU_create_index"), 0) << LogText();
  // Equal counts mean that every logged line is of this one kind, so a line of any other kind
  // fails the check.
  EXPECT_EQ(LogCount("because it is not there."), static_cast<int>(kernel::LogLines().size())) << LogText();
  EXPECT_LE(kernel::LogLines().size(), 1u) << LogText();
}

// Only the bit of value 2 counts: 6 is 4 + 2 and gives 1, while 4 gives 0. The pair -1 (all bits
// set) and ~2 (all but that one) shows that the upper bits neither help nor hinder.
TEST_F(IndexManagement, OnlyFlagBitOneMakesAMultipleKeywordIndex) {
  const struct {
    int flags;
    uint8_t multiple;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {6, 1}, {-1, 1}, {~2, 0}};
  // Numbers the names, as a second creation under the same name would be refused with
  // B_FILE_EXISTS.
  int number = 0;
  for (const auto& c : cases) {
    std::string name = "flags" + std::to_string(number++);
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(host.CreateIndex(name.c_str(), B_STRING_TYPE, c.flags), B_OK) << LogText();
    EXPECT_EQ(IndicesEntry(name.c_str())->index.multipleKeywords, c.multiple);
  }
}

// Goes through the refusals one at a time, each with its status and its single log line. The row
// with type 0 and a null volume has two faults and expects the type's status, which fixes the
// order of those two checks.
TEST_F(IndexManagement, RefusedCreationsLeaveNothingBehind) {
  // Entries of every kind already under the name: an index (standard or
  // made here) and a plain directory someone put into the indices directory.
  NewIndex("mine", B_INT32_TYPE, false);
  FSO* stray = NewDirectory("stray", IndicesDirectory());
  // One byte too long: 256 characters and the NUL make 257, against a maximum of 256. The string
  // is a named variable because the table keeps a pointer to its text.
  std::string tooLong(256, 'n');
  const struct {
    const char* what;
    void* ns;
    const char* name;
    uint32_t type;
    status_t status;
    std::string line;
  } cases[] = {
      {"standard name", volume, "size", B_UINT64_TYPE, B_FILE_EXISTS,
       std::string("KOMU_create_index: ") + FSOAsString(SizeIndex()) + " is already in the index directory."},
      {"user index", volume, "mine", B_STRING_TYPE, B_FILE_EXISTS,
       std::string("KOMU_create_index: ") + FSOAsString(IndicesEntry("mine")) + " is already in the index directory."},
      {"not an index", volume, "stray", B_STRING_TYPE, B_FILE_EXISTS,
       std::string("KOMU_create_index: ") + FSOAsString(stray) + " is already in the index directory."},
      {"unknown type", volume, "raw", B_RAW_TYPE, kUnknownType,
       std::string("KOMU_create_index: Can't make index \"raw\" because type ") + TypeCodeAsString(B_RAW_TYPE) +
           " isn't a recognized one - no way to sort it so it can't be used for an index."},
      {"unknown type before a bad volume", nullptr, "zero", 0, kUnknownType,
       std::string("KOMU_create_index: Can't make index \"zero\" because type ") + TypeCodeAsString(0) +
           " isn't a recognized one - no way to sort it so it can't be used for an index."},
      {"bad volume", nullptr, "fine", B_STRING_TYPE, B_ERROR,
       "KOMU_create_index: invalid input disk volume pointer $0."},
      {"no name", volume, nullptr, B_STRING_TYPE, B_ERROR, "KOMU_create_index: NULL arguments."},
      {"empty name", volume, "", B_STRING_TYPE, B_BAD_VALUE,
       "KOMU_create_index: invalid input name \"\" is all periods, which are reserved for parent directory names."},
      {"dot", volume, ".", B_STRING_TYPE, B_BAD_VALUE,
       "KOMU_create_index: invalid input name \".\" is all periods, which are reserved for parent directory names."},
      {"extra parent name", volume, "....", B_STRING_TYPE, B_BAD_VALUE,
       "KOMU_create_index: invalid input name \"....\" is all periods, which are reserved for parent directory "
       "names."},
      {"too long", volume, tooLong.c_str(), B_STRING_TYPE, B_NAME_TOO_LONG,
       "KOMU_create_index: invalid input name \"" + tooLong +
           "\" is too long, maximum is 256 bytes total (including NUL at end)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    kernel::ClearNotifications();
    // Taken anew for each row, after the log and the notifications are cleared, so a row is judged
    // by its own call alone.
    Snapshot before = Take();
    EXPECT_EQ(fs_entry.create_index(c.ns, c.name, static_cast<int>(c.type), 0), c.status);
    // Compares the whole log, so an additional line fails as surely as a wrong one.
    EXPECT_EQ(kernel::LogLines(), std::vector<std::string>{c.line});
    ExpectUnchanged(before);
  }
}

// Fails allocation 1, then 2, and so on, until a creation gets through. Every failed pass has to
// restore the starting state, which also lets the next pass use the same name again.
TEST_F(IndexManagement, OutOfMemoryAtEachAllocationLeavesNothingBehind) {
  // The length forces the key text out of line, which adds an allocation to the path under test.
  const char* name = "a name longer than an inline key";
  for (int k = 1;; k++) {
    SCOPED_TRACE(k);
    // Ends the loop if no creation ever succeeds; 19 is the last allocation tried.
    ASSERT_LT(k, 20);
    kernel::ClearLog();
    kernel::ClearNotifications();
    Snapshot before = Take();
    kernel::PoolFailAllocation(k);
    status_t status = host.CreateIndex(name, B_STRING_TYPE, 2);
    // Has to follow the call at once: when the creation needs fewer than k allocations the fault
    // is still pending and would hit a later, unrelated one.
    kernel::PoolResetFaults();
    if (status == B_OK) {
      ASSERT_TRUE(IsValidFSO(IndicesEntry(name)));
      // Success on the third pass at the earliest, so at least two different allocations have been
      // seen to fail.
      EXPECT_GT(k, 2);
      break;
    }
    // The status and the message depend on whether memory ran out while making the index or while
    // entering it in the directory, so both forms are accepted.
    EXPECT_TRUE(status == B_NO_MEMORY || status == B_ERROR) << status;
    EXPECT_TRUE(LogContains("KOMU_create_index: Unable to create the index \"" + std::string(name) +
                            "\", out of memory.") ||
                LogContains("KOMU_create_index: Failed to add index \"" + std::string(name) + "\" to indices "))
        << LogText();
    ExpectUnchanged(before);
    EXPECT_EQ(IndicesEntry(name), nullptr);
  }
}

// The index is already in the directory when the notification is sent, so a failure there is
// logged once but doesn't change the answer, B_OK.
TEST_F(IndexManagement, AFailedNotificationIsReportedAndTheIndexStays) {
  kernel::FailNotifications(B_ERROR);
  status_t status = host.CreateIndex("color", B_STRING_TYPE);
  // Passing B_OK lets notifications through again before anything is checked.
  kernel::FailNotifications(B_OK);
  EXPECT_EQ(status, B_OK);
  FSO* color = IndicesEntry("color");
  ASSERT_TRUE(IsValidFSO(color));
  EXPECT_EQ(LogCount(std::string("KOMU_create_index: B_ENTRY_CREATED notification for creating ") +
                     FSOAsString(color) + " in " + FSOAsString(IndicesDirectory()) + ", error code -1."),
            1)
      << LogText();
}

TEST_F(IndexManagement, WithoutAnIndicesDirectoryEveryOperationSaysSo) {
  FSO* indices = IndicesDirectory();
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, g_IndicesDirectoryName);
  // Removes only the root's entry; the directory object itself lives on and is put back at the
  // end.
  ASSERT_TRUE(AVLDupDelete(root->directory.entries, &key, reinterpret_cast<uintptr_t>(indices)));
  indices->mainParent = nullptr;  // as though taken out of the root
  index_info info;
  // The calls are stored as functions so that each runs inside the loop, after the log is cleared,
  // and not while the table is built.
  const struct {
    const char* what;
    std::function<status_t()> call;
    std::string line;
  } cases[] = {
      {"create", [&] { return host.CreateIndex("color", B_STRING_TYPE); },
       "KOMU_create_index: Couldn't find indices directory \".Indices\" when trying to create index \"color\"."},
      {"remove", [&] { return host.RemoveIndex("size"); },
       "KOMU_remove_index: Can't find indices directory named \".Indices\"."},
      {"stat", [&] { return host.StatIndex("size", &info); },
       "KOMU_stat_index: Can't find indices directory named \".Indices\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    // Measured after the entry was taken out, so the memory that freed doesn't count as a
    // difference.
    size_t before = PoolBytes();
    EXPECT_EQ(c.call(), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(kernel::LogLines(), std::vector<std::string>{c.line});
    EXPECT_EQ(PoolBytes(), before);
  }
  // Restores the entry with the same name and object and then the parent pointer, so that the tree
  // and the object agree again when the test ends.
  AVLDupSetOutOfLineText(&key, indices->trueName);
  ASSERT_EQ(AVLDupAdd(root->directory.entries, &key, reinterpret_cast<uintptr_t>(indices)), 0);
  indices->mainParent = root;
}

TEST_F(IndexManagement, ReadOnlyVolumeRefusesANewIndex) {
  ASSERT_EQ(host.Unmount(), B_OK);
  ASSERT_EQ(host.Mount("MountDir=/RAM", 1), B_OK);
  // The remount makes a new volume object. Both pointers still refer to the old one, and the
  // helpers below read through them.
  volume = static_cast<DiskVolume*>(host.ns());
  root = volume->rootDirectory;
  kernel::ClearLog();
  Snapshot before = Take();
  EXPECT_EQ(host.CreateIndex("color", B_STRING_TYPE), B_READ_ONLY_DEVICE);
  EXPECT_EQ(kernel::LogLines(),
            std::vector<std::string>{"KOMU_create_index: Can't make index \"color\" on a read-only volume."});
  ExpectUnchanged(before);
}

// A creation that cannot convert its read lock (another reader holds the
// indices directory throughout) gives up with the lock's status and gives
// back its read unit.
TEST_F(IndexManagement, CreationThatCannotGetTheWriteLockGivesUp) {
  FSO* indices = IndicesDirectory();
  void* node = nullptr;
  // Keeps a reference to the directory for as long as the reader and the checks below use its
  // lock.
  ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(indices), &node), B_OK);
  auto reader = std::make_unique<LockHolder>([indices] { return ReadLock(indices); },
                                             [indices] { return ReadUnlock(indices); });  // another operation
  ASSERT_EQ(reader->status(), B_OK);
  kernel::ClearLog();
  Snapshot before = Take();
  // The creation holds a read unit of its own while it asks for the write lock, and the other
  // reader never leaves, so waiting can't succeed.
  EXPECT_EQ(host.CreateIndex("color", B_STRING_TYPE), B_EDEADLK);
  EXPECT_TRUE(LogContains(std::string("KOMU_create_index: Unable to get a write lock on ") + FSOAsString(indices) +
                          "."))
      << LogText();
  ExpectUnchanged(before);
  // Only the other reader's units may be missing. Had the creation kept its own, the semaphore
  // would be short by twice READER_UNITS.
  EXPECT_EQ(kernel::SemaphoreFreeUnits(indices->semaphoreID), LOCK_CAPACITY - READER_UNITS);
  // The reader goes first, while the reference still holds the directory.
  reader.reset();
  kernel::put_vnode(volume->nsid, VnodeIDOf(indices));
}

TEST_F(IndexManagement, StatCountsEveryKeyAndObject) {
  FSO* first = NewFile("first");
  FSO* second = NewFile("second");
  ASSERT_EQ(host.CreateIndex("tags", B_STRING_TYPE, 2), B_OK);
  FSO* tags = IndicesEntry("tags");
  // The repeated "red" makes one entry, because an entry is a key together with its object. The
  // same word from the second file is an entry of its own, which gives 3 + 1 = 4.
  Record words = TextRecord("red green red blue");
  Record one = TextRecord("red");
  ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, IndicesDirectory(), "tags", words.get(), first), B_OK);
  ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, IndicesDirectory(), "tags", one.get(), second), B_OK);
  tags->modificationDate = 1234567890123456;  // far from the creation, to see which date is which

  const struct {
    const char* name;
    uint32_t type;
    int64_t size;
  } cases[] = {
      {"tags", B_STRING_TYPE, 4},  // three distinct words of one object, one of the other
      {"name", B_STRING_TYPE, 2},
      {"size", B_UINT64_TYPE, 2},
      {"last_modified", B_INT64_TYPE, 3},  // and the indices directory, changed by the creation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Info info;
    ASSERT_EQ(Stat(c.name, &info), B_OK) << LogText();
    FSO* index = IndicesEntry(c.name);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.size, c.size);
    // Compared with the object's own dates, so creation and modification can't be swapped
    // unnoticed for the index whose dates lie far apart.
    EXPECT_EQ(info.creationTime, index->creationDate / 1000000);
    EXPECT_EQ(info.modificationTime, index->modificationDate / 1000000);
    EXPECT_EQ(info.uid, index->uid);
    EXPECT_EQ(info.gid, index->gid);
  }
  Info info;
  ASSERT_EQ(Stat("tags", &info), B_OK);
  // 1234567890123456 microseconds divided by 1000000 is 1234567890; the remaining 123456 are
  // dropped.
  EXPECT_EQ(info.modificationTime, 1234567890);
  EXPECT_NE(info.creationTime, 1234567890);
  // The index is given back unlocked and unreferenced.
  EXPECT_EQ(kernel::SemaphoreFreeUnits(tags->semaphoreID), LOCK_CAPACITY);
  // A count left above 0 would mean that stat kept the reference it took to look at the index.
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(tags)), 0);
}

TEST_F(IndexManagement, StatRefusals) {
  NewDirectory("stray", IndicesDirectory());
  index_info info;
  const struct {
    const char* what;
    void* ns;
    const char* name;
    index_info* info;
    status_t status;
    // Empty where the text names the stray directory; that line is put together in the loop.
    std::string line;
  } cases[] = {
      {"missing", volume, "color", &info, B_ENTRY_NOT_FOUND,
       "KOMU_stat_index: Can't find \"color\" in the indices directory."},
      {"not an index", volume, "stray", &info, B_NOT_A_DIRECTORY, ""},
      {"no name", volume, nullptr, &info, B_ERROR, "KOMU_stat_index: invalid input NULL arguments."},
      {"no record", volume, "name", nullptr, B_ERROR, "KOMU_stat_index: invalid input NULL arguments."},
      {"bad volume", nullptr, "name", &info, B_ERROR, "KOMU_stat_index: invalid input disk volume pointer $0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    size_t before = PoolBytes();
    // Called directly because the host supplies its own volume, while one row needs a null one.
    EXPECT_EQ(fs_entry.stat_index(c.ns, c.name, c.info), c.status);
    std::vector<std::string> lines = kernel::LogLines();
    ASSERT_EQ(lines.size(), 1u) << LogText();
    if (!c.line.empty()) {
      EXPECT_EQ(lines[0], c.line);
    } else {
      EXPECT_EQ(lines[0], std::string("KOMU_stat_index: ") + FSOAsString(IndicesEntry("stray")) +
                              " isn't an index object!");
    }
    EXPECT_EQ(PoolBytes(), before);
  }
  // The refusal comes after the entry was found, so this path too has to leave no reference
  // behind.
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(IndicesEntry("stray"))), 0);
}

// Follows one attribute name through two files: one value written before the index exists, one
// after, and then the first file's value written again.
TEST_F(IndexManagement, OnlyValuesWrittenAfterTheIndexExistsAreIndexed) {
  komuhost::Volume::OpenFile early, late;
  ASSERT_EQ(host.Create(host.rootVnid(), "early", O_RDWR, 0644, &early), B_OK) << LogText();
  ASSERT_EQ(host.Create(host.rootVnid(), "late", O_RDWR, 0644, &late), B_OK) << LogText();
  auto write = [&](const komuhost::Volume::OpenFile& file, const std::string& value) {
    // The NUL is stored with the value, so "red" is written as 4 bytes, yet the key is looked up
    // without it.
    size_t length = value.size() + 1;
    return host.WriteAttr(file.vnid, "color", B_STRING_TYPE, value.c_str(), &length, 0);
  };
  // No index of the name yet: the write succeeds and indexes nothing.
  ASSERT_EQ(write(early, "red"), B_OK) << LogText();
  ASSERT_EQ(host.CreateIndex("color", B_STRING_TYPE), B_OK) << LogText();
  FSO* color = IndicesEntry("color");
  EXPECT_EQ(KeyCount(color), 0);  // existing values are not scanned in
  ASSERT_EQ(write(late, "blue"), B_OK) << LogText();
  EXPECT_TRUE(HasTextKey(color, "blue", FSOOfNode(late.node)));
  EXPECT_FALSE(HasTextKey(color, "red", FSOOfNode(early.node)));
  Info info;
  ASSERT_EQ(Stat("color", &info), B_OK);
  EXPECT_EQ(info.size, 1);
  // Writing the early value again indexes it from now on.
  ASSERT_EQ(write(early, "green"), B_OK) << LogText();
  EXPECT_TRUE(HasTextKey(color, "green", FSOOfNode(early.node)));
  ASSERT_EQ(Stat("color", &info), B_OK);
  // The two entries are "blue" for the late file and "green" for the early one; "red" was never
  // entered.
  EXPECT_EQ(info.size, 2);
  EXPECT_EQ(host.Close(&early), B_OK);
  EXPECT_EQ(host.Close(&late), B_OK);
}

// What a removed index goes through: every entry deleted, the objects never
// read, the memory of nodes and key texts given back.
TEST_F(IndexManagement, DroppingTheKeysOfARemovedIndexEmptiesItWithoutReadingTheObjects) {
  // The call on a plain file at the end logs a "Bug!" line on purpose, so it is announced to the
  // fixture first.
  ExpectBugLines("isn't an index.");
  FSO* words = NewIndex("words", B_STRING_TYPE, true);
  FSO* numbers = NewIndex("numbers", B_INT32_TYPE, true);
  FSO* first = NewFile("first");
  FSO* second = NewFile("second");
  // Measured once the indices and files exist, so that any later difference comes from the keys
  // alone.
  size_t before = PoolBytes();
  // Four keywords, two of them too long for an inline key, so that emptying the index has to free
  // text copies as well as nodes. Two files make 8 entries.
  Record text = TextRecord("short a-much-longer-keyword-out-of-line another-long-keyword-here x");
  // The second 5 adds nothing for the same object, so each file has three entries and the index
  // six.
  int32_t values[] = {5, -7, 5, 1 << 30};
  Record list = MakeRecord(B_INT32_TYPE, values, sizeof values);
  for (FSO* fso : {first, second}) {
    ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, IndicesDirectory(), "words", text.get(), fso), B_OK);
    ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, IndicesDirectory(), "numbers", list.get(), fso), B_OK);
  }
  ASSERT_EQ(KeyCount(words), 8);
  ASSERT_EQ(KeyCount(numbers), 6);
  // The objects may be gone by now: spoil their stamps to be sure nothing reads them.
  first->magic ^= 1;
  second->magic ^= 1;
  kernel::ClearLog();
  kernel::ClearNotifications();
  // The answer is the number of entries removed, which has to match the count taken above.
  EXPECT_EQ(RetireDeletedIndex(volume, words), 8);
  EXPECT_EQ(RetireDeletedIndex(volume, numbers), 6);
  // Flipping the same bit again restores the stamps. That has to happen before the last call,
  // which is meant to refuse a valid file for not being an index.
  first->magic ^= 1;
  second->magic ^= 1;
  EXPECT_EQ(KeyCount(words), 0);
  EXPECT_EQ(KeyCount(numbers), 0);
  EXPECT_EQ(PoolBytes(), before);
  EXPECT_TRUE(kernel::LogLines().empty()) << LogText();
  EXPECT_TRUE(kernel::Notifications().empty());
  // An index that is already empty is no error: there is nothing to remove and the answer is 0.
  EXPECT_EQ(RetireDeletedIndex(volume, words), 0);

  EXPECT_EQ(RetireDeletedIndex(volume, first), B_ERROR);
  EXPECT_EQ(kernel::LogLines(), std::vector<std::string>{std::string("KOMU:RetireDeletedIndex: Bug!  ") +
                                                          FSOAsString(first) + " isn't an index."});
}

}  // namespace
