// Removing indices through the kernel's calls: an index with its keys, a
// standard index and its return, the refusals, out-of-memory on the way, and
// what lookups, held vnodes and index entries see of an index removed under them.
#include <fcntl.h>

#include "IndexFixture.h"

#include "attrindex/IndexManagement.h"
#include "kernel/IndexInfo.h"
#include "kernel/Kernel.h"

namespace {

class IndexRemoval : public IndexFixture {
 protected:
  size_t PoolBytes() const { return kernel::PoolBytesInUse(volume->poolHandle); }
  FSO* IndicesEntry(const char* name) const { return FindEntryInDirectory(IndicesDirectory(), name); }
  int32_t IndicesEntryCount() const { return AVLDupGetTreeCount(IndicesDirectory()->directory.entries); }

  // A file made through the create slot, closed again; its vnid.
  vnode_id MakeFile(const char* name) {
    komuhost::Volume::OpenFile file;
    EXPECT_EQ(host.Create(host.rootVnid(), name, O_RDWR, 0644, &file), B_OK) << LogText();
    vnode_id vnid = file.vnid;  // Close clears the handle
    EXPECT_EQ(host.Close(&file), B_OK) << LogText();
    return vnid;
  }
  status_t WriteText(vnode_id vnid, const char* attribute, const std::string& value) {
    size_t length = value.size() + 1;
    return host.WriteAttr(vnid, attribute, B_STRING_TYPE, value.c_str(), &length, 0);
  }
  static FSO* Object(vnode_id vnid) { return reinterpret_cast<FSO*>(static_cast<uintptr_t>(vnid)); }
};

TEST_F(IndexRemoval, AnIndexGoesWithAllItsKeys) {
  vnode_id first = MakeFile("first");
  vnode_id second = MakeFile("second");
  // A first index made and removed moves the indices directory into the
  // last_modified index once, so that the pool can be compared afterwards.
  ASSERT_EQ(host.CreateIndex("warm-up", B_STRING_TYPE), B_OK);
  ASSERT_EQ(host.RemoveIndex("warm-up"), B_OK) << LogText();
  ASSERT_EQ(WriteText(first, "color", "red green"), B_OK) << LogText();
  ASSERT_EQ(WriteText(second, "color", "blue"), B_OK);
  size_t before = PoolBytes();
  int32_t entries = IndicesEntryCount();

  ASSERT_EQ(host.CreateIndex("color", B_STRING_TYPE, CREATE_INDEX_MULTIPLE_KEYWORDS), B_OK);
  FSO* color = IndicesEntry("color");
  ASSERT_EQ(WriteText(first, "color", "red green"), B_OK);
  ASSERT_EQ(WriteText(second, "color", "blue"), B_OK);
  ASSERT_EQ(KeyCount(color), 3);
  vnode_id colorVnid = VnodeIDOf(color);
  kernel::ClearNotifications();
  kernel::ClearLog();

  ASSERT_EQ(host.RemoveIndex("color"), B_OK) << LogText();
  EXPECT_EQ(IndicesEntry("color"), nullptr);
  EXPECT_EQ(IndicesEntryCount(), entries);
  bool announced = false;
  for (const kernel::Notification& n : kernel::Notifications()) {
    if (n.op == B_ENTRY_REMOVED && n.vnidA == VnodeIDOf(IndicesDirectory()) && n.vnidC == colorVnid) {
      EXPECT_EQ(n.name, "color");
      announced = true;
    }
  }
  EXPECT_TRUE(announced);
  // Nobody held it: its record, its keys and their texts are all given back.
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, colorVnid), -1);
  EXPECT_EQ(PoolBytes(), before);
  index_info info;
  EXPECT_EQ(host.StatIndex("color", &info), B_ENTRY_NOT_FOUND);
  // Values written from now on have no index to go to.
  EXPECT_EQ(WriteText(first, "color", "yellow"), B_OK) << LogText();
}

