// Reading directory listings in pieces: the records, the count and buffer
// limits, the end of a listing, rewinding, closing and the access date.
#include <algorithm>
#include <string>
#include <vector>

#include "ListingFixture.h"
#include "kernel/Dirent.h"

namespace {

// Reads directory listings in pieces and compares the records with names and vnode IDs known
// beforehand. The position is kept in the listing's cookie between calls, so each read goes on
// where the last one stopped until a rewind returns it to ".". Reads go through the host helpers,
// except in the closed-cookie test, which calls fs_entry directly to keep closing and freeing
// apart. The buffer and count tests share the directory built by MakeVariedDirectory, whose
// returned names are also the order they expect.
class DirectoryListingTest : public ListingFixture {
 protected:
  // A directory "d" holding files whose names have lengths 1 to kLongest, so
  // that records of many sizes follow one another.
  static constexpr int kLongest = 40;
  std::vector<std::string> MakeVariedDirectory() {
    MakeDirectory("/", "d");
    std::vector<std::string> names;
    for (int length = 1; length <= kLongest; length++) {
      // Lengths 26 apart share a letter, so short and long records alternate after sorting: length
      // 1 gives "B" and length 27 gives "Bbb...", records of 29 and 55 bytes.
      std::string name(static_cast<size_t>(length), static_cast<char>('a' + length % 26));
      name[0] = static_cast<char>('A' + length % 26);
      names.push_back(name);
      MakeFile("/d", name.c_str());
    }
    std::sort(names.begin(), names.end());
    // The dot entries are not created as files but are expected in front, which makes 42 names in
    // all.
    names.insert(names.begin(), {".", ".."});
    return names;
  }
  // A record is the fixed part plus the bare name, with no terminator or padding: "." takes 28 + 1
  // = 29 bytes.
  static size_t RecordSize(const std::string& name) { return DIRENT_FIXED_SIZE + name.size(); }
};

TEST_F(DirectoryListingTest, NewDirectoryListsDotEntriesWithTheirVnodeIDs) {
  FSO* directory = MakeDirectory("/", "empty");
  std::vector<DirEntry> entries = ListDirectory("/empty");
  ASSERT_EQ(Names(entries), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(entries[0].ino, VnodeIDOf(directory));
  EXPECT_EQ(entries[1].ino, VnodeIDOf(root));
  for (const DirEntry& entry : entries) {
    // pino names the directory being listed, even in the ".." record, whose ino is the parent's.
    EXPECT_EQ(entry.pino, VnodeIDOf(directory));
    EXPECT_EQ(entry.dev, volume->nsid);
    EXPECT_EQ(entry.pdev, volume->nsid);
    EXPECT_EQ(entry.reclen, DIRENT_FIXED_SIZE + entry.name.size());
  }
}

TEST_F(DirectoryListingTest, RootListsItselfAsParentAndEveryChildWithItsAddress) {
  FSO* file = MakeFile("/", "file");
  FSO* link = MakeSymlink("/", "link", "file");
  std::vector<DirEntry> entries = ListDirectory("/");
  // The root also holds the indices directory, which is listed between the dot entries and the
  // files made here.
  ASSERT_EQ(Names(entries), (std::vector<std::string>{".", "..", g_IndicesDirectoryName, "file", "link"}));
  EXPECT_EQ(entries[0].ino, VnodeIDOf(root));
  EXPECT_EQ(entries[1].ino, VnodeIDOf(root));
  EXPECT_EQ(entries[2].ino, VnodeIDOf(IndicesDirectory()));
  EXPECT_EQ(entries[3].ino, VnodeIDOf(file));
  EXPECT_EQ(entries[4].ino, VnodeIDOf(link));
  for (const DirEntry& entry : entries) EXPECT_EQ(entry.pino, VnodeIDOf(root));
}

// Every buffer size from too small for the smallest record upwards: each call
// packs as many whole records as fit, a record that does not fit comes first
// in the next call, and a buffer too small for the next record answers
// B_BAD_VALUE with no record and loses nothing.
TEST_F(DirectoryListingTest, EveryBufferSizeGivesTheWholeListingPackedGreedily) {
  std::vector<std::string> expected = MakeVariedDirectory();
  size_t largest = RecordSize(expected.back());
  // The last name in order is the 25-letter "Z" one, 53 bytes, so the loop is needed to find the
  // longest, 40 letters and 68 bytes.
  for (const std::string& name : expected) largest = std::max(largest, RecordSize(name));

  // The sizes run from 28, where not even "." fits, to 204, where several records fit at once.
  for (size_t bufferSize = DIRENT_FIXED_SIZE; bufferSize <= largest * 3; bufferSize++) {
    SCOPED_TRACE("buffer of " + std::to_string(bufferSize) + " bytes");
    OpenListing listing = OpenDirectory("/d");
    std::vector<std::string> seen;
    // Each round takes at least one record or ends the listing, so 43 rounds are enough; the bound
    // stops a listing that never ends.
    for (int call = 0; call < 1000; call++) {
      std::vector<DirEntry> piece;
      status_t status = host.ReadListing(listing, 1000, bufferSize, &piece);
      // seen.size() is the index of the next record due, so its size tells beforehand whether this
      // call had to fail.
      if (seen.size() < expected.size() && RecordSize(expected[seen.size()]) > bufferSize) {
        ASSERT_EQ(status, B_BAD_VALUE);
        ASSERT_TRUE(piece.empty());
        // A large enough buffer takes the same record next.
        ASSERT_EQ(host.ReadListing(listing, 1, 4096, &piece), B_OK);
        ASSERT_EQ(piece.size(), 1u);
        seen.push_back(piece[0].name);
        continue;
      }
      ASSERT_EQ(status, B_OK) << LogText();
      if (piece.empty()) break;
      size_t used = 0;
      for (const DirEntry& entry : piece) {
        used += entry.reclen;
        seen.push_back(entry.name);
      }
      EXPECT_LE(used, bufferSize);
      // Packing is greedy if the next record would have overflowed. With 60 bytes, "." and ".."
      // use 59, and the 54-byte record after them must wait. At the end there is no next record to
      // test.
      if (seen.size() < expected.size()) {
        EXPECT_GT(used + RecordSize(expected[seen.size()]), bufferSize);
      }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(host.CloseListing(&listing), B_OK);
  }
}

TEST_F(DirectoryListingTest, EveryCountGivesThatManyRecordsPerCall) {
  std::vector<std::string> expected = MakeVariedDirectory();
  // 1, 2, 3 and 7 divide the 42 names, so the listing ends exactly with a full call; 41 leaves one
  // record over, and 1000 asks for more than exist. The buffer holds the whole listing, so only
  // the count limits a call.
  for (int32_t count : {1, 2, 3, 7, 41, 1000}) {
    SCOPED_TRACE("count " + std::to_string(count));
    OpenListing listing = OpenDirectory("/d");
    std::vector<std::string> seen;
    for (;;) {
      std::vector<DirEntry> piece;
      ASSERT_EQ(host.ReadListing(listing, count, 65536, &piece), B_OK) << LogText();
      if (piece.empty()) break;
      size_t left = expected.size() - seen.size();
      EXPECT_EQ(piece.size(), std::min(static_cast<size_t>(count), left));
      for (const DirEntry& entry : piece) seen.push_back(entry.name);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(host.CloseListing(&listing), B_OK);
  }
}

TEST_F(DirectoryListingTest, TooSmallBufferAndSillyArgumentsAreRefused) {
  MakeDirectory("/", "d");
  OpenListing listing = OpenDirectory("/d");
  uint8_t buffer[64];
  struct Case {
    const char* what;
    int32_t count;
    size_t bufferSize;
    status_t expected;
  };
  const Case cases[] = {
      {"count 0", 0, sizeof(buffer), B_ERROR},
      {"negative count", -1, sizeof(buffer), B_ERROR},
      {"buffer below one header", 5, DIRENT_FIXED_SIZE - 1, B_ERROR},
      {"28 bytes cannot hold \".\" (29)", 5, DIRENT_FIXED_SIZE, B_BAD_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    int32_t count = c.count;
    EXPECT_EQ(host.ReadListingRaw(listing, &count, buffer, c.bufferSize), c.expected);
    // Refused arguments leave the caller's count alone, while a buffer too small for the next
    // record sets it to 0, as no record was delivered.
    if (c.expected == B_BAD_VALUE) {
      EXPECT_EQ(count, 0);
      EXPECT_TRUE(LogContains("KOMU:AddDirEnt: Buffer for dirent is too small, while preparing \".\".  Got 29 bytes of data, but buffer is 28 bytes big."))
          << LogText();
    } else {
      EXPECT_EQ(count, c.count);
      EXPECT_TRUE(LogContains("KOMU:GenericReadDir: NULL pointers or other silly input values.")) << LogText();
    }
  }
  int32_t count = 1;
  EXPECT_EQ(host.ReadListingRaw(listing, nullptr, buffer, sizeof(buffer)), B_ERROR);
  EXPECT_EQ(host.ReadListingRaw(listing, &count, nullptr, sizeof(buffer)), B_ERROR);
  // Nothing was consumed: the listing still starts with ".".
  std::vector<DirEntry> entries;
  // 29 bytes hold "." exactly, but ".." needs 30, so the second read fails and the entry already
  // read stays in the vector.
  ASSERT_EQ(host.ReadRestOfListing(listing, &entries, 1, DIRENT_FIXED_SIZE + 1), B_BAD_VALUE);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"."}));
  EXPECT_EQ(host.CloseListing(&listing), B_OK);
}

TEST_F(DirectoryListingTest, ExhaustedListingAnswersNothingUntilRewound) {
  MakeDirectory("/", "d");
  MakeFile("/d", "x");
  OpenListing listing = OpenDirectory("/d");
  std::vector<DirEntry> entries;
  ASSERT_EQ(host.ReadRestOfListing(listing, &entries), B_OK);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{".", "..", "x"}));
  for (int i = 0; i < 3; i++) {
    std::vector<DirEntry> piece;
    EXPECT_EQ(host.ReadListing(listing, 10, 4096, &piece), B_OK);
    EXPECT_TRUE(piece.empty());
  }
  // Rewinding after part of the listing, or after all of it, starts again with ".".
  for (int32_t readFirst : {1, 2, 3, 10}) {
    SCOPED_TRACE("rewound after " + std::to_string(readFirst));
    ASSERT_EQ(host.RewindListing(listing), B_OK);
    std::vector<DirEntry> piece;
    ASSERT_EQ(host.ReadListing(listing, readFirst, 4096, &piece), B_OK);
    ASSERT_EQ(host.RewindListing(listing), B_OK);
    // The cookie remembers its place by the last name given out, so a rewind must put the marker
    // back there.
    EXPECT_STREQ(static_cast<DirCookie*>(listing.cookie)->lastName, g_RewoundLastName);
    std::vector<DirEntry> again;
    ASSERT_EQ(host.ReadRestOfListing(listing, &again, 2), B_OK);
    EXPECT_EQ(Names(again), Names(entries));
  }
  EXPECT_EQ(host.CloseListing(&listing), B_OK);
}

