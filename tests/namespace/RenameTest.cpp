// Rename: within and between directories, over existing names, onto itself,
// into its own subtree, lookup names, name lengths, objects with extra
// parents, QELT links, placeholders for objects cut off by the move,
// permissions and the notifications with their fields.
#include <gtest/gtest.h>
#include <thread>

#include "namespace/RenameFixture.h"

// Each test builds a small tree with the fixture's helpers, renames in it, and checks the answer,
// the objects' fields and often the notifications or the log. The FSO pointers kept from the
// set-up serve as identity: At(path) equal to such a pointer shows that the object itself moved
// and was not remade. Tests of refused renames compare a VolumeSnapshot from before with one from
// after, so a refusal that changed anything fails.
class RenameTest : public RenameFixture {
 protected:
  static bool NameIndexHas(DiskVolume* v, const std::string& name, const FSO* fso) {
    // Compares key and object together, because several objects may bear the same name and a match
    // on the key alone could be another object's entry.
    for (const auto& [key, value] : consistency::TreeEntries(consistency::NameIndexOf(v)->index.keyTree)) {
      if (key == name && value == fso) return true;
    }
    return false;
  }
};

TEST_F(RenameTest, WithinADirectoryOnlyTheNameChanges) {
  FSO* p = MakeDirectory("", "p");
  FSO* a = MakeFileWith("p", "a", "data");
  // Drops the notifications of the set-up, so the single one counted below can only come from the
  // rename.
  kernel::ClearNotifications();
  ASSERT_EQ(Rename("p/a", "p/b"), B_OK) << LogText();
  EXPECT_FALSE(Exists("p/a"));
  EXPECT_EQ(At("p/b"), a);
  EXPECT_EQ(a->mainParent, p);
  EXPECT_STREQ(a->trueName, "b");
  EXPECT_TRUE(NameIndexHas(volume, "b", a));
  EXPECT_FALSE(NameIndexHas(volume, "a", a));
  EXPECT_EQ(ContentsOf("p/b"), "data");
  std::vector<kernel::Notification> notes = EntryNotifications();
  ASSERT_EQ(notes.size(), 1u);
  ExpectEntryNote(notes[0], B_ENTRY_MOVED, VnodeIDOf(p), VnodeIDOf(p), VnodeIDOf(a), "b");
}

TEST_F(RenameTest, BetweenDirectoriesSetsTheDatesOfBothAndOfTheObject) {
  FSO* p = MakeDirectory("", "p");
  FSO* q = MakeDirectory("", "q");
  FSO* f = MakeFile("p", "f");
  int64_t pModified = p->modificationDate, qModified = q->modificationDate, fModified = f->modificationDate;
  int64_t before = kernel::real_time_clock_usecs();
  // `before` is read after the creations, and the pause of 1000 microseconds moves the clock past
  // it. The strict comparisons below then can't fail because the rename fell into the same
  // microsecond.
  kernel::snooze(1000);
  kernel::ClearNotifications();
  ASSERT_EQ(Rename("p/f", "q/g"), B_OK) << LogText();
  EXPECT_EQ(At("q/g"), f);
  EXPECT_EQ(f->mainParent, q);
  for (FSO* dir : {p, q}) {
    EXPECT_GT(dir->accessDate, before);
    EXPECT_GT(dir->statusChangeDate, before);
  }
  EXPECT_GT(f->statusChangeDate, before);
  // Modification dates stay as they were, for the directories too, although both changed their
  // entries; only the access and status change dates asserted above advance.
  EXPECT_EQ(p->modificationDate, pModified);
  EXPECT_EQ(q->modificationDate, qModified);
  EXPECT_EQ(f->modificationDate, fModified);
  std::vector<kernel::Notification> notes = EntryNotifications();
  ASSERT_EQ(notes.size(), 1u);
  ExpectEntryNote(notes[0], B_ENTRY_MOVED, VnodeIDOf(p), VnodeIDOf(q), VnodeIDOf(f), "g");
}