TEST_F(IndexRemoval, AStandardIndexComesBackEmptyAndIndexesNewObjectsAgain) {
  const struct {
    int slot;
    // Whether an object made now has its key in the index.
    bool (*holds)(FSO* index, FSO* object);
  } cases[] = {
      {STANDARD_INDEX_NAME, [](FSO* index, FSO* o) { return HasTextKey(index, o->trueName, o); }},
      {STANDARD_INDEX_SIZE, [](FSO* index, FSO* o) { return HasKey<uint64_t>(index, 0, o); }},
      {STANDARD_INDEX_LAST_MODIFIED,
       [](FSO* index, FSO* o) { return HasKey<int64_t>(index, o->modificationDate, o); }},
  };
  for (const auto& c : cases) {
    const char* name = g_NamesOfStandardIndices[c.slot];
    SCOPED_TRACE(name);
    FSO* old = StandardIndex(c.slot);
    FSO* before = Object(MakeFile((std::string(name) + " before").c_str()));
    ASSERT_TRUE(c.holds(old, before));

    ASSERT_EQ(host.RemoveIndex(name), B_OK) << LogText();
    EXPECT_EQ(volume->standardIndexVnids[c.slot], 0);
    // Without the index the virtual attribute is simply not indexed.
    kernel::ClearLog();
    FSO* between = Object(MakeFile((std::string(name) + " between").c_str()));
    EXPECT_EQ(LogCount(name), 0) << LogText();

    ASSERT_EQ(host.CreateIndex(name, g_TypesOfStandardIndices[c.slot]), B_OK) << LogText();
    FSO* made = IndicesEntry(name);
    ASSERT_TRUE(IsValidFSO(made));
    EXPECT_EQ(volume->standardIndexVnids[c.slot], VnodeIDOf(made));
    EXPECT_FALSE(c.holds(made, before));
    EXPECT_FALSE(c.holds(made, between));
    FSO* after = Object(MakeFile((std::string(name) + " after").c_str()));
    EXPECT_TRUE(c.holds(made, after));
  }
}

