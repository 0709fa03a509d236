// Out of memory on the index path: every failure is reported, the change that
// caused the index upkeep stays made, and nothing leaks.
#include "IndexFixture.h"

#include "kernel/Kernel.h"

namespace {

class IndexFaults : public IndexFixture {
 protected:
  size_t PoolBytes() const { return kernel::PoolBytesInUse(volume->poolHandle); }
};

// Fails allocation 1, 2, ... of a name change until one runs clean. The names
// are longer than an inline key, so each addition takes a node and a text copy.
// A failed addition leaves the old name gone (upkeep never undoes); putting
// it back must restore the pool to where it was.
TEST_F(IndexFaults, NameChangeFailuresLeakNothing) {
  FSO* file = NewFile("first rather long name");
  const std::string oldName = "first rather long name";
  std::string newName;
  int names = 0;
  bool oldKeyStayed = false;
  int keysLeft = -1;
  FaultRuns runs = Faults();
  runs.prepare = [&] { newName = "replacement name number " + std::to_string(++names); };
  runs.operation = [&] {
    status_t status = ChangeNameIndexForFSO(volume, file, oldName.c_str(), newName.c_str());
    if (status != B_OK) {
      oldKeyStayed = HasTextKey(NameIndex(), oldName, file);
      keysLeft = KeyCount(NameIndex());
      ChangeNameIndexForFSO(volume, file, nullptr, oldName.c_str());
    }
    return status;
  };
  runs.afterError = [&](const Fault&) {
    EXPECT_TRUE(LogContains("KOMU:ChangeNameIndexForFSO: Failed to add new name \"" + newName + "\"")) << LogText();
    EXPECT_TRUE(LogContains("Out of memory (AVL code -1) while adding thing")) << LogText();
    EXPECT_FALSE(oldKeyStayed);
    EXPECT_EQ(keysLeft, 0);
  };
  runs.afterSuccess = [&](const Fault*) {
    EXPECT_FALSE(HasTextKey(NameIndex(), oldName, file));
    EXPECT_TRUE(HasTextKey(NameIndex(), newName, file));
    EXPECT_EQ(ChangeNameIndexForFSO(volume, file, newName.c_str(), oldName.c_str()), B_OK);
  };
  FaultTally tally = runs.Run();
  EXPECT_GE(tally.errors[kAllocationFault], 2);  // the node and the text copy
}

TEST_F(IndexFaults, DateIsStoredEvenWhenItsIndexCannotFollow) {
  FSO* file = NewFile("dated");
  size_t before = PoolBytes();
  int64_t oldDate = file->modificationDate;
  kernel::PoolFailAllocation(1);
  ChangeFSODates(volume, file, DATE_MASK_MODIFICATION, 999);
  kernel::PoolResetFaults();
  EXPECT_EQ(file->modificationDate, 999);
  EXPECT_FALSE(HasKey<int64_t>(DateIndex(), oldDate, file));
  EXPECT_EQ(KeyCount(DateIndex()), 0);
  EXPECT_TRUE(LogContains("KOMU:ChangeFSODates: Failed to add new date 999 for")) << LogText();
  EXPECT_TRUE(LogContains(", error -2147483648.")) << LogText();
  EXPECT_LT(PoolBytes(), before);  // one node less, nothing held for the failed add

  // The next change finds no old entry, says so, and indexes the new date.
  kernel::ClearLog();
  ChangeFSODates(volume, file, DATE_MASK_MODIFICATION, 1000);
  EXPECT_TRUE(LogContains("can't be deleted from")) << LogText();
  EXPECT_FALSE(LogContains("Failed")) << LogText();
  EXPECT_TRUE(HasKey<int64_t>(DateIndex(), 1000, file));
  EXPECT_EQ(PoolBytes(), before);
}

TEST_F(IndexFaults, SizeIsPublishedEvenWhenItsIndexCannotFollow) {
  FSO* file = NewFile("sized");
  file->file.dataSize = 64;
  kernel::PoolFailAllocation(1);
  UpdateSizeIndexWithNewFileSize(volume, file);
  kernel::PoolResetFaults();
  EXPECT_EQ(file->file.publishedSize, 64u);
  EXPECT_TRUE(LogContains("KOMU:UpdateSizeIndexWithNewFileSize: Failed to add new size 64 for")) << LogText();
  EXPECT_EQ(KeyCount(SizeIndex()), 0);
  // The date change after the size still happened (its own index add did run).
  EXPECT_TRUE(HasKey<int64_t>(DateIndex(), file->modificationDate, file));
  file->file.dataSize = 0;
  file->file.publishedSize = 0;
}

// An addition that runs out of memory stops at that keyword; the keys before
// it stay and removing the whole value afterwards leaves the pool as it was.
TEST_F(IndexFaults, MultipleKeywordAdditionStopsAndCleansUp) {
  FSO* file = NewFile("tagged");
  FSO* tags = NewIndex("tags", B_STRING_TYPE, true);
  FSO* directory = IndicesDirectory();
  Record value = TextRecord("alphabetical betamaxes gammaradiation deltaforces");
  status_t answer = B_OK;
  int keysAfterFailure = -1;
  int64_t dateAfterFailure = -1;
  auto remove = [&] {
    EXPECT_EQ(AddOrRemoveAttributeInIndex(volume, false, directory, "tags", value.get(), file), B_OK);
    EXPECT_EQ(KeyCount(tags), 0);
  };
  remove();  // loads the index's vnode (and makes its lock) ahead of the runs
  FaultRuns runs = Faults();
  runs.prepare = [&] { tags->modificationDate = 0; };
  runs.operation = [&] {
    answer = AddOrRemoveAttributeInIndex(volume, true, directory, "tags", value.get(), file);
    if (answer != B_OK) {
      keysAfterFailure = KeyCount(tags);
      dateAfterFailure = tags->modificationDate;
      remove();
    }
    return answer;
  };
  runs.afterError = [&](const Fault&) {
    EXPECT_EQ(answer, B_NO_MEMORY) << LogText();
    EXPECT_LT(keysAfterFailure, 4);
    EXPECT_EQ(dateAfterFailure, 0);
    EXPECT_TRUE(LogContains("Error -2147483648 when adding keyword with size of")) << LogText();
  };
  runs.afterSuccess = [&](const Fault*) {
    EXPECT_EQ(KeyCount(tags), 4);
    EXPECT_NE(tags->modificationDate, 0);
    remove();
  };
  runs.balancedAfterUndo = true;
  FaultTally tally = runs.Run();
  EXPECT_GE(tally.errors[kAllocationFault], 4);  // one node per keyword at least
}

}  // namespace
