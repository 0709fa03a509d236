// Destroying a deleted object while the deleting thread still holds locks,
// as the delete engine does when it lets its work items go one by one: the
// kernel runs remove_vnode only once the thread holds no lock, so the
// removal's index upkeep never waits for a lock its own thread holds.
#include "IndexFixture.h"
#include "kernel/Kernel.h"

namespace {

class DeferredRemoval : public IndexFixture {};

TEST_F(DeferredRemoval, FileWithIndexedAttributesIsDestroyedOnceTheRootIsUnlocked) {
  FSO* colours = NewIndex("colour", B_STRING_TYPE, false);
  size_t allocationsBefore = kernel::PoolAllocationsInUse(volume->poolHandle);
  FSO* file = NewFile("painted");
  StoreIndexedText(file, "colour", "red");
  vnode_id vnid = VnodeIDOf(file);
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(volume->nsid, vnid, &node), B_OK);

  ASSERT_EQ(WriteLock(root), B_OK);
  ASSERT_EQ(RemoveFSOFromDirectory(volume, file, root), B_OK);
  ASSERT_EQ(kernel::remove_vnode(volume->nsid, vnid), B_OK);
  ASSERT_EQ(kernel::put_vnode(volume->nsid, vnid), B_OK);  // the last reference, under the root's lock
  EXPECT_TRUE(IsValidFSO(file));  // not destroyed under the lock
  EXPECT_TRUE(HasTextKey(colours, "red", file));
  ASSERT_EQ(WriteUnlock(root), B_OK);

  EXPECT_FALSE(kernel::VnodeWasHandedOut(volume->nsid, vnid));
  EXPECT_FALSE(HasTextKey(colours, "red", file));
  EXPECT_FALSE(HasTextKey(NameIndex(), "painted", file));
  EXPECT_EQ(kernel::PoolAllocationsInUse(volume->poolHandle), allocationsBefore);
  EXPECT_EQ(LogCount("Bug!"), 0) << LogText();
}

}  // namespace