TEST_F(RenameTest, OverAnExistingFileReplacesIt) {
  MakeDirectory("", "p");
  FSO* q = MakeDirectory("", "q");
  FSO* moving = MakeFileWith("p", "moving", "new");
  FSO* old = MakeFileWith("q", "target", "old");
  // This open handle is what keeps the replaced file's data readable once its name leads to the
  // new file; the reference count is therefore checked only after it is closed.
  OpenFile stillOpen = OpenForTest("q/target");
  kernel::ClearNotifications();
  ASSERT_EQ(Rename("p/moving", "q/target"), B_OK) << LogText();
  EXPECT_EQ(At("q/target"), moving);
  EXPECT_EQ(ContentsOf("q/target"), "new");
  EXPECT_EQ(ReadText(stillOpen), "old");  // the replaced file lives on while open
  EXPECT_EQ(old->mainParent, nullptr);
  std::vector<kernel::Notification> notes = EntryNotifications();
  ASSERT_EQ(notes.size(), 2u);
  bool removed = false, moved = false;
  // The two notifications may come in either order. The removal is matched by its directory in
  // vnidA, the move by its destination directory in vnidB.
  for (const kernel::Notification& note : notes) {
    if (note.op == B_ENTRY_REMOVED && note.vnidA == VnodeIDOf(q) && note.vnidC == VnodeIDOf(old)) removed = true;
    if (note.op == B_ENTRY_MOVED && note.vnidB == VnodeIDOf(q) && note.vnidC == VnodeIDOf(moving)) moved = true;
  }
  EXPECT_TRUE(removed && moved);
  CloseForTest(&stillOpen);
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(old)), -1);  // destroyed and forgotten
  ExpectConsistent("after closing the replaced file");
}

// Without replacing, an existing name (also the object's own) refuses the
// rename and changes nothing; a free name takes it.
TEST_F(RenameTest, WithoutReplacingAnExistingNameRefuses) {
  MakeDirectory("", "p");
  FSO* moving = MakeFileWith("p", "moving", "new");
  FSO* old = MakeFileWith("p", "target", "old");
  std::string before = consistency::VolumeSnapshot(volume);
  kernel::ClearNotifications();
  EXPECT_EQ(Rename("p/moving", "p/target", true), B_FILE_EXISTS);
  // With the last argument true even the object's own name counts as taken, while a plain rename
  // onto itself answers B_OK (see OntoItsOwnNameChangesNothing).
  EXPECT_EQ(Rename("p/moving", "p/moving", true), B_FILE_EXISTS);
  EXPECT_EQ(consistency::VolumeSnapshot(volume), before);
  EXPECT_TRUE(EntryNotifications().empty());
  EXPECT_EQ(At("p/target"), old);
  EXPECT_EQ(Rename("p/moving", "p/free", true), B_OK) << LogText();
  EXPECT_EQ(At("p/free"), moving);
}

