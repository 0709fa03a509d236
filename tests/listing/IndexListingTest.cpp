// Listings of an index opened like a directory (its keys), of the indices
// directory, and of an object's attribute names.
#include <string>
#include <vector>

#include "ListingFixture.h"

namespace {

// Checks listings by building an index, the indices directory or an object's attributes, reading
// them through the host, and comparing names, vnode ids and parent ids with the objects made.
// Index keys go straight into the index's tree with the object's address as the value, so a test
// picks exact key texts and can plant a record that isn't live. Index listings are read by path
// and start with two dot entries; the other two kinds use an open, read, close sequence and have
// none. The trees hold bare addresses, so a record on a test's stack is taken out again before the
// test ends.
class IndexListingTest : public ListingFixture {
 protected:
  // A failed ASSERT here leaves only this helper, not the test that called it; the test goes on
  // and fails later on the missing key.
  static void AddTextKey(FSO* index, const std::string& text, FSO* object) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, text.c_str());
    ASSERT_EQ(AVLDupAdd(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(object)), 0);
  }
  // One key can stand for several objects, so the entry to delete is named by key and address
  // together. The address is used only as a number, never followed here.
  static void RemoveTextKey(FSO* index, const std::string& text, const void* object) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, text.c_str());
    EXPECT_TRUE(AVLDupDelete(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(object)));
  }
  // The tree part of a listing (the dot entries dropped).
  std::vector<DirEntry> Keys(const std::string& path, int32_t count = 64) {
    std::vector<DirEntry> entries = ListDirectory(path, count);
    EXPECT_GE(entries.size(), 2u);
    // The EXPECT above doesn't stop the function, and ASSERT can't be used in one that returns a
    // value, so this guard keeps the indexing and the erase in range.
    if (entries.size() >= 2) {
      EXPECT_EQ(entries[0].name, ".");
      EXPECT_EQ(entries[1].name, "..");
      entries.erase(entries.begin(), entries.begin() + 2);
    }
    return entries;
  }
};

TEST_F(IndexListingTest, TextKeysShowTheirObjectUnlessTooLong) {
  FSO* index = MakeIndex("tags", B_STRING_TYPE);
  FSO* one = MakeFile("/", "one");
  FSO* two = MakeFile("/", "two");
  const std::string longest(245, 'k');  // 245 + " #XXXXXXXX" = 255 bytes
  const std::string tooLong(246, 'l');
  AddTextKey(index, "blue", one);
  AddTextKey(index, "blue", two);
  AddTextKey(index, longest, one);
  // With the ten-character suffix this would be 246 + 10 = 256 bytes, one too many, so the key is
  // shown bare. Its ino still leads to the object.
  AddTextKey(index, tooLong, two);

  std::vector<DirEntry> entries = ListDirectory("/.Indices/tags");
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].ino, VnodeIDOf(index));
  EXPECT_EQ(entries[1].ino, VnodeIDOf(IndicesDirectory()));
  // Entries under one key come in order of their object addresses, and which file got the lower
  // address isn't known beforehand.
  FSO* firstBlue = one < two ? one : two;
  FSO* secondBlue = one < two ? two : one;
  const std::vector<std::string> names = {"blue #" + Hex8(firstBlue), "blue #" + Hex8(secondBlue),
                                          longest + " #" + Hex8(one), tooLong};
  const std::vector<FSO*> objects = {firstBlue, secondBlue, one, two};
  for (size_t i = 0; i < names.size(); i++) {
    const DirEntry& entry = entries[2 + i];
    EXPECT_EQ(entry.name, names[i]);
    EXPECT_EQ(entry.ino, VnodeIDOf(objects[i], VIEW_FAKE_SYMBOLIC_LINK));
    EXPECT_EQ(entry.pino, VnodeIDOf(index));
  }
  // One record per call walks entries of one key by their objects, too.
  EXPECT_EQ(Names(Keys("/.Indices/tags", 1)), names);
}

TEST_F(IndexListingTest, NumberKeysAreShownInTheirTextForm) {
  FSO* index = MakeIndex("priority", B_INT32_TYPE);
  FSO* file = MakeFile("/", "file");
  // Added out of order. -5 must come first, which holds only if keys compare as signed numbers; as
  // unsigned it would come last.
  for (int32_t key : {70, -5, 3}) AddLongKey(index, key, file);
  std::vector<std::string> expected;
  for (const char* key : {"-5", "3", "70"}) expected.push_back(std::string(key) + " #" + Hex8(file));
  for (int32_t count : {1, 64}) EXPECT_EQ(Names(Keys("/.Indices/priority", count)), expected);
}

