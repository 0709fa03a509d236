// Unlink and rmdir: answers for each kind of name, the last way to an object,
// names that QELT links keep alive (the object takes over a link's entry),
// open files outliving their names, notifications, and the pool given back.
#include <gtest/gtest.h>

#include "namespace/RenameFixture.h"

// Removes names by path with the fixture's Unlink and Rmdir and checks what remains. Refusals are
// checked by comparing volume snapshots, complete removals by the pool returning to
// freshPoolBytes. In between lies the case where an object loses its main name while QELT links
// still point at it: it then moves into the place of a link instead of being destroyed.
class DeleteTest : public RenameFixture {};

TEST_F(DeleteTest, AnswersByKindOfName) {
  MakeDirectory("", "d");
  MakeDirectory("", "full");
  MakeFile("full", "f");
  MakeFile("", "file");
  MakeSymlink("", "sym", "/elsewhere");
  struct Case {
    const char* path;
    bool rmdir;
    status_t expected;
  } cases[] = {
      {"missing", false, B_ENTRY_NOT_FOUND}, {"missing", true, B_ENTRY_NOT_FOUND},
      {"d", false, B_IS_A_DIRECTORY},        {"file", true, B_NOT_A_DIRECTORY},
      {"sym", true, B_NOT_A_DIRECTORY},      {"full", true, B_DIRECTORY_NOT_EMPTY},
      {".", false, B_BAD_VALUE},             {"..", true, B_BAD_VALUE},
      {"...", false, B_BAD_VALUE},           {".Indices", true, B_NOT_ALLOWED},
      {".Indices/name", false, B_IS_A_DIRECTORY}, {".Indices/size", false, B_IS_A_DIRECTORY},
  };
  // One snapshot serves the whole table because every case must be refused; a case that returned
  // the right status but changed something still shows in the comparison after the loop.
  std::string before = consistency::VolumeSnapshot(volume);
  for (const Case& c : cases) {
    status_t status = c.rmdir ? Rmdir(c.path) : Unlink(c.path);
    EXPECT_EQ(status, c.expected) << (c.rmdir ? "rmdir " : "unlink ") << c.path << "\n" << LogText();
  }
  EXPECT_EQ(consistency::VolumeSnapshot(volume), before);
  EXPECT_TRUE(LogContains("KOMU:RenameOrDelete Would actually delete a non-empty directory"));
}

TEST_F(DeleteTest, RmdirOfAUserIndexIsAccepted) {
  FSO* index = MakeIndex("colour", B_STRING_TYPE);
  ASSERT_NE(index, nullptr);
  // Unlink answers B_IS_A_DIRECTORY for an index, so Rmdir is the call that removes one. The
  // indices directory itself stays refused with B_NOT_ALLOWED.
  EXPECT_EQ(Rmdir(std::string(g_IndicesDirectoryName) + "/colour"), B_OK) << LogText();
  EXPECT_FALSE(Exists(std::string(g_IndicesDirectoryName) + "/colour"));
}

TEST_F(DeleteTest, LastNameOfAFileDestroysItAndGivesEverythingBack) {
  MakeDirectory("", "d");
  MakeFileWith("d", "f", std::string(5000, 'x'));
  MakeSymlink("d", "s", "/somewhere");
  MakeDirectory("d", "e");
  int32_t reserved = DataAndAttributeBytes(volume);
  // Exactly the file's 5000 bytes: the directories and the symbolic link's text do not count here.
  EXPECT_EQ(reserved, 5000);
  kernel::ClearNotifications();
  // Looked up while the paths still resolve; after the deletions the pointers serve just to work
  // out the expected vnode ids.
  FSO* d = At("d");
  FSO* f = At("d/f");
  // The contents go first, since Rmdir refuses a directory that still has entries and no link to
  // move to.
  ASSERT_EQ(Unlink("d/f"), B_OK) << LogText();
  ASSERT_EQ(Unlink("d/s"), B_OK) << LogText();
  ASSERT_EQ(Rmdir("d/e"), B_OK) << LogText();
  ASSERT_EQ(Rmdir("d"), B_OK) << LogText();
  EXPECT_FALSE(Exists("d"));
  EXPECT_EQ(DataAndAttributeBytes(volume), 0);
  EXPECT_EQ(PoolBytes(), freshPoolBytes);
  std::vector<kernel::Notification> notes = EntryNotifications();
  // One notification for each of the four removals, in call order; the last is for "d" itself and
  // so names the root as its directory.
  ASSERT_EQ(notes.size(), 4u);
  ExpectEntryNote(notes[0], B_ENTRY_REMOVED, VnodeIDOf(d), 0, VnodeIDOf(f), "f");
  EXPECT_EQ(notes[3].vnidA, VnodeIDOf(root));
  EXPECT_EQ(notes[3].name, "d");
}

