// A directory that changes between two reads of one listing: no entry comes
// twice, none that existed throughout is missed, entries added beyond the
// position appear and entries added before it do not.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ListingFixture.h"

namespace {

class ListingChangesTest : public ListingFixture {
 public:
  // The table of changes below calls these.
  void SetUp() override {
    ListingFixture::SetUp();
    directory = MakeDirectory("/", "d");
  }
  FSO* Add(const std::string& name) { return MakeFile("/d", name.c_str()); }
  void Delete(const std::string& name) { UnlinkEntry("/d", name); }
  void Rename(const std::string& name, const std::string& newName) { RenameEntry("/d", name, newName); }

 protected:
  // Reads one piece of count records and appends its names to *seen.
  void ReadPiece(const OpenListing& listing, int32_t count, std::vector<std::string>* seen) {
    std::vector<DirEntry> piece;
    ASSERT_EQ(host.ReadListing(listing, count, 4096, &piece), B_OK) << LogText();
    for (const DirEntry& entry : piece) seen->push_back(entry.name);
  }

 public:
  static std::string Serial(const char* prefix, int n) {
    char text[32];
    snprintf(text, sizeof(text), "%s%04d", prefix, n);
    return text;
  }

  FSO* directory = nullptr;
};

// The changes the listing contract names, each made right after a read.
TEST_F(ListingChangesTest, ChangesAroundTheLastReturnedEntry) {
  struct Case {
    const char* what;
    // What to do once "m0010" (the last entry of the first piece) was returned;
    // the names that must then appear in the rest, and must not.
    void (*change)(ListingChangesTest* test);
    std::vector<std::string> appear;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"add before the position", [](ListingChangesTest* t) { t->Add("a-before"); }, {}, {"a-before"}},
      {"add after the position", [](ListingChangesTest* t) { t->Add("z-after"); }, {"z-after"}, {}},
      {"delete the last returned entry", [](ListingChangesTest* t) { t->Delete("m0010"); },
       {}, {}},
      {"delete the next entry", [](ListingChangesTest* t) { t->Delete("m0011"); }, {},
       {"m0011"}},
      {"rename the last returned entry forwards", [](ListingChangesTest* t) { t->Rename("m0010", "z-renamed"); },
       {"z-renamed"}, {}},
      {"rename the last returned entry backwards", [](ListingChangesTest* t) { t->Rename("m0010", "a-renamed"); },
       {}, {"a-renamed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> original;
    for (int i = 0; i < 20; i++) original.push_back(Serial("m", i));
    for (const std::string& name : original) Add(name);

    OpenListing listing = OpenDirectory("/d");
    std::vector<std::string> seen;
    ReadPiece(listing, 2 + 11, &seen);  // dot entries, then m0000 .. m0010
    ASSERT_EQ(seen.back(), "m0010");
    c.change(this);
    std::vector<std::string> rest;
    for (size_t before = 0; rest.size() < kMaxEntries; before = rest.size()) {
      ReadPiece(listing, 3, &rest);
      if (rest.size() == before) break;
    }
    ASSERT_EQ(host.CloseListing(&listing), B_OK);

    std::vector<std::string> expected(original.begin() + 11, original.end());
    if (std::string(c.what) == "delete the next entry") expected.erase(expected.begin());
    for (const std::string& name : c.appear) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rest, expected);
    for (const std::string& name : c.absent) EXPECT_EQ(std::count(rest.begin(), rest.end(), name), 0) << name;

    // Empty the directory for the next case.
    for (const DirEntry& entry : ListDirectory("/d")) {
      if (entry.name != "." && entry.name != "..") Delete(entry.name);
    }
  }
}

// Random additions, deletions and renames between reads of random sizes.
TEST_F(ListingChangesTest, RandomChangesNeverRepeatOrMissAnEntry) {
  std::mt19937 random(20261224);
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::set<std::string> present;
    int serial = round * 100000;
    for (int i = 0; i < 120; i++) {
      std::string name = Serial("n", serial++);
      Add(name);
      present.insert(name);
    }
    std::set<std::string> throughout = present;  // not touched since the listing began
    std::set<std::string> everPresent = present;
    std::set<std::string> addedAfterLast;        // added beyond the position, never touched again

    OpenListing listing = OpenDirectory("/d");
    std::vector<std::string> seen;
    for (int call = 0; call < 1000; call++) {
      size_t before = seen.size();
      ReadPiece(listing, static_cast<int32_t>(1 + random() % 9), &seen);
      if (seen.size() == before) break;
      std::string last = seen.back();
      for (int change = static_cast<int>(random() % 4); change > 0; change--) {
        int what = static_cast<int>(random() % 3);
        if (what == 0 || present.size() < 2) {
          std::string name = Serial("n", static_cast<int>(random() % 1000000));
          if (present.count(name) != 0 || everPresent.count(name) != 0) continue;
          Add(name);
          present.insert(name);
          everPresent.insert(name);
          if (name > last) addedAfterLast.insert(name);
          continue;
        }
        auto victim = present.begin();
        std::advance(victim, static_cast<long>(random() % present.size()));
        std::string name = *victim;
        present.erase(victim);
        throughout.erase(name);
        addedAfterLast.erase(name);
        if (what == 1) {
          Delete(name);
        } else {
          std::string renamed = name + "r";
          Rename(name, renamed);
          present.insert(renamed);
          everPresent.insert(renamed);
        }
      }
    }
    ASSERT_EQ(host.CloseListing(&listing), B_OK);

    ASSERT_GE(seen.size(), 2u);
    std::vector<std::string> tree(seen.begin() + 2, seen.end());
    EXPECT_TRUE(std::is_sorted(tree.begin(), tree.end()));
    EXPECT_EQ(std::adjacent_find(tree.begin(), tree.end()), tree.end()) << "an entry came twice";
    std::set<std::string> listed(tree.begin(), tree.end());
    for (const std::string& name : throughout) EXPECT_EQ(listed.count(name), 1u) << "missed " << name;
    for (const std::string& name : addedAfterLast) EXPECT_EQ(listed.count(name), 1u) << "missed new " << name;
    for (const std::string& name : listed) EXPECT_EQ(everPresent.count(name), 1u) << "invented " << name;

    for (const std::string& name : present) Delete(name);
  }
}

}  // namespace