TEST_F(IndexRemoval, RefusedRemovalsLeaveTheIndexAndItsSlot) {
  FSO* stray = NewDirectory("stray", IndicesDirectory());
  const struct {
    const char* what;
    void* ns;
    const char* name;
    uid_t uid;
    status_t status;
    std::string line;  // "" when the rename and delete engine reports
  } cases[] = {
      {"missing", volume, "color", 0, B_ENTRY_NOT_FOUND,
       "KOMU_remove_index: Can't find \"color\" in the indices directory."},
      {"not an index", volume, "stray", 0, B_NOT_A_DIRECTORY,
       std::string("KOMU_remove_index: ") + FSOAsString(stray) + " isn't an index object!"},
      {"no name", volume, nullptr, 0, B_ERROR, "KOMU_remove_index: invalid input NULL arguments."},
      {"bad volume", nullptr, "size", 0, B_ERROR, "KOMU_remove_index: invalid input disk volume pointer $0."},
      // The indices directory is r-xr-xr-x: only root may take an entry out of it.
      {"not root", volume, "size", 1000, B_PERMISSION_DENIED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    kernel::ClearNotifications();
    size_t before = PoolBytes();
    int32_t entries = IndicesEntryCount();
    vnode_id slot = volume->standardIndexVnids[STANDARD_INDEX_SIZE];
    status_t status = komutest::AsUser(c.uid, 100, [&] { return fs_entry.remove_index(c.ns, c.name); });
    EXPECT_EQ(status, c.status);
    if (!c.line.empty()) {
      EXPECT_EQ(kernel::LogLines(), std::vector<std::string>{c.line});
    }
    EXPECT_EQ(PoolBytes(), before);
    EXPECT_EQ(IndicesEntryCount(), entries);
    EXPECT_EQ(volume->standardIndexVnids[STANDARD_INDEX_SIZE], slot);
    EXPECT_TRUE(kernel::Notifications().empty());
  }
  EXPECT_EQ(IndicesEntry("stray"), stray);
}

TEST_F(IndexRemoval, OutOfMemoryAtEachStepLeavesTheIndexWhole) {
  vnode_id file = MakeFile("carrier");
  ASSERT_EQ(host.CreateIndex("color", B_STRING_TYPE), B_OK);
  ASSERT_EQ(WriteText(file, "color", "a value longer than an inline key"), B_OK);
  const char* names[] = {"color", "name"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    FSO* index = IndicesEntry(name);
    int32_t keys = KeyCount(index);
    ASSERT_GT(keys, 0);
    for (int k = 1;; k++) {
      SCOPED_TRACE(k);
      ASSERT_LT(k, 40);
      size_t before = PoolBytes();
      vnode_id slot = volume->standardIndexVnids[STANDARD_INDEX_NAME];
      kernel::ClearLog();
      kernel::PoolFailAllocation(k);
      status_t status = host.RemoveIndex(name);
      kernel::PoolResetFaults();
      if (status == B_OK) {
        EXPECT_EQ(IndicesEntry(name), nullptr);
        EXPECT_GT(k, 1);
        break;
      }
      EXPECT_LT(status, 0);
      EXPECT_EQ(IndicesEntry(name), index);
      EXPECT_EQ(KeyCount(index), keys);
      EXPECT_EQ(volume->standardIndexVnids[STANDARD_INDEX_NAME], slot);
      EXPECT_EQ(PoolBytes(), before);
    }
  }
}

status_t RmdirInIndices(komuhost::Volume& host, const char* name) {
  vnode_id indices = 0;
  status_t status = host.Resolve("/.Indices", false, &indices);
  if (status != B_OK) return status;
  status = host.Rmdir(indices, name);
  host.Put(indices);
  return status;
}

// A program that looked the index up (or an entry in it) keeps its vnode
// past the removal, by remove_index or by rmdir in the indices directory: the
// index is empty from then on, takes no new keys, and its name is free for a
// new index at once. A standard index leaves its slot the same way.
TEST_F(IndexRemoval, AHeldIndexIsEmptyAndTakesNoKeysAfterItsRemoval) {
  vnode_id file = MakeFile("carrier");
  const struct {
    const char* way;
    const char* index;
    uint32_t type;
    const char* attribute;  // written to give the index a key
    status_t (*remove)(komuhost::Volume& host, const char* name);
  } cases[] = {
      {"remove_index", "color", B_STRING_TYPE, "color",
       [](komuhost::Volume& h, const char* name) { return h.RemoveIndex(name); }},
      {"rmdir", "color", B_STRING_TYPE, "color",
       RmdirInIndices},
      {"rmdir of a standard index", "name", B_STRING_TYPE, nullptr,
       RmdirInIndices},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    if (IndicesEntry(c.index) == nullptr) {
      ASSERT_EQ(host.CreateIndex(c.index, c.type), B_OK);
    }
    // The key the object has in the index: "red" for color, its name for name.
    std::string key = "carrier";
    if (c.attribute != nullptr) {
      key = "red";
      ASSERT_EQ(WriteText(file, c.attribute, key), B_OK) << LogText();
    }
    FSO* index = IndicesEntry(c.index);
    ASSERT_TRUE(HasTextKey(index, key, Object(file)));
    vnode_id held = 0;
    ASSERT_EQ(host.Resolve(std::string("/.Indices/") + c.index, false, &held), B_OK) << LogText();
    ASSERT_EQ(held, VnodeIDOf(index));
    vnode_id entry = 0;
    ASSERT_EQ(host.Walk(held, KeyText(key, Object(file)).c_str(), &entry), B_OK) << LogText();
    ASSERT_EQ(entry, file + VIEW_FAKE_SYMBOLIC_LINK);

    ASSERT_EQ(c.remove(host, c.index), B_OK) << LogText();
    EXPECT_EQ(IndicesEntry(c.index), nullptr);
    EXPECT_TRUE(kernel::VnodeIsRemoved(volume->nsid, held));
    EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, held), 1);
    ASSERT_TRUE(IsValidFSO(index));
    EXPECT_EQ(KeyCount(index), 0);
    for (int slot = 0; slot < NUMBER_OF_STANDARD_INDICES; slot++) EXPECT_NE(volume->standardIndexVnids[slot], held);

    // Lookups in the held index find nothing, whatever they ask for.
    void* node = reinterpret_cast<void*>(static_cast<uintptr_t>(held));
    for (const std::string& name : {key, KeyText(key, Object(file))}) {
      vnode_id found = 0;
      EXPECT_EQ(fs_entry.walk(volume, node, name.c_str(), nullptr, &found), B_ENTRY_NOT_FOUND) << name;
    }
    // New values go to no index, not to the removed one; a new index of the
    // name is another object and gets them.
    if (c.attribute != nullptr) {
      ASSERT_EQ(WriteText(file, c.attribute, "green"), B_OK) << LogText();
    }
    EXPECT_EQ(KeyCount(index), 0);
    ASSERT_EQ(host.CreateIndex(c.index, c.type), B_OK) << LogText();
    FSO* again = IndicesEntry(c.index);
    EXPECT_NE(again, index);
    if (c.attribute != nullptr) {
      ASSERT_EQ(WriteText(file, c.attribute, "blue"), B_OK) << LogText();
      EXPECT_TRUE(HasTextKey(again, "blue", Object(file)));
    } else {
      EXPECT_EQ(volume->standardIndexVnids[STANDARD_INDEX_NAME], VnodeIDOf(again));
    }
    EXPECT_EQ(KeyCount(index), 0);

    // The entry looked up before the removal still leads to its object.
    char text[1024];
    size_t size = sizeof text;
    ASSERT_EQ(fs_entry.readlink(volume, reinterpret_cast<void*>(static_cast<uintptr_t>(entry)), text, &size), B_OK);
    EXPECT_EQ(std::string(text, size), "/RAM/carrier");
    host.Put(entry);
    host.Put(held);
    EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, held), -1);  // destroyed with the last reference
  }
}