TEST_F(DeleteTest, DeletingALinkLeavesItsTargetWithOneParentLess) {
  MakeDirectory("", "p");
  MakeDirectory("", "q");
  FSO* f = MakeFile("p", "f");
  FSO* l1 = MakeLink("q", "l1", "p/f");
  FSO* l2 = MakeLink("q", "l2", "p/f");
  int64_t statusChange = f->statusChangeDate;
  // Lets the clock move on, so that the strictly-greater check on the status change date cannot
  // fail on two equal readings.
  kernel::snooze(2000);
  kernel::ClearNotifications();
  ASSERT_EQ(Unlink("q/l1"), B_OK) << LogText();
  // The target's own stat changed: whoever caches it is told.
  int statChanged = 0;
  for (const kernel::Notification& n : kernel::Notifications())
    if (n.kind == kernel::Notification::kListener && n.op == B_STAT_CHANGED && n.vnidC == VnodeIDOf(f)) statChanged++;
  EXPECT_EQ(statChanged, 1);
  ASSERT_NE(f->extraParents, nullptr);
  // The list closes up: {l1, l2, nullptr} becomes {l2, nullptr}, without a gap that would end it
  // early.
  EXPECT_EQ(f->extraParents[0], l2);
  EXPECT_EQ(f->extraParents[1], nullptr);
  EXPECT_GT(f->statusChangeDate, statusChange);
  EXPECT_EQ(At("p/f"), f);
  (void)l1;
  ASSERT_EQ(Unlink("q/l2"), B_OK) << LogText();
  // Removing the last link leaves a null list pointer, not an empty list.
  EXPECT_EQ(f->extraParents, nullptr);
}

// The file f is the merger and the link l the mergee: f takes over l's directory and name, and l
// goes away. f's extra parents change from {l, other} to {other, toLink}: l drops out because f
// now stands in its place, and the link that pointed at l is added at the end.
TEST_F(DeleteTest, UnlinkOfAFileThatALinkPointsAtMovesTheFileIntoTheLinksPlace) {
  MakeDirectory("", "p");
  MakeDirectory("", "q");
  MakeDirectory("", "r");
  FSO* f = MakeFileWith("p", "f", "contents");
  FSO* l = MakeLink("q", "l", "p/f");
  FSO* other = MakeLink("r", "other", "p/f");
  // Points at the link l itself, not at f, so that the merge has a link to redirect.
  FSO* toLink = MakeLink("r", "toLink", "q/l");
  FSO* p = At("p");
  FSO* q = At("q");
  Hold("q/l");  // so that the removed mergee can still be looked at
  kernel::ClearNotifications();
  ASSERT_EQ(Unlink("p/f"), B_OK) << LogText();

  EXPECT_FALSE(Exists("p/f"));
  // The same object as before, not a copy, so its vnode id stays valid across the move.
  EXPECT_EQ(At("q/l"), f);
  EXPECT_EQ(ContentsOf("q/l"), "contents");
  EXPECT_STREQ(f->trueName, "l");
  EXPECT_EQ(f->mainParent, q);
  EXPECT_EQ(toLink->qelt.target, f);  // the links that pointed at the mergee point at the merger
  ASSERT_NE(f->extraParents, nullptr);
  EXPECT_EQ(f->extraParents[0], other);
  EXPECT_EQ(f->extraParents[1], toLink);
  EXPECT_EQ(f->extraParents[2], nullptr);
  // Marked as removed, but still present because of the reference from Hold; Release lets it go,
  // and the count then reads -1.
  EXPECT_TRUE(kernel::VnodeIsRemoved(volume->nsid, VnodeIDOf(l)));
  EXPECT_EQ(std::string(l->trueName), "-");  // the merger's former name, blanked
  Release(l);
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(l)), -1);

  std::vector<kernel::Notification> notes = EntryNotifications();
  ASSERT_EQ(notes.size(), 2u);
  // The link's removal from q is announced before the file's arrival there under the same name, so
  // a listener that applies them in order does not see two entries called "l".
  ExpectEntryNote(notes[0], B_ENTRY_REMOVED, VnodeIDOf(q), 0, VnodeIDOf(l), "l");
  ExpectEntryNote(notes[1], B_ENTRY_MOVED, VnodeIDOf(p), VnodeIDOf(q), VnodeIDOf(f), "l");

  // Everything made goes again, and so does its memory.
  ASSERT_EQ(Unlink("r/other"), B_OK) << LogText();
  ASSERT_EQ(Unlink("r/toLink"), B_OK) << LogText();
  // Has to come after the other two: while a link to f remained, this would move f into that
  // link's place instead of destroying it.
  ASSERT_EQ(Unlink("q/l"), B_OK) << LogText();
  for (const char* dir : {"p", "q", "r"}) ASSERT_EQ(Rmdir(dir), B_OK) << LogText();
  EXPECT_EQ(PoolBytes(), freshPoolBytes);
}

