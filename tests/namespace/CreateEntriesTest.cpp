// KOMU_mkdir and KOMU_symlink: what the new object gets, existing names,
// bases that are not directories, permissions and failed allocations.
#include <functional>

#include "filedata/FileFixture.h"

namespace {

// Adds to the file fixture a way to count creation events, so that a test can tell a refused or
// failed create from one that was announced.
class CreateEntriesTest : public FileFixture {
 protected:
  // Counts listener events for new entries directly in the root since the notifications were last
  // cleared. An entry made deeper, such as "inner" in "sub", is left out because its directory is
  // not the root.
  int EntryCreatedCount() {
    int count = 0;
    for (const kernel::Notification& n : kernel::Notifications()) {
      if (n.kind == kernel::Notification::kListener && n.op == B_ENTRY_CREATED && n.vnidA == host.rootVnid()) count++;
    }
    return count;
  }
};

// The caller's group, or the directory's when the directory is set-group-id,
// which a new subdirectory then is too.
TEST_F(CreateEntriesTest, NewObjectsTakeTheCreatorsGroupOrASetgidDirectorysGroup) {
  // The root's group and the caller's differ, so the gid of each new object shows which of the two
  // it came from.
  root->gid = 7;
  host.SetIdentity(0, 9);
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "plain", 0775), B_OK) << LogText();
  ASSERT_TRUE(IsValidFSO(Entry("plain")));
  EXPECT_EQ(Entry("plain")->gid, 9u);
  EXPECT_EQ(Entry("plain")->mode, S_IFDIR_BITS | 0775u);
  // From here on the root is set-group-id. "plain" was made before this and keeps group 9.
  root->mode |= 02000;
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "shared", 0775), B_OK) << LogText();
  ASSERT_EQ(host.Symlink(host.rootVnid(), "link", "plain"), B_OK) << LogText();
  OpenFile file;
  ASSERT_EQ(host.Create(host.rootVnid(), "file", KOMU_O_RDWR, 0644, &file), B_OK) << LogText();
  ASSERT_EQ(host.Close(&file), B_OK);
  EXPECT_EQ(Entry("shared")->gid, 7u);
  // 02775 is the requested 0775 plus the 02000 taken over from the root.
  EXPECT_EQ(Entry("shared")->mode, S_IFDIR_BITS | 02775u);
  EXPECT_EQ(Entry("link")->gid, 7u);
  EXPECT_EQ(Entry("file")->gid, 7u);
  EXPECT_EQ(Entry("file")->mode, S_IFREG_BITS | 0644u) << "only directories inherit the bit";
}

TEST_F(CreateEntriesTest, MkdirMakesAnInactiveDirectoryWithTheCreatorsGroup) {
  root->gid = 7;
  // An old date makes any update visible without depending on the clock's resolution.
  root->modificationDate = 1;
  host.SetIdentity(0, 9);
  // Bits above the permissions are passed in on purpose. The mode checked below keeps 01775,
  // sticky bit included, and takes its type from S_IFDIR_BITS alone.
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "sub", 0x7000 | 01775), B_OK) << LogText();
  FSO* sub = Entry("sub");
  ASSERT_TRUE(IsValidFSO(sub));
  EXPECT_EQ(sub->kind, FSO_KIND_DIRECTORY);
  EXPECT_EQ(sub->mode, S_IFDIR_BITS | 01775u);
  EXPECT_EQ(sub->gid, 9u);
  EXPECT_EQ(sub->semaphoreID, -1);  // the kernel loads it when it needs it
  EXPECT_EQ(kernel::VnodeReferenceCount(host.nsid(), VnodeIDOf(sub)), -1);
  EXPECT_GT(root->modificationDate, 1);
  // Must hold before the loop, which would otherwise pass without checking anything if no event
  // had been sent.
  ASSERT_EQ(EntryCreatedCount(), 1);
  for (const kernel::Notification& n : kernel::Notifications()) {
    if (n.op != B_ENTRY_CREATED || n.vnidA != host.rootVnid()) continue;
    EXPECT_EQ(n.vnidB, 0);
    EXPECT_EQ(n.vnidC, VnodeIDOf(sub));
    EXPECT_EQ(n.name, "sub");
  }
  EXPECT_FALSE(SizeIndexHolds(sub, 0));  // only files have an indexed size

  // A file inside the new directory.
  vnode_id subVnid = 0;
  ASSERT_EQ(host.Lookup("sub", &subVnid), B_OK);
  OpenFile file;
  ASSERT_EQ(host.Create(subVnid, "inner", KOMU_O_RDWR, 0644, &file), B_OK);
  EXPECT_EQ(FileOf(file)->mainParent, sub);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(CreateEntriesTest, SymlinkKeepsAnyLengthOfPathWithFixedMode) {
  // 3000 characters plus "/end" make a text of 3004, naming nothing that exists: the link is made
  // without its target being there.
  std::string path(3000, 'p');
  path += "/end";
  ASSERT_EQ(host.Symlink(host.rootVnid(), "link", path.c_str()), B_OK) << LogText();
  FSO* link = Entry("link");
  ASSERT_TRUE(IsValidFSO(link));
  EXPECT_EQ(link->kind, FSO_KIND_SYMBOLIC_LINK);
  EXPECT_EQ(link->mode, S_IFLNK_BITS | 0777u);
  EXPECT_EQ(std::string(link->symlink.linkPath), path);
  // Equal text at a different address: the link has to own a copy, since the caller's string may
  // go away.
  EXPECT_NE(link->symlink.linkPath, path.c_str());
  std::string text;
  EXPECT_EQ(host.ReadLink("link", &text), B_OK);
  EXPECT_EQ(text, path);
  EXPECT_EQ(EntryCreatedCount(), 1);
}

