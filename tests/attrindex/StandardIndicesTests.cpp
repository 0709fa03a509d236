// The standard indices following new objects and changes of name, size and
// modification date, and objects leaving every index.
#include "IndexFixture.h"

#include "kernel/Kernel.h"

namespace {

// Calls the upkeep functions directly on fresh objects and compares two results: the keys in an
// index's tree and the notifications sent for that index. A changed value moves an object by
// removing the old key and then adding the new one, so a move shows as B_ENTRY_REMOVED followed by
// B_ENTRY_CREATED. ClearNotifications before a change keeps the messages of NewFile out of the
// counts. Tests that set a data size without storing data set it back to 0 before they end, since
// the file has no memory behind that size.
class StandardIndices : public IndexFixture {};

TEST_F(StandardIndices, NewFileEntersNameSizeAndDateWithNotifications) {
  FSO* file = NewFile("report.txt");
  EXPECT_TRUE(HasTextKey(NameIndex(), "report.txt", file));
  EXPECT_TRUE(HasKey<uint64_t>(SizeIndex(), 0, file));
  EXPECT_TRUE(HasKey<int64_t>(DateIndex(), file->modificationDate, file));

  // One B_ENTRY_CREATED per index, naming the entry by its key text and
  // pointing at the object's fake symbolic link view.
  const FSO* indices[] = {NameIndex(), SizeIndex(), DateIndex()};
  // Same order as the indices above. A new file has no data, so its size key is 0.
  const std::string keys[] = {"report.txt", "0", std::to_string(file->modificationDate)};
  for (int slot = 0; slot < 3; slot++) {
    std::vector<kernel::Notification> sent = IndexNotifications(indices[slot]);
    ASSERT_EQ(sent.size(), 1u) << g_NamesOfStandardIndices[slot];
    EXPECT_EQ(sent[0].op, B_ENTRY_CREATED);
    EXPECT_EQ(sent[0].nsid, volume->nsid);
    EXPECT_EQ(sent[0].vnidB, 0);
    EXPECT_EQ(sent[0].vnidC, VnodeIDOf(file) + 1);
    // The tree holds the plain key; the entry name adds a suffix made from the object's address,
    // which tells apart objects with equal keys.
    EXPECT_EQ(sent[0].name, KeyText(keys[slot], file));
  }
}

TEST_F(StandardIndices, DirectoriesAreNotInTheSizeIndex) {
  FSO* directory = NewDirectory("photos");
  EXPECT_TRUE(HasTextKey(NameIndex(), "photos", directory));
  EXPECT_TRUE(HasKey<int64_t>(DateIndex(), directory->modificationDate, directory));
  // The count covers the whole index, so the root is not in it either.
  EXPECT_EQ(KeyCount(SizeIndex()), 0);
  EXPECT_TRUE(IndexNotifications(SizeIndex()).empty());
}

TEST_F(StandardIndices, NameChangeMovesTheObjectInTheNameIndex) {
  FSO* file = NewFile("old name");
  kernel::ClearNotifications();
  // Both names come from the caller and just the index follows them; the test does not rename the
  // file itself.
  ChangeNameIndexForFSO(volume, file, "old name", "new name");
  EXPECT_FALSE(HasTextKey(NameIndex(), "old name", file));
  EXPECT_TRUE(HasTextKey(NameIndex(), "new name", file));
  EXPECT_EQ(KeyCount(NameIndex()), 1);
  std::vector<kernel::Notification> sent = IndexNotifications(NameIndex());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].op, B_ENTRY_REMOVED);
  EXPECT_EQ(sent[0].name, KeyText("old name", file));
  EXPECT_EQ(sent[1].op, B_ENTRY_CREATED);
  EXPECT_EQ(sent[1].name, KeyText("new name", file));

  // Only one side given: only that side changes.
  ChangeNameIndexForFSO(volume, file, "new name", nullptr);
  EXPECT_EQ(KeyCount(NameIndex()), 0);
  // With no old name nothing is removed: the count goes from 0 to 1.
  ChangeNameIndexForFSO(volume, file, nullptr, "third");
  EXPECT_TRUE(HasTextKey(NameIndex(), "third", file));
  ChangeNameIndexForFSO(volume, nullptr, "third", "fourth");  // no object: nothing
  EXPECT_TRUE(HasTextKey(NameIndex(), "third", file));
}

