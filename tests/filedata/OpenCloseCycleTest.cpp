// Opening and closing one file a million times, as a busy daemon does: every
// handle's cookie semaphore is made and deleted again, and the semaphore
// table does not grow with the number of opens.
#include "filedata/FileFixture.h"

namespace {

class OpenCloseCycle : public FileFixture {};

TEST_F(OpenCloseCycle, AMillionOpensAndClosesKeepEverySemaphoreValid) {
  OpenFile created = CreateFile("busy");
  vnode_id vnid = created.vnid;
  size_t one = 1;
  ASSERT_EQ(host.Write(created, 0, "x", &one), B_OK);
  ASSERT_EQ(host.Close(&created), B_OK);
  const int slots = kernel::SemaphoreSlotCount();
  const int live = kernel::LiveSemaphoreCount();
  size_t inUse = kernel::PoolBytesInUse(volume->poolHandle);
  for (int i = 0; i < 1000000; i++) {
    OpenFile file;
    ASSERT_EQ(host.Open(vnid, KOMU_O_RDWR, &file), B_OK) << "open " << i << "\n" << LogText();
    size_t length = 1;
    char byte = 'x';
    if (i % 100000 == 0) {
      ASSERT_EQ(host.Write(file, 0, &byte, &length), B_OK) << "write " << i;
    }
    ASSERT_EQ(host.Close(&file), B_OK) << "close " << i;
  }
  EXPECT_LT(kernel::SemaphoreSlotCount(), slots + 8192);
  EXPECT_EQ(kernel::LiveSemaphoreCount(), live);
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), inUse);  // every cookie given back
  EXPECT_EQ(LogCount("Bug!"), 0);
}

}  // namespace