TEST_F(CreateEntriesTest, ExistingNamesBadBasesAndPermissions) {
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "taken", 0755), B_OK);
  OpenFile file = CreateFile("file");
  // The baselines are taken after "taken" and "file" exist, because creating those changes the
  // root's dates, the notifications and the pool as well.
  root->modificationDate = 1;
  int64_t changed = root->statusChangeDate;
  kernel::ClearNotifications();
  size_t inUse = kernel::PoolBytesInUse(volume->poolHandle);

  EXPECT_EQ(host.Mkdir(host.rootVnid(), "taken", 0755), B_FILE_EXISTS);
  EXPECT_TRUE(LogContains("KOMU_mkdir: unable to add new directory \"taken\" to parent " +
                          std::string(FSOAsString(root)) + ", code " + std::to_string(B_FILE_EXISTS) + "."));
  EXPECT_EQ(host.Symlink(host.rootVnid(), "taken", "x"), B_FILE_EXISTS);
  EXPECT_TRUE(LogContains("KOMU_symlink: unable to add new symlink \"taken\" to parent "));
  EXPECT_EQ(root->modificationDate, 1);
  EXPECT_EQ(root->statusChangeDate, changed);
  // Whatever was allocated for the refused objects must be back in the pool.
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), inUse);

  // Called directly with node pointers, so that a file, an index and zeroed structures can be
  // passed as the base.
  EXPECT_EQ(KOMU_mkdir(volume, file.node, "x", 0755), B_NOT_A_DIRECTORY);
  EXPECT_TRUE(LogContains("KOMU_mkdir: base " + std::string(FSOAsString(file.node)) + " isn't a directory object!"));
  // A vnode id is the address of its FSO, so the cast gives the index's record.
  FSO* nameIndex = reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[STANDARD_INDEX_NAME]));
  EXPECT_EQ(KOMU_symlink(volume, nameIndex, "x", "y"), B_NOT_A_DIRECTORY);
  EXPECT_TRUE(LogContains("KOMU_symlink: base " + std::string(FSOAsString(nameIndex)) + " isn't a directory object!"));
  DiskVolume notAVolume{};
  EXPECT_EQ(KOMU_mkdir(&notAVolume, root, "x", 0755), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_mkdir: invalid input disk volume pointer $"));
  // A zeroed record fails the validity check, which answers B_ERROR and not B_NOT_A_DIRECTORY.
  FSO dead{};
  EXPECT_EQ(KOMU_mkdir(volume, &dead, "x", 0755), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_mkdir: invalid input dir FSO pointer $"));
  EXPECT_EQ(KOMU_symlink(volume, &dead, "x", "y"), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_symlink: invalid input dir pointer $"));

  // 0755 grants write to the owner alone, so identity 100 is refused.
  root->mode = S_IFDIR_BITS | 0755;
  host.SetIdentity(100, 100);
  EXPECT_EQ(host.Mkdir(host.rootVnid(), "x", 0755), B_PERMISSION_DENIED);
  EXPECT_TRUE(LogContains("KOMU_mkdir " + std::string(FSOAsString(root)) +
                          " doesn't have write access permission for contents (need the w flag)."));
  EXPECT_EQ(host.Symlink(host.rootVnid(), "x", "y"), B_PERMISSION_DENIED);
  EXPECT_TRUE(LogContains("KOMU_symlink " + std::string(FSOAsString(root)) + " doesn't have write access"));
  host.ClearIdentity();
  EXPECT_EQ(Entry("x"), nullptr);
  EXPECT_EQ(EntryCreatedCount(), 0);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(CreateEntriesTest, EveryFailedAllocationLeavesNothingBehind) {
  // Each operation comes with its undo, because every run uses the name "made" again and a
  // leftover entry would end the next one with B_FILE_EXISTS.
  const struct {
    const char* what;
    std::function<status_t()> make;
    std::function<status_t()> undo;
  } operations[] = {
      {"mkdir", [this] { return host.Mkdir(host.rootVnid(), "made", 0755); },
       [this] { return host.Rmdir(host.rootVnid(), "made"); }},
      {"symlink", [this] { return host.Symlink(host.rootVnid(), "made", "a rather long link text to copy"); },
       [this] { return host.Unlink(host.rootVnid(), "made"); }},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.what);
    FaultRuns runs = Faults();
    runs.answers[kAllocationFault] = FaultAnswer::kErrorOrTolerated;  // index upkeep keeps the entry
    // Making and undoing an entry both touch the root and send events, so the baselines are set
    // again for each run.
    runs.prepare = [&] {
      kernel::ClearNotifications();
      root->modificationDate = 1;
    };
    runs.operation = op.make;
    runs.afterError = [&](const Fault&) {
      EXPECT_EQ(Entry("made"), nullptr);
      EXPECT_EQ(root->modificationDate, 1);
      EXPECT_EQ(EntryCreatedCount(), 0);
    };
    runs.afterSuccess = [&](const Fault*) {
      ASSERT_TRUE(IsValidFSO(Entry("made")));
      EXPECT_EQ(op.undo(), B_OK) << LogText();
    };
    FaultTally tally = runs.Run();
    // Tolerated failures count as successes, so this makes sure that at least two failed
    // allocations really came back as errors and went through the checks in afterError.
    EXPECT_GE(tally.errors[kAllocationFault], 2);
  }
}

}  // namespace
