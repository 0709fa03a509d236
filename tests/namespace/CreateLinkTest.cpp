// KOMU_link: QELT links, their targets' extra parents, locking the target,
// and failures that leave the directory and the target as they were.
#include "filedata/FileFixture.h"
#include "namespace/VnodeOperations.h"

namespace {

// Makes QELT links through the host, or through KOMU_link directly for pointers the host would not
// pass, and checks both ends: the link's qelt.target and the target's extraParents have to agree.
// Failure tests check that neither end was left half done, and that the directory's date and the
// notifications show no trace.
class CreateLinkTest : public FileFixture {
 protected:
  // The list ends with a null pointer, and the list pointer itself is null when there are no extra
  // parents. So {one, two, nullptr} counts 2 and a null list counts 0.
  static int ExtraParentCount(FSO* fso) {
    int count = 0;
    while (fso->extraParents != nullptr && fso->extraParents[count] != nullptr) count++;
    return count;
  }
};

TEST_F(CreateLinkTest, TwoLinksToOneTargetAreListedInOrderAndLeadToIt) {
  // The target lives in "a" and the links in the root, so its main parent cannot be confused with
  // the place of a link.
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "a", 0755), B_OK);
  vnode_id dirA = 0;
  ASSERT_EQ(host.Lookup("a", &dirA), B_OK);
  OpenFile handle;
  ASSERT_EQ(host.Create(dirA, "target", KOMU_O_RDWR, 0644, &handle), B_OK);
  FSO* target = FileOf(handle);
  root->gid = 5;
  root->mode |= 02000;  // a setgid directory gives new entries its group
  // Drops the notification for "a", which is also a new entry of the root and would be counted
  // below.
  kernel::ClearNotifications();

  ASSERT_EQ(host.Link(host.rootVnid(), "one", handle.vnid), B_OK) << LogText();
  ASSERT_EQ(host.Link(host.rootVnid(), "two", handle.vnid), B_OK) << LogText();
  FSO* one = Entry("one");
  FSO* two = Entry("two");
  ASSERT_TRUE(IsValidFSO(one));
  ASSERT_TRUE(IsValidFSO(two));
  EXPECT_EQ(one->kind, FSO_KIND_QELT_LINK);
  // In its mode a QELT link passes for a symbolic link, which is why ReadLink works on it.
  EXPECT_EQ(one->mode, S_IFLNK_BITS | 0777u);
  EXPECT_EQ(one->gid, 5u);
  EXPECT_EQ(one->qelt.target, target);
  ASSERT_EQ(ExtraParentCount(target), 2);
  EXPECT_EQ(target->extraParents[0], one);
  EXPECT_EQ(target->extraParents[1], two);
  EXPECT_EQ(target->mainParent->trueName, std::string("a"));  // the target stays where it was

  // No path was given when linking; the text is built from where the target is, /RAM, then a, then
  // target.
  for (const char* name : {"one", "two"}) {
    std::string text;
    EXPECT_EQ(host.ReadLink(name, &text), B_OK);
    EXPECT_EQ(text, "/RAM/a/target");
  }
  int created = 0;
  for (const kernel::Notification& n : kernel::Notifications()) {
    if (n.op != B_ENTRY_CREATED || n.vnidA != host.rootVnid()) continue;
    created++;
    EXPECT_EQ(n.vnidB, 0);
    // The counter doubles as the position: the first notification must carry the vnode of "one"
    // and the next that of "two".
    EXPECT_EQ(n.vnidC, VnodeIDOf(created == 1 ? one : two));
  }
  EXPECT_EQ(created, 2);
  EXPECT_EQ(host.Close(&handle), B_OK);
}

TEST_F(CreateLinkTest, ALinkToItsOwnDirectoryTakesOneLock) {
  // Directory and target are the same object here. KOMU_link write-locks both, so it must notice
  // this; a second lock on the root would wait for the first until it timed out.
  ASSERT_EQ(host.Link(host.rootVnid(), "self", host.rootVnid()), B_OK) << LogText();
  EXPECT_EQ(ExtraParentCount(root), 1);
  EXPECT_EQ(root->extraParents[0], Entry("self"));
  EXPECT_EQ(LogCount("timed out"), 0);
}