TEST_F(DeleteTest, RmdirOfANonEmptyDirectoryThatALinkPointsAtMovesItWithItsContents) {
  MakeDirectory("", "p");
  MakeDirectory("", "q");
  FSO* d = MakeDirectory("p", "d");
  MakeFileWith("p/d", "inside", "kept");
  MakeDirectory("p/d", "sub");
  MakeLink("q", "l", "p/d");
  // A non-empty directory is refused with B_DIRECTORY_NOT_EMPTY when nothing links to it. Here it
  // can move to q/l whole, so its contents are not lost and the call succeeds.
  ASSERT_EQ(Rmdir("p/d"), B_OK) << LogText();
  EXPECT_FALSE(Exists("p/d"));
  EXPECT_EQ(At("q/l"), d);
  EXPECT_EQ(ContentsOf("q/l/inside"), "kept");
  EXPECT_TRUE(Exists("q/l/sub"));
}

TEST_F(DeleteTest, ADirectoryKeptOnlyByLinksInsideItselfIsNotDeleted) {
  MakeDirectory("", "p");
  MakeDirectory("p", "d");
  MakeDirectory("p/d", "e");
  // The one link to d sits below d. Moving d into that place would make it its own descendant and
  // cut the subtree off from the root, so Rmdir must refuse with B_LINK_LIMIT and change nothing.
  MakeLink("p/d/e", "back", "p/d");
  std::string before = consistency::VolumeSnapshot(volume);
  EXPECT_EQ(Rmdir("p/d"), B_LINK_LIMIT) << LogText();
  EXPECT_EQ(consistency::VolumeSnapshot(volume), before);
  EXPECT_TRUE(LogContains("There would be some orphaned files"));
}

TEST_F(DeleteTest, AnUnlinkedOpenFileStaysUsableUntilItsLastClose) {
  MakeDirectory("", "d");
  MakeFileWith("d", "f", "before");
  FSO* f = At("d/f");
  OpenFile first = OpenForTest("d/f");
  OpenFile second = OpenForTest("d/f");
  ASSERT_EQ(Unlink("d/f"), B_OK) << LogText();
  EXPECT_FALSE(Exists("d/f"));
  // The object has left the tree but lives on through its two open handles; its path is then shown
  // under the name kept for objects without parents.
  EXPECT_EQ(f->mainParent, nullptr);
  EXPECT_TRUE(kernel::VnodeIsRemoved(volume->nsid, VnodeIDOf(f)));
  EXPECT_EQ(TruePath(f), std::string("/") + g_NoParentsDirectoryName + "/f");

  WriteText(first, std::string(3000, 'y'));
  EXPECT_EQ(ReadText(second), std::string(3000, 'y'));
  // The unlinked file still occupies the pool: the 3000 new bytes replaced the 6 of "before".
  EXPECT_EQ(DataAndAttributeBytes(volume), 3000);
  CloseForTest(&first);
  ExpectConsistent("after the first close");
  // The first close must not destroy the file, because the second handle still uses it.
  EXPECT_TRUE(IsValidFSO(f));
  EXPECT_EQ(ReadText(second), std::string(3000, 'y'));
  CloseForTest(&second);
  ExpectConsistent("after the last close");
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(f)), -1);  // destroyed and forgotten
  EXPECT_EQ(DataAndAttributeBytes(volume), 0);
  ASSERT_EQ(Rmdir("d"), B_OK) << LogText();
  EXPECT_EQ(PoolBytes(), freshPoolBytes);
}

TEST_F(DeleteTest, WriteAccessToTheDirectoryIsNeeded) {
  MakeDirectory("", "locked", 0555);
  MakeFile("locked", "f");
  FSO* lockedDir = At("locked");
  // The directory is given to the very user who will try, so the refusal comes from the missing w
  // bit in 0555 and not from being a stranger to it.
  lockedDir->uid = 1000;
  lockedDir->gid = 1000;
  host.SetIdentity(1000, 1000);
  EXPECT_EQ(Unlink("locked/f"), B_PERMISSION_DENIED);
  EXPECT_TRUE(Exists("locked/f"));
  host.SetIdentity(0, 0);  // user 0 may write anywhere
  EXPECT_EQ(Unlink("locked/f"), B_OK) << LogText();
  host.ClearIdentity();
}
