// Renames with flags. An exchange: the objects under two names trade places
// whatever their kinds, within and between directories, keeping their
// contents and links, with the name index, dates and notifications that two
// renames give; the refusals (a missing name, a directory into its own
// subtree, the objects the volume needs in place) change nothing. A
// whiteout: the renamed object's old name names a new character device 0/0
// of mode 0, owned by the caller, in the same step.
#include <gtest/gtest.h>

#include <functional>

#include "namespace/RenameFixture.h"

// Each test builds its objects on a newly mounted volume, so snapshots, pool bytes and object
// counts depend on nothing from an earlier test or case. The inherited path helpers also run the
// consistency checker after every operation, including the refused ones.
class RenameFlagsTest : public RenameFixture {
 protected:
  // Walks the whole key tree and needs key and object to match in the same entry. Looking for the
  // name alone would not do, because another object may be filed under it, as happens after an
  // exchange.
  static bool NameIndexHas(DiskVolume* v, const std::string& name, const FSO* fso) {
    for (const auto& [key, value] : consistency::TreeEntries(consistency::NameIndexOf(v)->index.keyTree)) {
      if (key == name && value == fso) return true;
    }
    return false;
  }

  // A fresh volume holding the directories p, q and r.
  void Fresh() {
    // Remount replaces both volume and root, so object pointers and vnode IDs taken before this
    // call must not be used after it.
    Remount();
    for (const char* dir : {"p", "q", "r"}) MakeDirectory("", dir);
  }

  // The snapshot shows changes to the volume's state, and the byte count shows memory left behind
  // or given back. Take both values after the objects are built and just before the operation.
  void ExpectUnchanged(const std::string& before, size_t bytesBefore, const std::string& what) {
    EXPECT_EQ(consistency::VolumeSnapshot(volume), before) << what << "\n" << LogText();
    EXPECT_EQ(PoolBytes(), bytesBefore) << what;
  }
};

namespace {

struct ExchangeCase {
  const char* what;
  std::function<void()> build;  // makes the objects at first and second
  const char* first;
  const char* second;
};

}  // namespace

