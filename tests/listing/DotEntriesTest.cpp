// The dot entries of a directory listing: ".", "..", and one name of three
// or more periods per extra parent (a QELT link pointing at the directory),
// shown as the fake symbolic link view of the directory that holds the link.
#include <string>
#include <vector>

#include "ListingFixture.h"

namespace {

class DotEntriesTest : public ListingFixture {
 protected:
  // The dot entries at the start of a listing of path.
  std::vector<DirEntry> DotEntries(const std::string& path, int32_t count = 64) {
    std::vector<DirEntry> dots;
    for (const DirEntry& entry : ListDirectory(path, count)) {
      if (entry.name.find_first_not_of('.') == std::string::npos) dots.push_back(entry);
    }
    return dots;
  }
};

TEST_F(DotEntriesTest, EachExtraParentShowsTheDirectoryHoldingItsLink) {
  FSO* target = MakeDirectory("/", "target");
  MakeFile("/target", "child");
  std::vector<FSO*> holders;
  for (int parents = 0; parents <= 5; parents++) {
    SCOPED_TRACE(std::to_string(parents) + " extra parents");
    std::vector<DirEntry> dots = DotEntries("/target");
    ASSERT_EQ(dots.size(), 2u + static_cast<size_t>(parents));
    EXPECT_EQ(dots[0].ino, VnodeIDOf(target));
    EXPECT_EQ(dots[1].ino, VnodeIDOf(root));
    for (int i = 0; i < parents; i++) {
      EXPECT_EQ(dots[2 + i].name, std::string(static_cast<size_t>(3 + i), '.'));
      EXPECT_EQ(dots[2 + i].ino, VnodeIDOf(holders[i], VIEW_FAKE_SYMBOLIC_LINK));
    }
    for (const DirEntry& entry : dots) EXPECT_EQ(entry.pino, VnodeIDOf(target));
    // One more link, in a directory of its own.
    std::string holderName = "holder" + std::to_string(parents);
    holders.push_back(MakeDirectory("/", holderName.c_str()));
    MakeLink("/" + holderName, "link", "/target");
  }
  // Read one record per call, the dot entries carry over between calls too.
  EXPECT_EQ(Names(ListDirectory("/target", 1)), Names(ListDirectory("/target", 100)));
  EXPECT_EQ(ListDirectory("/target", 1).back().name, "child");
}

TEST_F(DotEntriesTest, DotEntriesEndAfterTwoHundredFiftyFourPeriods) {
  MakeDirectory("/", "target");
  MakeDirectory("/", "links");
  FSO* links = At("/links");
  for (int i = 0; i < 260; i++) MakeLink("/links", ("l" + std::to_string(i)).c_str(), "/target");
  std::vector<DirEntry> dots = DotEntries("/target", 7);
  ASSERT_EQ(dots.size(), 254u);  // ".", ".." and 252 extra parents
  for (size_t i = 0; i < dots.size(); i++) EXPECT_EQ(dots[i].name.size(), i + 1);
  EXPECT_EQ(dots.back().ino, VnodeIDOf(links, VIEW_FAKE_SYMBOLIC_LINK));
}

TEST_F(DotEntriesTest, ALinkFailingTheStampTestShowsTheRoot) {
  ExpectBugLines("is a corrupt link");
  FSO* target = MakeDirectory("/", "target");
  FSO* first = MakeDirectory("/", "first");
  FSO* third = MakeDirectory("/", "third");
  MakeDirectory("/", "second");
  MakeLink("/first", "link", "/target");
  MakeLink("/second", "link", "/target");
  MakeLink("/third", "link", "/target");
  ASSERT_NE(target->extraParents, nullptr);
  // The second link's place names a record whose stamp is broken.
  FSO* realLink = target->extraParents[1];
  FSO corrupt = CorruptCopyOf(realLink);
  target->extraParents[1] = &corrupt;
  std::vector<DirEntry> dots = DotEntries("/target");
  target->extraParents[1] = realLink;

  ASSERT_EQ(Names(dots), (std::vector<std::string>{".", "..", "...", "....", "....."}));
  EXPECT_EQ(dots[2].ino, VnodeIDOf(first, VIEW_FAKE_SYMBOLIC_LINK));
  EXPECT_EQ(dots[3].ino, VnodeIDOf(root, VIEW_FAKE_SYMBOLIC_LINK));
  EXPECT_EQ(dots[4].ino, VnodeIDOf(third, VIEW_FAKE_SYMBOLIC_LINK));
  EXPECT_TRUE(LogContains("Bug!  Extra parent number 1 of")) << LogText();
}

TEST_F(DotEntriesTest, AnObjectWithoutMainParentHasOnlyItself) {
  FSO* target = MakeDirectory("/", "target");
  MakeFile("/target", "child");
  MakeDirectory("/", "holder");
  MakeLink("/holder", "link", "/target");
  // As for a directory deleted while open: no main parent, so no ".." and
  // no extra-parent names either.
  OpenListing listing = OpenDirectory("/target");
  FSO* mainParent = target->mainParent;
  target->mainParent = nullptr;
  std::vector<DirEntry> entries;
  status_t status = host.ReadRestOfListing(listing, &entries);
  target->mainParent = mainParent;
  EXPECT_EQ(status, B_OK);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{".", "child"}));
  EXPECT_EQ(host.CloseListing(&listing), B_OK);
}

}  // namespace