TEST_F(CreateLinkTest, BadTargetsAndBases) {
  OpenFile file = CreateFile("file");
  void* view = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(file.node) + 1);
  EXPECT_EQ(KOMU_link(volume, root, "l", view), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_link: invalid target file system object pointer $"));
  // Readable memory that holds no valid object, so the refusal has to come from checking its
  // contents. It is tried as target and as directory.
  FSO dead{};
  EXPECT_EQ(KOMU_link(volume, root, "l", &dead), B_ERROR);
  EXPECT_EQ(KOMU_link(volume, &dead, "l", file.node), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_link: invalid input dir pointer $"));
  EXPECT_EQ(KOMU_link(volume, file.node, "l", root), B_NOT_A_DIRECTORY);
  EXPECT_TRUE(LogContains("KOMU_link: base " + std::string(FSOAsString(file.node)) + " isn't a directory object!"));

  // A target that is not loaded has no lock to take; the directory's is released again.
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "cold", 0755), B_OK);
  FSO* cold = Entry("cold");
  EXPECT_EQ(KOMU_link(volume, root, "l", cold), B_BAD_SEM_ID);
  EXPECT_TRUE(LogContains("KOMU_link unable to get write lock for " + std::string(FSOAsString(cold)) + ", code "));
  EXPECT_EQ(Entry("l"), nullptr);
  EXPECT_EQ(host.Mkdir(host.rootVnid(), "after", 0755), B_OK);  // not left locked

  root->mode = S_IFDIR_BITS | 0755;
  host.SetIdentity(100, 100);
  EXPECT_EQ(host.Link(host.rootVnid(), "l", file.vnid), B_PERMISSION_DENIED);
  EXPECT_TRUE(LogContains("KOMU_link: " + std::string(FSOAsString(root)) + " doesn't have write access permission"));
  host.ClearIdentity();
  // The refused calls must not have recorded a parent on the file, so the list was not even
  // allocated.
  EXPECT_EQ(FileOf(file)->extraParents, nullptr);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(CreateLinkTest, EveryFailedAllocationLeavesDirectoryAndTargetAsTheyWere) {
  OpenFile file = CreateFile("target");
  FSO* target = FileOf(file);
  // With one link in place, the failing runs have to extend an existing list, and the count of 1
  // shows that the first link survives.
  ASSERT_EQ(host.Link(host.rootVnid(), "first", file.vnid), B_OK);
  // Gathered over the runs, because just some of the failing allocations hit the step that adds
  // the link to the target's extraParents.
  bool sawBackReferenceFailure = false;
  FaultRuns runs = Faults();
  runs.answers[kAllocationFault] = FaultAnswer::kErrorOrTolerated;  // index upkeep keeps the entry
  runs.prepare = [&] {
    kernel::ClearNotifications();
    // Reset for each run, since a successful link moves the date.
    root->modificationDate = 1;
  };
  runs.operation = [&] { return host.Link(host.rootVnid(), "second", file.vnid); };
  runs.afterError = [&](const Fault&) {
    sawBackReferenceFailure |= LogContains("KOMU_link: Unable to add back reference to ");
    EXPECT_EQ(Entry("second"), nullptr);
    EXPECT_EQ(ExtraParentCount(target), 1);
    EXPECT_EQ(root->modificationDate, 1);
    EXPECT_TRUE(kernel::Notifications().empty());
  };
  runs.afterSuccess = [&](const Fault*) {
    ASSERT_EQ(ExtraParentCount(target), 2);
    EXPECT_EQ(target->extraParents[1], Entry("second"));
    // Brings the target back to one extra parent, the state the next run expects.
    EXPECT_EQ(host.Unlink(host.rootVnid(), "second"), B_OK) << LogText();
    EXPECT_EQ(ExtraParentCount(target), 1);
  };
  FaultTally tally = runs.Run();
  EXPECT_GE(tally.errors[kAllocationFault], 3);
  EXPECT_TRUE(sawBackReferenceFailure);
  EXPECT_EQ(host.Close(&file), B_OK);
}

}  // namespace