TEST_F(RenameFlagsTest, AnExchangeTradesObjectsOfAnyKind) {
  // The two last path components must differ in every case. With p/x and q/x the checks below
  // would demand that the index both holds and lacks x for the first object.
  const ExchangeCase cases[] = {
      {"two files in one directory",
       [this] {
         MakeFileWith("p", "a", "A");
         MakeFileWith("p", "b", "B");
       },
       "p/a", "p/b"},
      {"a file and a directory in two directories",
       [this] {
         MakeFileWith("p", "file", "F");
         MakeDirectory("q", "dir");
         MakeDirectory("q/dir", "sub");
       },
       "p/file", "q/dir"},
      {"two directories, one inside the other's sibling",
       [this] {
         MakeDirectory("p", "outer");
         MakeDirectory("p/outer", "deep");
         MakeDirectory("p/outer/deep", "deeper");
         MakeDirectory("q", "other");
       },
       "p/outer/deep", "q/other"},
      {"a symbolic link and a QELT link",
       [this] {
         MakeFileWith("r", "target", "T");
         ASSERT_EQ(host.Symlink(VnidOf("p"), "sym", "/elsewhere"), B_OK);
         MakeLink("q", "qelt", "r/target");
       },
       "p/sym", "q/qelt"},
      {"a file that a link keeps and a directory that a link points at",
       [this] {
         MakeFileWith("p", "kept", "K");
         MakeLink("r", "to-kept", "p/kept");
         MakeDirectory("q", "pointed-at");
         MakeLink("r", "to-dir", "q/pointed-at");
       },
       "p/kept", "q/pointed-at"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    c.build();
    // Both objects are looked up before the exchange, because afterwards each path leads to the
    // other one.
    FSO* first = At(c.first);
    FSO* second = At(c.second);
    FSO* firstParent = first->mainParent;
    FSO* secondParent = second->mainParent;
    // Only the address of each link array is kept, so the later comparison also fails if the
    // exchange swaps or reallocates the arrays.
    FSO** firstLinks = first->extraParents;
    FSO** secondLinks = second->extraParents;
    const std::string firstName = NameOf(c.first), secondName = NameOf(c.second);
    const int64_t firstModified = first->modificationDate, secondModified = second->modificationDate;
    const size_t bytesBefore = PoolBytes();
    const int64_t before = kernel::real_time_clock_usecs();
    // Lets the kernel clock move past the time just noted, since the date checks below are strict
    // and would fail on an equal time.
    kernel::snooze(1000);
    kernel::ClearNotifications();

    ASSERT_EQ(Exchange(c.first, c.second), B_OK) << LogText();

    EXPECT_EQ(At(c.first), second);
    EXPECT_EQ(At(c.second), first);
    EXPECT_EQ(first->trueName, secondName);
    EXPECT_EQ(second->trueName, firstName);
    // When both names are in one directory, as with p/a and p/b, the two parents are the same
    // object and these two checks cannot tell a trade from none; the path, name and index checks
    // do that.
    EXPECT_EQ(first->mainParent, secondParent);
    EXPECT_EQ(second->mainParent, firstParent);
    EXPECT_EQ(first->extraParents, firstLinks) << "the links stay as they were";
    EXPECT_EQ(second->extraParents, secondLinks);
    EXPECT_TRUE(NameIndexHas(volume, secondName, first));
    EXPECT_TRUE(NameIndexHas(volume, firstName, second));
    EXPECT_FALSE(NameIndexHas(volume, firstName, first));
    EXPECT_FALSE(NameIndexHas(volume, secondName, second));
    for (FSO* object : {first, second}) EXPECT_GT(object->statusChangeDate, before);
    for (FSO* directory : {firstParent, secondParent}) {
      EXPECT_GT(directory->statusChangeDate, before);
      EXPECT_GT(directory->accessDate, before);
    }
    // An exchange changes names, not contents, so the objects keep their modification dates while
    // their status change dates move.
    EXPECT_EQ(first->modificationDate, firstModified);
    EXPECT_EQ(second->modificationDate, secondModified);
    // The names trade their lengths; nothing else stays behind.
    EXPECT_EQ(PoolBytes(), bytesBefore);
    std::vector<kernel::Notification> notes = EntryNotifications();
    ASSERT_EQ(notes.size(), 2u);
    // For p/file and q/dir, the first note says that the file went from p to q and is now called
    // dir; the second says that the directory went from q to p and is now called file. The order
    // is part of the check.
    ExpectEntryNote(notes[0], B_ENTRY_MOVED, VnodeIDOf(firstParent), VnodeIDOf(secondParent), VnodeIDOf(first),
                    secondName);
    ExpectEntryNote(notes[1], B_ENTRY_MOVED, VnodeIDOf(secondParent), VnodeIDOf(firstParent), VnodeIDOf(second),
                    firstName);
  }
}

TEST_F(RenameFlagsTest, AFileTradedForADirectoryKeepsItsContentsAndTheDirectoryItsEntries) {
  Fresh();
  MakeFileWith("p", "file", "contents");
  FSO* dir = MakeDirectory("q", "dir");
  FSO* inside = MakeFileWith("q/dir", "inside", "i");
  ASSERT_EQ(Exchange("p/file", "q/dir"), B_OK) << LogText();
  EXPECT_EQ(ContentsOf("q/dir"), "contents");
  EXPECT_EQ(At("p/file"), dir);
  // The inner file was never moved itself: its path changes only because the directory holding it
  // now answers to p/file.
  EXPECT_EQ(At("p/file/inside"), inside);
  EXPECT_EQ(ContentsOf("p/file/inside"), "i");
  // And back again: the volume is as it was.
  ASSERT_EQ(Exchange("p/file", "q/dir"), B_OK) << LogText();
  // The same call undoes itself, since it names two places and not two objects.
  EXPECT_EQ(At("q/dir/inside"), inside);
  EXPECT_EQ(ContentsOf("p/file"), "contents");
}

namespace {

struct RefusalCase {
  const char* what;
  const char* first;
  const char* second;
  status_t status;
};

}  // namespace

TEST_F(RenameFlagsTest, ARefusedExchangeChangesNothing) {
  // Both orders of ancestor and descendant are listed, since either argument may be the ancestor.
  // Trading p/d with p/d/e/f would put d inside its own child e and cut both off from the root. In
  // the missing cases the parent directory exists, so only the last name fails to resolve.
  const RefusalCase cases[] = {
      {"a missing first name", "p/missing", "p/a", B_ENTRY_NOT_FOUND},
      {"a missing second name", "p/a", "q/missing", B_ENTRY_NOT_FOUND},
      {"a directory into its own subtree", "p/d", "p/d/e/f", B_BAD_VALUE},
      {"a directory's descendant onto it", "p/d/e/f", "p/d", B_BAD_VALUE},
      {"a directory into itself", "p/d", "p/d/e", B_BAD_VALUE},
      {"the indices directory", ".Indices", "p/a", B_NOT_ALLOWED},
      {"an index", "p/a", ".Indices/name", B_NOT_ALLOWED},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    MakeFileWith("p", "a", "A");
    MakeDirectory("p", "d");
    MakeDirectory("p/d", "e");
    MakeFileWith("p/d/e", "f", "F");
    const std::string before = consistency::VolumeSnapshot(volume);
    const size_t bytesBefore = PoolBytes();
    kernel::ClearNotifications();
    EXPECT_EQ(Exchange(c.first, c.second), c.status) << LogText();
    ExpectUnchanged(before, bytesBefore, c.what);
    // Watchers must not hear of a refused exchange, so the list is checked besides the snapshot.
    EXPECT_TRUE(EntryNotifications().empty());
  }
}

TEST_F(RenameFlagsTest, ANameExchangedWithItselfChangesNothing) {
  Fresh();
  MakeFileWith("p", "a", "A");
  const std::string before = consistency::VolumeSnapshot(volume);
  const size_t bytesBefore = PoolBytes();
  kernel::ClearNotifications();
  // The answer is success, so the status alone cannot show that nothing happened; the checks after
  // it do.
  EXPECT_EQ(Exchange("p/a", "p/a"), B_OK) << LogText();
  ExpectUnchanged(before, bytesBefore, "p/a with itself");
  EXPECT_TRUE(EntryNotifications().empty());
}

TEST_F(RenameFlagsTest, FlagsTheVolumeDoesNotOfferAreRefused) {
  Fresh();
  MakeFileWith("p", "a", "A");
  MakeFileWith("p", "b", "B");
  const std::string before = consistency::VolumeSnapshot(volume);
  // An exchange needs objects under both names, while no-replace wants the second name free and a
  // whiteout wants the first one vacated. Both p/a and p/b exist, so a missing name cannot cause
  // the refusal.
  for (uint32_t flags : {KOMU_RENAME_EXCHANGE | KOMU_RENAME_NOREPLACE, KOMU_RENAME_EXCHANGE | KOMU_RENAME_WHITEOUT,
                         8u}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(RenameWithFlags("p/a", "p/b", flags), B_BAD_VALUE);
    EXPECT_EQ(consistency::VolumeSnapshot(volume), before);
  }
}

namespace {

struct WhiteoutCase {
  const char* what;
  std::function<void()> build;
  const char* from;
  const char* to;
  uint32_t flags;
};

}  // namespace

TEST_F(RenameFlagsTest, AWhiteoutTakesTheOldNameInTheSameStep) {
  const WhiteoutCase cases[] = {
      {"a file within its directory", [this] { MakeFileWith("p", "a", "A"); }, "p/a", "p/b",
       KOMU_RENAME_WHITEOUT},
      {"a file into another directory", [this] { MakeFileWith("p", "a", "A"); }, "p/a", "q/a",
       KOMU_RENAME_WHITEOUT},
      {"a file over another",
       [this] {
         MakeFileWith("p", "a", "A");
         MakeFileWith("q", "old", "O");
       },
       "p/a", "q/old", KOMU_RENAME_WHITEOUT},
      {"a directory, to a free name only",
       [this] {
         MakeDirectory("p", "d");
         MakeFileWith("p/d", "inside", "I");
       },
       "p/d", "q/d", KOMU_RENAME_WHITEOUT | KOMU_RENAME_NOREPLACE},
  };
  for (const WhiteoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    c.build();
    FSO* moving = At(c.from);
    // Taken before the rename, because the moved object's main parent is the target directory
    // afterwards, and the whiteout must be found in the old one.
    FSO* source = moving->mainParent;
    // Group 77 differs from the group 0 set again below, so the later check can tell the caller's
    // group from a zero default.
    host.SetIdentity(0, 77);  // the superuser (as Linux requires) in a group of its own
    kernel::ClearNotifications();
    const int64_t before = kernel::real_time_clock_usecs();
    status_t status = RenameWithFlags(c.from, c.to, c.flags);
    // Set back before the assertion, which may leave the test, and before the next case builds its
    // objects.
    host.SetIdentity(0, 0);
    ASSERT_EQ(status, B_OK) << LogText();
    EXPECT_EQ(At(c.to), moving);
    FSO* whiteout = At(c.from);
    ASSERT_NE(whiteout, moving);
    EXPECT_EQ(whiteout->kind, FSO_KIND_FILE);
    EXPECT_EQ(whiteout->mode, S_IFCHR_BITS) << "a character device with no permissions";
    EXPECT_EQ(whiteout->file.deviceNumber, 0u);
    EXPECT_EQ(whiteout->uid, 0u);
    EXPECT_EQ(whiteout->gid, 77u);
    // Equality is allowed here, as nothing makes the clock advance between noting the time and the
    // rename.
    EXPECT_GE(whiteout->creationDate, before);
    EXPECT_EQ(whiteout->mainParent, source);
    EXPECT_TRUE(NameIndexHas(volume, NameOf(c.from), whiteout));
    komuhost::Volume::StatInfo st;
    ASSERT_EQ(host.Stat(VnodeIDOf(whiteout), &st), B_OK);
    EXPECT_EQ(st.mode, S_IFCHR_BITS);
    EXPECT_EQ(st.rdev, 0);
    EXPECT_EQ(st.nlink, 1);
    EXPECT_EQ(st.size, 0);
    bool created = false;
    // Looks for one matching note instead of comparing the whole list, because the cases differ in
    // what else they report, such as a replaced file.
    for (const kernel::Notification& note : EntryNotifications()) {
      if (note.op == B_ENTRY_CREATED && note.vnidA == VnodeIDOf(source) && note.vnidC == VnodeIDOf(whiteout) &&
          note.name == NameOf(c.from)) {
        created = true;
      }
    }
    EXPECT_TRUE(created);
    // A whiteout goes as any file does.
    EXPECT_EQ(Unlink(c.from), B_OK) << LogText();
  }
}

TEST_F(RenameFlagsTest, ARenameWhoseWhiteoutFindsNoRoomChangesNothing) {
  Fresh();
  MakeFileWith("p", "a", "A");
  // The limit equals the present count, so with n objects the whiteout would be number n + 1 and
  // is refused. It must be set after p/a is made.
  ASSERT_EQ(host.SetObjectLimit(volume->objectCount), B_OK) << LogText();
  const std::string before = consistency::VolumeSnapshot(volume);
  const size_t bytesBefore = PoolBytes();
  EXPECT_EQ(RenameWithFlags("p/a", "q/a", KOMU_RENAME_WHITEOUT), B_DEVICE_FULL);
  ExpectUnchanged(before, bytesBefore, "at the object limit");
  // Passing under the same limit shows that the whiteout caused the refusal, and that the failed
  // attempt left p/a ready to be renamed.
  EXPECT_EQ(Rename("p/a", "q/a"), B_OK) << "a rename alone needs no new object";
}