// Upkeep reads a standard slot without a lock: one that read it just before
// the removal cleared it reaches the removed index, and must leave it empty.
TEST_F(IndexRemoval, UpkeepThatFoundTheIndexBeforeItsRemovalAddsNothingToIt) {
  FSO* file = NewFile("carrier");
  FSO* size = SizeIndex();
  const vnode_id vnid = VnodeIDOf(size);
  void* node = nullptr;
  ASSERT_EQ(kernel::get_vnode(volume->nsid, vnid, &node), B_OK);  // as the late upkeep holds it
  ASSERT_EQ(host.RemoveIndex("size"), B_OK) << LogText();
  ASSERT_EQ(StandardIndexVnid(volume, STANDARD_INDEX_SIZE), 0);
  SetStandardIndexVnid(volume, STANDARD_INDEX_SIZE, vnid);  // what the late reader saw
  Record value = NumberRecord<uint64_t>(B_UINT64_TYPE, 77);
  EXPECT_EQ(AddOrRemoveAttributeInIndex(volume, true, nullptr, "size", value.get(), file), B_OK) << LogText();
  SetStandardIndexVnid(volume, STANDARD_INDEX_SIZE, 0);
  EXPECT_EQ(KeyCount(size), 0);
  kernel::put_vnode(volume->nsid, vnid);
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, vnid), -1);
}

std::vector<std::string> Names(const std::vector<komuhost::Volume::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// A listing keeps only its last key between reads: an index removed under an
// open listing of its keys has no more to show, and the listing of the
// indices directory goes on past an index that left it.
TEST_F(IndexRemoval, OpenListingsSeeARemovalBetweenReads) {
  vnode_id file = MakeFile("carrier");
  ASSERT_EQ(host.CreateIndex("color", B_STRING_TYPE, CREATE_INDEX_MULTIPLE_KEYWORDS), B_OK);
  ASSERT_EQ(WriteText(file, "color", "a b c d e"), B_OK) << LogText();
  vnode_id color = VnodeIDOf(IndicesEntry("color"));
  komuhost::Volume::OpenListing keys;
  ASSERT_EQ(host.OpenDirectory(color, &keys), B_OK) << LogText();
  std::vector<komuhost::Volume::DirEntry> read;
  ASSERT_EQ(host.ReadListing(keys, 3, 4096, &read), B_OK) << LogText();
  ASSERT_EQ(Names(read), (std::vector<std::string>{".", "..", KeyText("a", Object(file))}));

  ASSERT_EQ(host.RemoveIndex("color"), B_OK) << LogText();
  read.clear();
  EXPECT_EQ(host.ReadRestOfListing(keys, &read), B_OK) << LogText();
  EXPECT_TRUE(read.empty()) << Names(read).size();
  // Read again from the start, it shows no key either.
  ASSERT_EQ(host.RewindListing(keys), B_OK);
  read.clear();
  EXPECT_EQ(host.ReadRestOfListing(keys, &read), B_OK) << LogText();
  for (const std::string& name : Names(read)) EXPECT_TRUE(name == "." || name == "..") << name;
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, color), 1);
  EXPECT_EQ(host.CloseListing(&keys), B_OK);
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, color), -1);  // went with the listing

  for (const char* name : {"aa", "mm", "zz"}) ASSERT_EQ(host.CreateIndex(name, B_INT32_TYPE), B_OK);
  komuhost::Volume::OpenListing indices;
  ASSERT_EQ(host.OpenIndices(&indices), B_OK) << LogText();
  ASSERT_EQ(host.ReadListing(indices, 2, 4096, &read), B_OK) << LogText();
  ASSERT_EQ(Names(read), (std::vector<std::string>{"aa", "last_modified"}));
  ASSERT_EQ(host.RemoveIndex("mm"), B_OK) << LogText();
  ASSERT_EQ(host.RemoveIndex("name"), B_OK) << LogText();
  ASSERT_EQ(host.CreateIndex("nn", B_INT32_TYPE), B_OK);  // beyond the last name read: it shows
  ASSERT_EQ(host.CreateIndex("ab", B_INT32_TYPE), B_OK);  // before it: it does not
  read.clear();
  EXPECT_EQ(host.ReadRestOfListing(indices, &read), B_OK) << LogText();
  EXPECT_EQ(Names(read), (std::vector<std::string>{"nn", "size", "zz"}));
  EXPECT_EQ(host.CloseListing(&indices), B_OK);
}

}  // namespace