TEST_F(StandardIndices, LongestNameIsIndexedWhole) {
  std::string name(255, 'n');
  FSO* file = NewFile(name.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(HasTextKey(NameIndex(), name, file));
  // A 255-byte key text has no room for the address suffix.
  ASSERT_EQ(IndexNotifications(NameIndex()).size(), 1u);
  EXPECT_EQ(IndexNotifications(NameIndex())[0].name, name);
}

TEST_F(StandardIndices, PublishedSizeMovesTheFileAndSetsDates) {
  FSO* file = NewFile("grows");
  // A fixed old date makes the dates set by the size change stand out: modification and status
  // change must move to the present while access stays at 1000.
  ChangeFSODates(volume, file, DATE_MASK_ACCESS | DATE_MASK_MODIFICATION | DATE_MASK_STATUS_CHANGE, 1000);
  FSO* dates = DateIndex();
  kernel::ClearNotifications();

  file->file.dataSize = 100;
  bigtime_t before = kernel::real_time_clock_usecs();
  UpdateSizeIndexWithNewFileSize(volume, file);
  bigtime_t after = kernel::real_time_clock_usecs();
  EXPECT_EQ(file->file.publishedSize, 100u);
  EXPECT_FALSE(HasKey<uint64_t>(SizeIndex(), 0, file));
  EXPECT_TRUE(HasKey<uint64_t>(SizeIndex(), 100, file));
  EXPECT_GE(file->modificationDate, before);
  EXPECT_LE(file->modificationDate, after);
  EXPECT_EQ(file->statusChangeDate, file->modificationDate);
  EXPECT_EQ(file->accessDate, 1000);
  EXPECT_TRUE(HasKey<int64_t>(dates, file->modificationDate, file));
  // Publishing a size moves the file in two indices: here the key 1000 gave way to the new date,
  // above 0 gave way to 100.
  EXPECT_FALSE(HasKey<int64_t>(dates, 1000, file));
  std::vector<kernel::Notification> sent = IndexNotifications(SizeIndex());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, KeyText("0", file));
  EXPECT_EQ(sent[1].name, KeyText("100", file));

  file->file.dataSize = 0;  // the test never gave the file memory
  UpdateSizeIndexWithNewFileSize(volume, file);
  EXPECT_TRUE(HasKey<uint64_t>(SizeIndex(), 0, file));
}

TEST_F(StandardIndices, UnchangedSizeLeavesEverythingAlone) {
  FSO* file = NewFile("steady");
  // Written straight into the fields, past the date index; a call that touched the dates would
  // replace the 77. Both sizes are 0, so there is nothing to publish.
  file->modificationDate = 77;
  file->statusChangeDate = 77;
  kernel::ClearNotifications();
  UpdateSizeIndexWithNewFileSize(volume, file);
  EXPECT_EQ(file->modificationDate, 77);
  EXPECT_EQ(file->statusChangeDate, 77);
  EXPECT_TRUE(kernel::Notifications().empty());
}

TEST_F(StandardIndices, ModificationDateMovesTheObjectOtherDatesDoNot) {
  FSO* file = NewFile("dated");
  int64_t created = file->modificationDate;
  kernel::ClearNotifications();

  // The date index follows the modification date alone, so setting these other two must send
  // nothing.
  ChangeFSODates(volume, file, DATE_MASK_ACCESS | DATE_MASK_CREATION, 5);
  EXPECT_EQ(file->accessDate, 5);
  EXPECT_EQ(file->creationDate, 5);
  EXPECT_EQ(file->modificationDate, created);
  EXPECT_TRUE(kernel::Notifications().empty());

  ChangeFSODates(volume, file, DATE_MASK_MODIFICATION, 123456789);
  EXPECT_EQ(file->modificationDate, 123456789);
  EXPECT_FALSE(HasKey<int64_t>(DateIndex(), created, file));
  EXPECT_TRUE(HasKey<int64_t>(DateIndex(), 123456789, file));
  EXPECT_EQ(KeyCount(DateIndex()), 1);
  std::vector<kernel::Notification> sent = IndexNotifications(DateIndex());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].op, B_ENTRY_REMOVED);
  EXPECT_EQ(sent[0].name, KeyText(std::to_string(created), file));
  EXPECT_EQ(sent[1].op, B_ENTRY_CREATED);
  EXPECT_EQ(sent[1].name, KeyText("123456789", file));

  // -1 means now.
  bigtime_t before = kernel::real_time_clock_usecs();
  ChangeFSODates(volume, file, DATE_MASK_MODIFICATION | DATE_MASK_STATUS_CHANGE, DATE_NOW);
  bigtime_t after = kernel::real_time_clock_usecs();
  EXPECT_GE(file->modificationDate, before);
  EXPECT_LE(file->modificationDate, after);
  EXPECT_EQ(file->statusChangeDate, file->modificationDate);
  EXPECT_TRUE(HasKey<int64_t>(DateIndex(), file->modificationDate, file));
  EXPECT_EQ(KeyCount(DateIndex()), 1);

  ChangeFSODates(volume, nullptr, DATE_MASK_MODIFICATION, 1);  // no object: nothing
  EXPECT_EQ(KeyCount(DateIndex()), 1);
}