// A cut key text would sort before the key it came from; continuing after
// it would return that key again, for ever.
TEST_F(IndexListingTest, KeysLongerThanANameContinueByTheWholeKey) {
  FSO* index = MakeIndex("notes", B_STRING_TYPE);
  std::vector<FSO*> files;
  // The keys differ only in character 301, so all three cut names are the same and only the ino
  // tells which key an entry came from.
  const std::string stem(300, 'x');
  for (const char* last : {"a", "b", "c"}) {
    files.push_back(MakeFile("/", last));
    AddTextKey(index, stem + last, files.back());
  }
  // Measured after the keys are in the tree, so that only memory left over from the listing could
  // change the figure.
  size_t bytesBefore = PoolBytes();
  std::vector<DirEntry> keys = Keys("/.Indices/notes", 1);
  ASSERT_EQ(keys.size(), 3u);
  for (size_t i = 0; i < keys.size(); i++) {
    EXPECT_EQ(keys[i].ino, VnodeIDOf(files[i], VIEW_FAKE_SYMBOLIC_LINK));
    EXPECT_EQ(keys[i].name.size(), 255u);  // cut, ending in "..."
    EXPECT_EQ(keys[i].name.substr(252), "...");
  }
  EXPECT_EQ(PoolBytes(), bytesBefore);  // the cookie's key copies went with it
}

TEST_F(IndexListingTest, EntriesNamingDeadRecordsAreSkipped) {
  FSO* index = MakeIndex("tags", B_STRING_TYPE);
  FSO* file = MakeFile("/", "file");
  FSO dead = CorruptCopyOf(file);  // a record kept dead: its stamp is broken
  AddTextKey(index, "green", &dead);
  AddTextKey(index, "red", file);
  std::vector<DirEntry> keys = Keys("/.Indices/tags");
  // Taken out before the check, because the tree holds the address of a local variable. "green"
  // sorts before "red", so the listing had to step over the dead record to reach the live one.
  RemoveTextKey(index, "green", &dead);
  EXPECT_EQ(Names(keys), (std::vector<std::string>{"red #" + Hex8(file)}));
}

TEST_F(IndexListingTest, IndicesDirectoryListsOnlyIndicesWithoutDotEntries) {
  FSO* directory = IndicesDirectory();
  FSO* tags = MakeIndex("tags", B_STRING_TYPE);
  FSO* artist = MakeIndex("Artist", B_STRING_TYPE);
  // A plain file among the indices: a live record, but of the wrong kind. The dead copy below is
  // the other kind of entry to be skipped.
  FSO* stray = AllocateFileFSO(volume, "stray file");
  ASSERT_NE(stray, nullptr);
  ASSERT_EQ(AddFreshFSOToDirectory(volume, stray, directory), B_OK);
  FSO dead = CorruptCopyOf(tags);
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, "dead index");
  ASSERT_EQ(AVLDupAdd(directory->directory.entries, &key, reinterpret_cast<uintptr_t>(&dead)), 0);
  int referencesBefore = Held(directory);

  // In key order "dead index" falls after "Artist" and "stray file" before "tags". At one record
  // per call, the reading has to get past each of them and still deliver the index behind it.
  for (int32_t count : {1, 2, 64}) {
    SCOPED_TRACE("count " + std::to_string(count));
    OpenListing listing;
    ASSERT_EQ(host.OpenIndices(&listing), B_OK) << LogText();
    std::vector<DirEntry> entries;
    ASSERT_EQ(host.ReadRestOfListing(listing, &entries, count, 4096, kMaxEntries), B_OK);
    // Capitals sort first, as names compare by byte value. The three names in the middle were not
    // made by this test.
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"Artist", "last_modified", "name", "size", "tags"}));
    if (entries.size() == 5) {
      EXPECT_EQ(entries[0].ino, VnodeIDOf(artist));
      EXPECT_EQ(entries[4].ino, VnodeIDOf(tags));
      for (const DirEntry& entry : entries) EXPECT_EQ(entry.pino, VnodeIDOf(directory));
    }
    // Rewinding starts at the first index; there are no dot entries to come back to.
    ASSERT_EQ(host.RewindListing(listing), B_OK);
    ASSERT_EQ(host.ReadListing(listing, 1, 4096, &entries), B_OK);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"Artist"}));
    EXPECT_EQ(Held(directory), referencesBefore + 1);  // the cookie keeps the directory loaded
    EXPECT_EQ(host.CloseListing(&listing), B_OK);
    EXPECT_EQ(Held(directory), referencesBefore);
  }
  EXPECT_TRUE(AVLDupDelete(directory->directory.entries, &key, reinterpret_cast<uintptr_t>(&dead)));
  // Put the stray file where unmount finds it.
  ASSERT_EQ(RemoveFSOFromDirectory(volume, stray, directory), B_OK);
  ASSERT_EQ(AddFreshFSOToDirectory(volume, stray, root), B_OK);
}

