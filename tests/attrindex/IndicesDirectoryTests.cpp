// Reaching the indices directory and single indices: references and locks
// taken and given back, objects the caller already holds locked, refusals.
#include "IndexFixture.h"
#include "support/LockHolder.h"

#include "kernel/Kernel.h"
#include "volume/Locks.h"

namespace {

// Checks that what the access functions take is given back: a test gets the directory or an index,
// looks at the kernel's reference count and the lock, puts the object back and looks again.
// PutIndicesDirectory undoes the one reference and the read lock of GetAndLockIndicesDirectory.
// The last two arguments of this pair name objects the caller already holds, and both calls need
// the same ones. GetIndexFSO hands out a reference to the index, which its caller returns with
// put_vnode.
class IndicesDirectoryAccess : public IndexFixture {
 protected:
  int References(const FSO* fso) const { return kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(fso)); }
  // A write lock is only granted when no read lock is left behind.
  static void ExpectUnlocked(FSO* fso) {
    EXPECT_EQ(WriteLock(fso), B_OK) << FSOAsString(fso);
    EXPECT_EQ(WriteUnlock(fso), B_OK);
  }
};

TEST_F(IndicesDirectoryAccess, GetLocksAndPutReleases) {
  FSO* directory = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
  ASSERT_EQ(directory, IndicesDirectory()) << LogText();
  EXPECT_EQ(References(directory), 1);
  // Read-locked: a second reader, on another thread, gets in.
  {
    LockHolder reader([directory] { return ReadLock(directory); }, [directory] { return ReadUnlock(directory); });
    EXPECT_EQ(reader.status(), B_OK);
  }
  PutIndicesDirectory(volume, directory, nullptr, nullptr);
  EXPECT_EQ(References(directory), 0);
  ExpectUnlocked(directory);
  // The directory is found through the root, so no lock may stay behind there either.
  ExpectUnlocked(root);
  PutIndicesDirectory(volume, nullptr, nullptr, nullptr);  // nothing for none
}

TEST_F(IndicesDirectoryAccess, AlreadyLockedObjectsAreNotLockedAgain) {
  // The caller holds the root write-locked: a read lock on it would wait.
  ASSERT_EQ(WriteLock(root), B_OK);
  FSO* directory = GetAndLockIndicesDirectory(volume, nullptr, root);
  ASSERT_NE(directory, nullptr) << LogText();
  PutIndicesDirectory(volume, directory, nullptr, root);
  EXPECT_EQ(WriteUnlock(root), B_OK);

  // The caller holds the directory itself write-locked.
  FSO* held = IndicesDirectory();
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(held), &node), B_OK);
  ASSERT_EQ(WriteLock(held), B_OK);
  directory = GetAndLockIndicesDirectory(volume, held, nullptr);
  EXPECT_EQ(directory, held);
  PutIndicesDirectory(volume, directory, held, nullptr);
  // The 1 is the test's own reference from get_vnode; the get and the put together neither added
  // to it nor used it up.
  EXPECT_EQ(References(held), 1);
  EXPECT_EQ(WriteUnlock(held), B_OK);
  kernel::put_vnode(volume->nsid, VnodeIDOf(held));
  ExpectUnlocked(held);
}

TEST_F(IndicesDirectoryAccess, RefusedWithoutReadOrExecutePermission) {
  FSO* held = IndicesDirectory();
  uint32_t mode = held->mode;
  // The owner and group digits are 0, so the last digit alone decides for the identity 1234: 1
  // (execute) or 4 (read) is enough, 2 (write) is not.
  struct Case {
    uint32_t permissions;
    bool allowed;
  } cases[] = {{0, false}, {01, true}, {04, true}, {02, false}};
  for (const Case& c : cases) {
    held->mode = (mode & S_IFMT_BITS) | c.permissions;
    kernel::ClearLog();
    FSO* directory;
    {
      kernel::ScopedIdentity stranger(1234, 1234);
      directory = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
    }
    EXPECT_EQ(directory != nullptr, c.allowed) << std::oct << c.permissions;
    if (directory != nullptr) {
      PutIndicesDirectory(volume, directory, nullptr, nullptr);
    } else {
      EXPECT_TRUE(LogContains("doesn't have read or execute access permission for contents (need the x or r flag).")) << LogText();
    }
    // Holds for a refusal too: whatever reference the attempt took must be gone when it returns
    // null.
    EXPECT_EQ(References(held), 0);
  }
  held->mode = mode;
  ExpectUnlocked(held);
}