TEST_F(DirectoryListingTest, ClosedCookieRefusesReadsRewindsAndASecondClose) {
  FSO* directory = MakeDirectory("/", "d");
  OpenListing listing = OpenDirectory("/d");
  void* ns = host.ns();
  // Only closedir is called, because the cookie must stay allocated for the refused calls below.
  ASSERT_EQ(fs_entry.closedir(ns, directory, listing.cookie), B_OK);
  uint8_t buffer[256];
  int32_t count = 4;
  EXPECT_EQ(fs_entry.readdir(ns, directory, listing.cookie, &count, reinterpret_cast<komu_dirent*>(buffer),
                             sizeof(buffer)),
            B_FILE_ERROR);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(fs_entry.rewinddir(ns, directory, listing.cookie), B_FILE_ERROR);
  EXPECT_EQ(fs_entry.closedir(ns, directory, listing.cookie), B_FILE_ERROR);
  // One line each for the refused read, rewind and second close.
  EXPECT_EQ(LogCount("was closed earlier, no further operations allowed."), 3) << LogText();
  // Freeing still works and gives everything back.
  EXPECT_EQ(fs_entry.free_dircookie(ns, directory, listing.cookie), B_OK);
  EXPECT_FALSE(LogContains("was not closed")) << LogText();
  // CloseListing is not used here, so the directory's vnode is given back by hand.
  host.Put(listing.vnid);
}

TEST_F(DirectoryListingTest, ReadingSetsTheAccessDateEvenWithoutRecords) {
  FSO* directory = MakeDirectory("/", "d");
  OpenListing listing = OpenDirectory("/d");
  std::vector<DirEntry> entries;
  ASSERT_EQ(host.ReadRestOfListing(listing, &entries), B_OK);
  for (int round = 0; round < 2; round++) {
    // An old date is planted each round, so a value no earlier than before can only come from this
    // read, although the listing is exhausted.
    directory->accessDate = 12345;
    int64_t before = kernel::real_time_clock_usecs();
    std::vector<DirEntry> piece;
    ASSERT_EQ(host.ReadListing(listing, 5, 4096, &piece), B_OK);
    EXPECT_TRUE(piece.empty());
    EXPECT_GE(directory->accessDate, before);
  }
  EXPECT_EQ(host.CloseListing(&listing), B_OK);
}

}  // namespace