TEST_F(IndexListingTest, OpeningTheIndicesDirectoryFailsCleanlyWithoutOne) {
  FSO* directory = IndicesDirectory();
  ASSERT_EQ(RemoveFSOFromDirectory(volume, directory, root), B_OK);
  OpenListing listing;
  status_t status = host.OpenIndices(&listing);
  // Put back before the checks, so the volume has its indices directory again whatever they find.
  ASSERT_EQ(AddFreshFSOToDirectory(volume, directory, root), B_OK);
  EXPECT_EQ(status, B_ENTRY_NOT_FOUND);
  EXPECT_TRUE(LogContains("KOMU_open_indexdir: Can't find indices directory named \".Indices\".")) << LogText();
  // The failed open must not leave a reference behind.
  EXPECT_EQ(Held(directory), 0);
}

TEST_F(IndexListingTest, AttributeListingsShowNamesWithoutVnodes) {
  FSO* file = MakeFile("/", "file");
  FSO* directory = MakeDirectory("/", "dir");
  FSO* link = MakeSymlink("/", "symlink", "file");
  FSO* qelt = MakeLink("/", "qelt", "/file");
  MakeIndex("tags", B_STRING_TYPE);
  // Objects of every kind without attributes list nothing, and answer 0.
  for (const char* path : {"/file", "/dir", "/symlink", "/qelt", "/.Indices/tags", "/"}) {
    SCOPED_TRACE(path);
    OpenListing listing = OpenAttributes(path);
    // The second call shows that reading on at the end gives B_OK and nothing again, not an error.
    for (int call = 0; call < 2; call++) {
      std::vector<DirEntry> piece;
      EXPECT_EQ(host.ReadListing(listing, 8, 4096, &piece), B_OK);
      EXPECT_TRUE(piece.empty());
    }
    EXPECT_EQ(host.CloseListing(&listing), B_OK);
  }

  const std::vector<std::string> names = {"Album", "BEOS:TYPE", "rating", "z"};
  for (FSO* fso : {file, directory, link, qelt}) {
    // Written from "z" back to "Album", so a listing in sorted order can't merely be echoing the
    // order of writing.
    for (auto it = names.rbegin(); it != names.rend(); ++it) PutTextAttribute(fso, *it, "value of " + *it);
  }
  for (const char* path : {"/file", "/dir", "/symlink", "/qelt"}) {
    SCOPED_TRACE(path);
    FSO* fso = At(path);
    std::vector<DirEntry> entries = ListAttributes(path);
    EXPECT_EQ(Names(entries), names);
    for (const DirEntry& entry : entries) {
      // An attribute has no vnode of its own, so ino and dev are zero, while the parent fields
      // name the object that carries it.
      EXPECT_EQ(entry.ino, 0);
      EXPECT_EQ(entry.dev, 0);
      EXPECT_EQ(entry.pdev, volume->nsid);
      EXPECT_EQ(entry.pino, VnodeIDOf(fso));
    }
  }
  // Attributes removed while listed: the rest still comes once each.
  OpenListing listing = OpenAttributes("/file");
  std::vector<DirEntry> first;
  ASSERT_EQ(host.ReadListing(listing, 2, 4096, &first), B_OK);
  ASSERT_EQ(Names(first), (std::vector<std::string>{"Album", "BEOS:TYPE"}));
  // This was the last name returned, so the position must survive the loss of its attribute.
  // "rating" had not been returned yet and must not turn up.
  DropAttribute(file, "BEOS:TYPE");
  DropAttribute(file, "rating");
  // "A-before" sorts before "Album", behind the position, and stays unseen. "after" follows
  // "BEOS:TYPE", since small letters sort after capitals, and must appear.
  PutTextAttribute(file, "A-before", "x");
  PutTextAttribute(file, "after", "y");
  std::vector<DirEntry> rest;
  ASSERT_EQ(host.ReadRestOfListing(listing, &rest, 1, 4096, kMaxEntries), B_OK);
  EXPECT_EQ(Names(rest), (std::vector<std::string>{"after", "z"}));
  EXPECT_EQ(host.CloseListing(&listing), B_OK);
}

}  // namespace