TEST_F(StandardIndices, RemovingAllAttributesEmptiesEveryIndex) {
  FSO* file = NewFile("doomed");
  // Gives the size index the key 42, so the removal has to find the published size and not the 0
  // of a new file.
  file->file.dataSize = 42;
  UpdateSizeIndexWithNewFileSize(volume, file);
  // The last argument makes the index take a text word by word: "red blue" becomes the two keys
  // counted below.
  FSO* color = NewIndex("color", B_STRING_TYPE, true);
  FSO* rating = NewIndex("rating", B_INT32_TYPE, false);

  // Stored attributes, laid out as the attribute code keeps them.
  file->attributes = AllocateVolumeTree(volume, B_STRING_TYPE);
  ASSERT_NE(file->attributes, nullptr);
  struct Stored {
    const char* name;
    Record record;
  } stored[] = {{"color", TextRecord("red blue")}, {"rating", NumberRecord<int32_t>(B_INT32_TYPE, 4)},
                {"unindexed", TextRecord("x")}};
  FSO* indicesDirectory = IndicesDirectory();
  for (Stored& s : stored) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, s.name);
    ASSERT_EQ(AVLDupAdd(file->attributes, &key, reinterpret_cast<uintptr_t>(s.record.get())), 0);
    // An attribute without an index is no error: "unindexed" enters nothing and still gives B_OK.
    EXPECT_EQ(AddOrRemoveAttributeInIndex(volume, true, indicesDirectory, s.name, s.record.get(), file), B_OK)
        << LogText();
  }
  ASSERT_EQ(KeyCount(color), 2);
  ASSERT_EQ(KeyCount(rating), 1);

  RemoveAllAttributesFromIndex(volume, file);
  for (FSO* index : {NameIndex(), SizeIndex(), DateIndex(), color, rating}) {
    EXPECT_EQ(KeyCount(index), 0) << FSOAsString(index);
  }
  // Passing over "unindexed" must not be reported as a key that could not be found.
  EXPECT_EQ(LogCount("not there"), 0) << LogText();
  // The indices directory's load and read lock were given back.
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(indicesDirectory)), 0);
  EXPECT_EQ(WriteLock(indicesDirectory), B_OK);
  EXPECT_EQ(WriteUnlock(indicesDirectory), B_OK);

  AVLDupFreeTree(file->attributes);  // records are the test's own
  file->attributes = nullptr;
  file->file.dataSize = 0;
  file->file.publishedSize = 0;
}

TEST_F(StandardIndices, EmptySlotLeavesItsAttributeUnindexedButStillChanged) {
  FSO* file = NewFile("unsized");
  vnode_id sizeIndex = volume->standardIndexVnids[STANDARD_INDEX_SIZE];
  volume->standardIndexVnids[STANDARD_INDEX_SIZE] = 0;  // as while the index is removed
  file->file.dataSize = 9;
  UpdateSizeIndexWithNewFileSize(volume, file);
  // The file's own field follows the data even with no index to change, so it and the index now
  // disagree: 9 here, still the key 0 there.
  EXPECT_EQ(file->file.publishedSize, 9u);
  volume->standardIndexVnids[STANDARD_INDEX_SIZE] = sizeIndex;
  EXPECT_TRUE(HasKey<uint64_t>(SizeIndex(), 0, file));  // untouched
  EXPECT_FALSE(HasKey<uint64_t>(SizeIndex(), 9, file));
  // An empty slot is an ordinary state, so it must not be logged as a failure.
  EXPECT_FALSE(LogContains("Failed")) << LogText();
  // Set by hand, since UpdateSizeIndexWithNewFileSize would start from the old size 9, for which
  // the index has no key.
  file->file.dataSize = 0;
  file->file.publishedSize = 0;
}

}  // namespace