TEST_F(RenameTest, OverDirectories) {
  MakeDirectory("", "a");
  MakeDirectory("", "empty");
  MakeDirectory("", "full");
  MakeFile("full", "x");
  std::string before = consistency::VolumeSnapshot(volume);
  // The refused rename comes first, since the successful one below uses up the name "a".
  EXPECT_EQ(Rename("a", "full"), B_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(consistency::VolumeSnapshot(volume), before);
  FSO* a = At("a");
  EXPECT_EQ(Rename("a", "empty"), B_OK) << LogText();
  EXPECT_EQ(At("empty"), a);
  EXPECT_FALSE(Exists("a"));
}

TEST_F(RenameTest, OntoItsOwnNameChangesNothing) {
  MakeDirectory("", "p");
  MakeFile("p", "f");
  std::string before = consistency::VolumeSnapshot(volume);
  kernel::ClearNotifications();
  EXPECT_EQ(Rename("p/f", "p/f"), B_OK);
  EXPECT_EQ(consistency::VolumeSnapshot(volume), before);
  EXPECT_TRUE(EntryNotifications().empty());
  // The log line shows that the engine recognised the identical source and destination instead of
  // moving the entry out and back in.
  EXPECT_TRUE(LogContains("Source and destination are the same file"));
}

TEST_F(RenameTest, IntoItsOwnSubtreeIsRefused) {
  MakeDirectory("", "a");
  MakeDirectory("a", "b");
  MakeDirectory("a/b", "c");
  MakeDirectory("", "elsewhere");
  struct Case {
    const char* to;
    // When set, a link to a is first made outside the subtree. It doesn't help: the renamed object
    // counts only through its destination, and a/b/x hangs from b, which hangs from a again.
    bool withLink;
  } cases[] = {{"a/b/c/a", false}, {"a/a", false}, {"a/b/x", true}};
  for (const Case& c : cases) {
    if (c.withLink) MakeLink("elsewhere", "toA", "a");
    std::string before = consistency::VolumeSnapshot(volume);
    // Cleared in every round, so the message about orphans must come from this case and not from
    // an earlier one.
    kernel::ClearLog();
    EXPECT_EQ(Rename("a", c.to), B_LINK_LIMIT) << c.to << "\n" << LogText();
    EXPECT_EQ(consistency::VolumeSnapshot(volume), before) << c.to;
    EXPECT_TRUE(LogContains("There would be some orphaned files")) << c.to;
  }
  // Looks at the last case's log only, as the loop clears the log before each rename.
  EXPECT_TRUE(LogContains("there are more"));
}

TEST_F(RenameTest, NameRules) {
  MakeDirectory("", "p");
  MakeIndex("colour", B_STRING_TYPE);
  MakeFile("p", "f");
  // The two sides of the length limit: 255 characters are accepted at the end of the test, 256 are
  // refused in the table.
  std::string longest(255, 'n'), tooLong(256, 'n');
  struct Case {
    std::string from, to;
    status_t expected;
  } cases[] = {
      {"p/.", "p/x", B_BAD_VALUE},         {"p/..", "p/x", B_BAD_VALUE},   {"p/f", "p/..", B_BAD_VALUE},
      {"p/f", "p/.", B_BAD_VALUE},         {"p/f", "p/....", B_BAD_VALUE}, {"p/f", "p/" + tooLong, B_NAME_TOO_LONG},
      {"p/missing", "p/x", B_ENTRY_NOT_FOUND}, {".Indices", "moved", B_NOT_ALLOWED},
      {".Indices/size", ".Indices/big", B_NOT_ALLOWED},  {".Indices/colour", ".Indices/shade", B_NOT_ALLOWED},
      {".Indices/colour", "p/colour", B_NOT_ALLOWED},
  };
  // One snapshot serves the whole table, because every case in it must be refused and leave the
  // volume alone.
  std::string before = consistency::VolumeSnapshot(volume);
  for (const Case& c : cases) {
    EXPECT_EQ(Rename(c.from, c.to), c.expected) << c.from << " -> " << c.to << "\n" << LogText();
  }
  EXPECT_EQ(consistency::VolumeSnapshot(volume), before);
  // Runs after the table, whose cases still need the source under the name p/f.
  ASSERT_EQ(Rename("p/f", "p/" + longest), B_OK) << LogText();
  EXPECT_TRUE(Exists("p/" + longest));
}

TEST_F(RenameTest, AnObjectWithExtraParentsKeepsThem) {
  MakeDirectory("", "p");
  MakeDirectory("", "q");
  MakeDirectory("", "links");
  FSO* d = MakeDirectory("p", "d");
  FSO* l1 = MakeLink("links", "l1", "p/d");
  FSO* l2 = MakeLink("links", "l2", "p/d");
  ASSERT_EQ(Rename("p/d", "q/e"), B_OK) << LogText();
  ASSERT_NE(d->extraParents, nullptr);
  // The extra parents keep the order in which the links were made, and they are the same link
  // objects as before the move.
  EXPECT_EQ(d->extraParents[0], l1);
  EXPECT_EQ(d->extraParents[1], l2);
  std::string text;
  ASSERT_EQ(host.ReadLink("links/l1", &text), B_OK);
  // The link was made while its target was p/d, yet it reads as the new path: the text follows the
  // target's present place and isn't stored at creation.
  EXPECT_EQ(text, "/RAM/q/e");
}

TEST_F(RenameTest, AQeltLinkMovesAndStillPoints) {
  MakeDirectory("", "p");
  MakeDirectory("", "q");
  FSO* f = MakeFile("p", "f");
  FSO* l = MakeLink("p", "l", "p/f");
  // Renames the link itself, not what it points at. The target's extraParents entry refers to the
  // link object, so it stays valid wherever the link goes.
  ASSERT_EQ(Rename("p/l", "q/m"), B_OK) << LogText();
  EXPECT_EQ(At("q/m"), l);
  EXPECT_EQ(l->qelt.target, f);
  ASSERT_NE(f->extraParents, nullptr);
  EXPECT_EQ(f->extraParents[0], l);
  // A link to a directory moved into that directory keeps a way to the root.
  MakeLink("", "toP", "p");
  // Unlike a rename of p into itself this works, because p still hangs from the root through its
  // own main parent and the link then hangs from p.
  ASSERT_EQ(Rename("toP", "p/toP"), B_OK) << LogText();
}

// A directory B below the renamed A with a link L elsewhere: when B comes
// before A in the engine's order (lower address), B's way through A is not
// settled yet at its turn and B takes L's place, leaving a placeholder under
// its old name in A; otherwise B stays in A.
TEST_F(RenameTest, ADirectoryBelowTheRenamedOneMayMoveToItsLink) {
  MakeDirectory("", "x");
  MakeDirectory("", "z");
  MakeDirectory("", "q");
  FSO* early = MakeDirectory("x", "b");  // made before its later parent
  FSO* a = MakeDirectory("", "a");
  // Puts b below a although b was allocated first, which gives the child the lower address that
  // this case needs.
  ASSERT_EQ(Rename("x/b", "a/b"), B_OK) << LogText();
  FSO* late = MakeDirectory("a", "c");
  MakeLink("q", "lb", "a/b");
  MakeLink("q", "lc", "a/c");
  // Checks the precondition of the test, not the engine. The comparison is on signed 32-bit
  // values, so an address with low half 0x80000000 would sort before one with 0x00000010.
  ASSERT_LT(static_cast<int32_t>(Low32(early)), static_cast<int32_t>(Low32(a)));
  ASSERT_GT(static_cast<int32_t>(Low32(late)), static_cast<int32_t>(Low32(a)));
  kernel::ClearNotifications();

  ASSERT_EQ(Rename("a", "z/a2"), B_OK) << LogText();
  EXPECT_EQ(At("q/lb"), early);  // b took its link's place
  FSO* placeholder = At("z/a2/b");
  ASSERT_TRUE(IsValidFSO(placeholder));
  EXPECT_EQ(placeholder->kind, FSO_KIND_QELT_LINK);
  // The old name in the moved directory now holds a link to b, so the path z/a2/b still leads to
  // it; its text below gives the place b took over from lb.
  EXPECT_EQ(placeholder->qelt.target, early);
  std::string text;
  ASSERT_EQ(host.ReadLink("z/a2/b", &text), B_OK);
  EXPECT_EQ(text, "/RAM/q/lb");
  EXPECT_EQ(At("z/a2/c"), late);  // c stays in a
  bool placeholderAnnounced = false;
  for (const kernel::Notification& note : EntryNotifications()) {
    if (note.op == B_ENTRY_CREATED && note.vnidC == VnodeIDOf(placeholder) && note.name == "b") {
      // The placeholder must be announced in a, the directory that holds b's old name, not in q,
      // where b went.
      placeholderAnnounced = note.vnidA == VnodeIDOf(a);
    }
  }
  EXPECT_TRUE(placeholderAnnounced);
  // The roles are swapped: lb's name is now b's main place, and the placeholder has become its
  // first extra parent.
  EXPECT_EQ(early->extraParents[0], placeholder);
}

TEST_F(RenameTest, WriteAccessToBothDirectoriesIsNeeded) {
  FSO* readOnlyDir = MakeDirectory("", "ro", 0555);
  FSO* writable = MakeDirectory("", "rw", 0777);
  MakeFile("ro", "f");
  MakeFile("rw", "g");
  // Makes user 1000 the owner of both directories, so the owner bits decide: 0555 gives no write
  // access, 0777 does.
  readOnlyDir->uid = writable->uid = 1000;
  host.SetIdentity(1000, 1000);
  std::string before = consistency::VolumeSnapshot(volume);
  EXPECT_EQ(Rename("ro/f", "rw/f"), B_PERMISSION_DENIED);
  EXPECT_EQ(Rename("rw/g", "ro/g"), B_PERMISSION_DENIED);
  EXPECT_EQ(consistency::VolumeSnapshot(volume), before);
  // The counter-check: the same user succeeds when only the writable directory is involved, so the
  // refusals above are due to "ro".
  EXPECT_EQ(Rename("rw/g", "rw/h"), B_OK) << LogText();
  host.ClearIdentity();
}

TEST_F(RenameTest, IntoADeletedDirectoryIsRefused) {
  MakeDirectory("", "gone");
  MakeFile("", "f");
  // Read while the path still resolves. After the Rmdir no path leads to the directory, so the
  // rename below has to name it by this id.
  vnode_id gone = VnidOf("gone");
  FSO* held = Hold("gone");  // as a program's working directory
  ASSERT_EQ(Rmdir("gone"), B_OK) << LogText();
  EXPECT_EQ(host.Rename(VnidOf(""), "f", gone, "f"), B_ENTRY_NOT_FOUND);
  ExpectConsistent("after the refused rename");
  EXPECT_TRUE(Exists("f"));
  // The reference must go before the pool is measured, as the removed directory occupies memory as
  // long as it is held.
  Release(held);
  ASSERT_EQ(Unlink("f"), B_OK);
  EXPECT_EQ(PoolBytes(), freshPoolBytes);
}

TEST_F(RenameTest, FailedNotificationsAreReportedAndChangeNothing) {
  MakeDirectory("", "p");
  MakeDirectory("", "q");
  FSO* f = MakeFile("p", "f");
  // Gives f a second way to the root, so that the unlink below moves it into the link's place
  // instead of destroying it.
  MakeLink("q", "l", "p/f");
  MakeFile("p", "g");
  kernel::FailNotifications(B_ERROR);
  EXPECT_EQ(Rename("p/g", "p/h"), B_OK) << LogText();
  // This one call causes two of the messages checked below, the removal of the merged link and the
  // movement of f; the rename above causes the one for the name change.
  EXPECT_EQ(Unlink("p/f"), B_OK) << LogText();
  kernel::FailNotifications(B_OK);
  EXPECT_TRUE(Exists("p/h"));
  EXPECT_EQ(At("q/l"), f);
  EXPECT_TRUE(LogContains("KOMU:RDWorkChangeMainParent: B_ENTRY_MOVED notification for name change of"));
  EXPECT_TRUE(LogContains("KOMU:RDWorkChangeMainParent: B_ENTRY_REMOVED notification for removing mergee"));
  EXPECT_TRUE(LogContains("KOMU:RDWorkChangeMainParent: B_ENTRY_MOVED notification for movement of"));
}

namespace {

class RenameNoReplaceConcurrency : public RenameFixture {};

// Two renames onto one free name at once: exactly one takes it, the other is
// told it exists, and neither file is lost.
TEST_F(RenameNoReplaceConcurrency, OnlyOneOfTwoRacingRenamesTakesAFreeName) {
  MakeDirectory("", "d");
  for (int round = 0; round < 100; ++round) {
    // A new target name in each round, so it is free when the two threads start.
    std::string target = "t" + std::to_string(round);
    MakeFile("d", ("a" + std::to_string(round)).c_str());
    MakeFile("d", ("b" + std::to_string(round)).c_str());
    vnode_id dir = VnidOf("d");
    // Both start as an error, so an answer that was never written can't pass for a success.
    status_t answers[2] = {B_ERROR, B_ERROR};
    const std::string names[2] = {"a" + std::to_string(round), "b" + std::to_string(round)};
    // Captures by reference, which is sound because both threads are joined within the round; each
    // writes only its own element of answers.
    auto rename = [&](int i) { answers[i] = host.Rename(dir, names[i].c_str(), dir, target.c_str(), true); };
    std::thread first(rename, 0);
    std::thread second(rename, 1);
    // Both joins come before the first ASSERT: leaving the test with a thread still joinable would
    // terminate the program.
    first.join();
    second.join();
    ASSERT_EQ((answers[0] == B_OK) + (answers[1] == B_OK), 1) << answers[0] << " " << answers[1] << LogText();
    EXPECT_EQ(answers[0] == B_OK ? answers[1] : answers[0], B_FILE_EXISTS);
    // Exactly one source name may be left: the winner's is gone and the loser's is still there.
    // Equal results would mean a lost file or a rename that didn't take place.
    EXPECT_NE(Exists("d/a" + std::to_string(round)), Exists("d/b" + std::to_string(round)));
  }
  ExpectConsistent("after the races");
}

}  // namespace
