// Standard index changes made in one batch: what happens when an index the
// batch needs cannot be locked or is not an index at all, and a change the
// batch was not set up for.
#include "IndexFixture.h"

#include "attrindex/UpkeepBatch.h"
#include "attrindex/VirtualAttributes.h"
#include "kernel/Kernel.h"

namespace {

class UpkeepBatchTest : public IndexFixture {
 protected:
  // Publishes a new size for a fresh file, which changes the size index and
  // then the last_modified index in one batch.
  FSO* GrownFile(const char* name, uint64_t size) {
    FSO* file = NewFile(name);
    file->file.dataSize = size;
    return file;
  }
  void Shrink(FSO* file) {  // the test never gave the file memory
    file->file.dataSize = 0;
    file->file.publishedSize = 0;
  }
};

// An index whose lock cannot be had is tried once for the whole batch; each
// of its changes then fails as it would alone, and the batch's other index
// still follows.
TEST_F(UpkeepBatchTest, IndexThatCannotBeLockedIsTriedOnceAndEachChangeReportsIt) {
  FSO* file = GrownFile("locked out", 40);
  FSO* size = SizeIndex();
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(size), &node), B_OK);
  const sem_id hidden = size->semaphoreID;
  size->semaphoreID = -1;  // every lock call answers B_BAD_SEM_ID
  const int64_t oldDate = file->modificationDate;
  const bigtime_t before = kernel::real_time_clock_usecs();
  UpdateSizeIndexWithNewFileSize(volume, file);
  size->semaphoreID = hidden;
  kernel::put_vnode(volume->nsid, VnodeIDOf(size));

  // The size index takes upkeep under its shared lock (its keys are sharded).
  EXPECT_EQ(LogCount("KOMU:ReadLockForUpkeep can't work with"), 1) << LogText();
  EXPECT_EQ(LogCount("KOMU:AddOrRemoveAttributeInIndex: unable to get a write lock for"), 2) << LogText();
  EXPECT_EQ(LogCount("KOMU:UpdateSizeIndexWithNewFileSize: Failed to"), 2) << LogText();
  EXPECT_EQ(file->file.publishedSize, 40u);  // stored regardless
  EXPECT_TRUE(HasKey<uint64_t>(size, 0, file));
  EXPECT_EQ(file->indexUpkeepIncomplete, 1);  // the old size could not leave
  FSO* dates = DateIndex();
  EXPECT_FALSE(HasKey<int64_t>(dates, oldDate, file));
  EXPECT_TRUE(HasKey<int64_t>(dates, file->modificationDate, file));
  EXPECT_GE(dates->modificationDate, before);
  Shrink(file);
}

// A slot that names something other than an index makes the batch step
// aside: every change then goes its own way and says so itself.
TEST_F(UpkeepBatchTest, SlotNamingNoIndexLeavesEachChangeToItself) {
  FSO* file = GrownFile("grows", 8);
  FSO* stranger = NewFile("stranger");
  const vnode_id sizeSlot = StandardIndexVnid(volume, STANDARD_INDEX_SIZE);
  SetStandardIndexVnid(volume, STANDARD_INDEX_SIZE, VnodeIDOf(stranger));
  UpdateSizeIndexWithNewFileSize(volume, file);
  SetStandardIndexVnid(volume, STANDARD_INDEX_SIZE, sizeSlot);

  EXPECT_EQ(LogCount("which is not an index!  Now pretending that no index exists."), 2) << LogText();
  EXPECT_EQ(file->file.publishedSize, 8u);
  EXPECT_TRUE(HasKey<uint64_t>(SizeIndex(), 0, file));  // untouched
  EXPECT_TRUE(HasKey<int64_t>(DateIndex(), file->modificationDate, file));
  EXPECT_EQ(KeyCount(DateIndex()), 2);  // the two files, each once
  Shrink(file);
}

TEST_F(UpkeepBatchTest, ChangeOfAnIndexTheBatchDidNotTakeIsRefused) {
  FSO* file = NewFile("narrow");
  ExpectBugLines("changed in a batch that did not take its index");
  UpkeepBatch batch;
  BeginUpkeepBatch(volume, BATCH_NAME, true, &batch);
  ASSERT_TRUE(batch.active);
  StackAttributeRecord record;
  EXPECT_EQ(AddOrRemoveVirtualValue(&batch, volume, true, g_NamesOfStandardIndices[STANDARD_INDEX_SIZE],
                                    MakeSizeAttribute(&record, 5), file, true),
            B_ERROR);
  EndUpkeepBatch(&batch);
  EXPECT_TRUE(LogContains("Bug!  Attribute \"size\" of")) << LogText();
  EXPECT_FALSE(HasKey<uint64_t>(SizeIndex(), 5, file));
}

}  // namespace
