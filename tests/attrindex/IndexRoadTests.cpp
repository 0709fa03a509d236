// The standard indices followed through the kernel's calls: a created file
// written and closed ends up under its name, its published size and its date,
// and its index entries are found again by their key texts.
#include <fcntl.h>

#include "IndexFixture.h"

namespace {

class IndexRoad : public IndexFixture {};

TEST_F(IndexRoad, CreatedWrittenAndClosedFileIsIndexedAndFoundByKeyText) {
  komuhost::Volume::OpenFile open;
  ASSERT_EQ(host.Create(host.rootVnid(), "hundred", O_RDWR, 0644, &open), B_OK) << LogText();
  FSO* file = FSOOfNode(open.node);
  char data[100] = {};
  size_t length = sizeof(data);
  ASSERT_EQ(host.Write(open, 0, data, &length), B_OK) << LogText();
  ASSERT_EQ(host.Close(&open), B_OK) << LogText();

  EXPECT_TRUE(HasTextKey(NameIndex(), "hundred", file));
  EXPECT_TRUE(HasKey<uint64_t>(SizeIndex(), 100, file));
  EXPECT_FALSE(HasKey<uint64_t>(SizeIndex(), 0, file));
  EXPECT_TRUE(HasKey<int64_t>(DateIndex(), file->modificationDate, file));
  // The root changed when the file was made, so it moved into the date index.
  EXPECT_TRUE(HasKey<int64_t>(DateIndex(), root->modificationDate, root));

  // Looking the key text up in the index gives the file's fake symbolic link view.
  vnode_id found = 0;
  ASSERT_EQ(host.Walk(volume->standardIndexVnids[STANDARD_INDEX_SIZE], KeyText("100", file).c_str(), &found), B_OK)
      << LogText();
  EXPECT_EQ(found, VnodeIDOf(file) + 1);
  host.Put(found);
}

}  // namespace