TEST_F(IndicesDirectoryAccess, MissingIndicesDirectoryIsSilent) {
  FSO* held = IndicesDirectory();
  ASSERT_EQ(RemoveFSOFromDirectory(volume, held, root), B_OK);
  EXPECT_EQ(GetAndLockIndicesDirectory(volume, nullptr, nullptr), nullptr);
  EXPECT_TRUE(kernel::LogLines().empty()) << LogText();
  // Starts as a non-null value so that the null seen below must have been written by the failing
  // call.
  FSO* index = reinterpret_cast<FSO*>(1);
  EXPECT_EQ(GetIndexFSO(volume, nullptr, "name", &index), B_NOT_A_DIRECTORY);
  EXPECT_EQ(index, nullptr);
  EXPECT_TRUE(LogContains("KOMU:GetIndexFSO: Unable to find indices directory.")) << LogText();
  ASSERT_EQ(AddFreshFSOToDirectory(volume, held, root), B_OK);
}

TEST_F(IndicesDirectoryAccess, GetIndexFSOLoadsTheIndex) {
  FSO* index = nullptr;
  ASSERT_EQ(GetIndexFSO(volume, nullptr, "size", &index), B_OK) << LogText();
  EXPECT_EQ(index, SizeIndex());
  EXPECT_EQ(References(index), 1);
  EXPECT_EQ(References(IndicesDirectory()), 0);  // the directory it got is given back
  kernel::put_vnode(volume->nsid, VnodeIDOf(index));

  // With a directory the caller holds.
  FSO* directory = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
  ASSERT_NE(directory, nullptr);
  FSO* color = NewIndex("color", B_STRING_TYPE, false);
  // The directory passed in counts as held: GetIndexFSO leaves its references as they were, so the
  // count below is still the 1 from the get above.
  ASSERT_EQ(GetIndexFSO(volume, directory, "color", &index), B_OK);
  EXPECT_EQ(index, color);
  kernel::put_vnode(volume->nsid, VnodeIDOf(index));
  EXPECT_EQ(References(directory), 1);
  PutIndicesDirectory(volume, directory, nullptr, nullptr);
  ExpectUnlocked(IndicesDirectory());
}

TEST_F(IndicesDirectoryAccess, GetIndexFSORefusesWhatIsNotAnIndex) {
  // A plain file inside the indices directory: its name is there, but it is no index, and the
  // answer must be the same as for a name that is missing.
  FSO* stray = AllocateFileFSO(volume, "stray");
  ASSERT_EQ(AddFreshFSOToDirectory(volume, stray, IndicesDirectory()), B_OK);
  for (const char* name : {"stray", "missing"}) {
    kernel::ClearLog();
    FSO* index = reinterpret_cast<FSO*>(1);
    EXPECT_EQ(GetIndexFSO(volume, nullptr, name, &index), B_ENTRY_NOT_FOUND) << name;
    EXPECT_EQ(index, nullptr);
    EXPECT_TRUE(LogContains(std::string("KOMU:GetIndexFSO: unable to find ") + name + " index in")) << LogText();
  }
  EXPECT_EQ(References(stray), -1);  // never loaded
  EXPECT_EQ(References(IndicesDirectory()), 0);
}

}  // namespace

namespace {

class IndexUpkeep : public IndexFixture {};

// Which indices hold a value must not depend on who deletes the object: a
// value left behind would point at freed memory.
TEST_F(IndexUpkeep, RemovalReachesUserIndicesWithoutPermissionOnTheDirectory) {
  FSO* file = NewFile("private");
  FSO* color = NewIndex("color", B_STRING_TYPE, false);
  FSO* directory = IndicesDirectory();
  Record value = TextRecord("teal");
  ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, directory, "color", value.get(), file), B_OK);
  // RemoveAllAttributesFromIndex learns from this tree which names and values to take out, so the
  // value must be stored here as well as entered in the index.
  file->attributes = AllocateVolumeTree(volume, B_STRING_TYPE);
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, "color");
  ASSERT_EQ(AVLDupAdd(file->attributes, &key, reinterpret_cast<uintptr_t>(value.get())), 0);

  uint32_t mode = directory->mode;
  directory->mode = mode & S_IFMT_BITS;  // nobody may read or search it
  {
    kernel::ScopedIdentity stranger(1234, 1234);
    // The usual way in is closed to the stranger, so the empty color index below shows that the
    // removal does not go by these permissions.
    EXPECT_EQ(GetAndLockIndicesDirectory(volume, nullptr, nullptr), nullptr);
    RemoveAllAttributesFromIndex(volume, file);
  }
  directory->mode = mode;
  EXPECT_EQ(KeyCount(color), 0);
  EXPECT_EQ(KeyCount(NameIndex()), 0);
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(directory)), 0);
  // The tree held just a pointer to the record, which value still owns; the file's pointer is
  // cleared so that nothing reaches the freed tree later.
  AVLDupFreeTree(file->attributes);
  file->attributes = nullptr;
}

}  // namespace
