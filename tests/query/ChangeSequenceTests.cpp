// The whole sequence one change sends, across kinds: live query updates,
// index notifications and entry notifications, in the order they go out.
// Each change of a virtual attribute tells live queries first and then its
// index; the parent's date moves before the new object enters the indices,
// in the order name, size, last_modified. The operations here change several
// standard indices at once, so this is what pins their interleaving.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LiveQueryFixture.h"
#include "attrindex/IndexMaintenance.h"

namespace {

class ChangeSequence : public LiveQueryFixture {
 protected:
  void SetUp() override {
    LiveQueryFixture::SetUp();
    MakeDirectory("", "d");
    MakeFile("/d", "f");
    // One live query per standard index, told apart by their tokens.
    OpenLive("name==\"n*\"", kNameQuery);
    OpenLive("size>=0", kSizeQuery);
    OpenLive("last_modified>=0", kDateQuery);
    kernel::ClearNotifications();
  }

  // The object an index notification names (its fake link view), by name:
  // remembered for objects that go away, read from the live object otherwise.
  std::string NameOfViewed(vnode_id view) {
    const FSO* fso = FSOOf(view);
    auto known = remembered_.find(fso);
    if (known != remembered_.end()) return known->second;
    return fso->trueName != nullptr ? fso->trueName : "?";
  }
  void Remember(const std::string& path) { remembered_[At(path)] = path.substr(path.rfind('/') + 1); }
  std::map<const FSO*, std::string> remembered_;
  static const char* Sign(int32_t op) {
    return op == B_ENTRY_CREATED ? "+" : op == B_ENTRY_REMOVED ? "-" : op == B_ENTRY_MOVED ? ">" : "?";
  }

  // One line per notification sent since SetUp: "Q<token> +name" for a live
  // query update, "<index> +name" for an index entry of the named object,
  // "entry +name" for a new directory entry, "stat name" for a stat change.
  std::vector<std::string> Sequence() {
    std::vector<std::string> lines;
    for (const kernel::Notification& n : kernel::Notifications()) {
      if (n.kind == kernel::Notification::kQuery) {
        lines.push_back("Q" + std::to_string(n.token) + " " + Sign(n.op) + n.name);
        continue;
      }
      std::string index;
      for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) {
        if (n.vnidA == volume->standardIndexVnids[slot]) index = g_NamesOfStandardIndices[slot];
      }
      if (index == g_NamesOfStandardIndices[STANDARD_INDEX_NAME]) {
        lines.push_back(index + " " + Sign(n.op) + n.name.substr(0, n.name.rfind(" #")));  // the key
      } else if (!index.empty()) {
        lines.push_back(index + " " + Sign(n.op) + NameOfViewed(n.vnidC));
      } else if (n.op == B_STAT_CHANGED) {
        lines.push_back("stat " + NameOfViewed(n.vnidC));
      } else {
        lines.push_back(std::string("entry ") + Sign(n.op) + n.name);
      }
    }
    return lines;
  }

  static constexpr int32_t kNameQuery = 1;
  static constexpr int32_t kSizeQuery = 2;
  static constexpr int32_t kDateQuery = 3;
};

// The parent's date leaving and coming back, as every creation begins.
const std::vector<std::string> kParentDate = {"Q3 -d", "last_modified -d", "Q3 +d", "last_modified +d"};

std::vector<std::string> Joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(ChangeSequence, CreationsMoveTheParentThenEnterTheNewObject) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"create", [this] { MakeFile("/d", "nfile"); },
       Joined({kParentDate,
               {"Q1 +nfile", "name +nfile", "Q2 +nfile", "size +nfile", "Q3 +nfile", "last_modified +nfile",
                "entry +nfile"}})},
      // mkdir, symlink and link announce the entry before indexing it; only files have a size.
      {"mkdir", [this] { MakeDirectory("/d", "ndir"); },
       Joined({kParentDate, {"entry +ndir", "Q1 +ndir", "name +ndir", "Q3 +ndir", "last_modified +ndir"}})},
      {"symlink", [this] { MakeSymlink("/d", "nsym", "f"); },
       Joined({kParentDate, {"entry +nsym", "Q1 +nsym", "name +nsym", "Q3 +nsym", "last_modified +nsym"}})},
      {"link", [this] { MakeLink("/d", "nlink", "/d/f"); },
       Joined({kParentDate, {"entry +nlink", "Q1 +nlink", "name +nlink", "Q3 +nlink", "last_modified +nlink"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearNotifications();
    c.make();
    EXPECT_EQ(Sequence(), c.expected) << LogText();
  }
}

// A truncation announces the stat change, then publishes the size, which
// moves the dates with it.
TEST_F(ChangeSequence, PublishedSizeMovesSizeThenDate) {
  Truncate("/d/f", 10);
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"stat f", "Q2 -f", "size -f", "Q2 +f", "size +f", "Q3 -f",
                                                  "last_modified -f", "Q3 +f", "last_modified +f"}))
      << LogText();
}

TEST_F(ChangeSequence, ModificationDateAndNameChangesMoveOneIndexEach) {
  komuhost::Volume::StatInfo values;
  values.mtime = 12345;
  ASSERT_EQ(host.WStat(VnidOf("/d/f"), values, WSTAT_MTIME), B_OK) << LogText();
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"Q3 -f", "last_modified -f", "Q3 +f", "last_modified +f", "stat f"}))
      << LogText();

  kernel::ClearNotifications();
  ASSERT_EQ(host.Rename(VnidOf("/d"), "f", VnidOf("/d"), "nf"), B_OK) << LogText();
  // The new name is entered ahead of the move and the old one taken out;
  // live queries hear of the new name once the move is made.
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"name +nf", "name -f", "Q1 +nf", "entry >nf"})) << LogText();
}

// A removed file leaves the standard indices in the order it entered them,
// each removal told to live queries first.
TEST_F(ChangeSequence, RemovedFileLeavesNameSizeAndDateInThatOrder) {
  MakeFile("/d", "ngone");
  Remember("/d/ngone");  // its record is freed before the test reads what was sent
  kernel::ClearNotifications();
  ASSERT_EQ(host.Unlink(VnidOf("/d"), "ngone"), B_OK) << LogText();
  std::vector<std::string> leaving;
  for (const std::string& line : Sequence()) {
    if (line.find("ngone") != std::string::npos && line.rfind("entry", 0) != 0) leaving.push_back(line);
  }
  EXPECT_EQ(leaving, (std::vector<std::string>{"Q1 -ngone", "name -ngone", "Q2 -ngone", "size -ngone", "Q3 -ngone",
                                               "last_modified -ngone"}))
      << LogText();
}

}  // namespace
