// Listings refused and failing: bad arguments, wrong kinds, permissions,
// cookies of other objects, lost semaphores and locks, and memory or
// semaphores running out at each allocation in turn. Every failure gives back
// what it took: pool bytes, semaphores, locks and vnode references.
#include <functional>
#include <string>
#include <vector>

#include "ListingFixture.h"
#include "listing/DirectoryOperations.h"

namespace {

// Runs the listing code through its fs_entry hooks or GenericOpenDir, provokes one refusal or
// failure at a time, and checks the status, the log line and what is still held. A Footprint taken
// before the call is compared with one taken after it, so a leak shows as a difference even when
// the status is right. Load keeps vnode references in loaded_, which TearDown puts back. In the
// tests where memory or semaphores run out, the prepare, operation and after callbacks share the
// test's locals by reference, so prepare has to reset them before each run.
class ListingErrorsTest : public ListingFixture {
 protected:
  // What a failure must leave as it found it.
  struct Footprint {
    size_t poolBytes;
    int semaphores;
    int32_t freeUnits;  // of the listed object's lock
    bool operator==(const Footprint&) const = default;
  };
  Footprint FootprintOf(FSO* fso) const {
    return {PoolBytes(), kernel::LiveSemaphoreCount(), kernel::SemaphoreFreeUnits(fso->semaphoreID)};
  }
  static std::string Describe(const Footprint& f) {
    return std::to_string(f.poolBytes) + " bytes, " + std::to_string(f.semaphores) + " semaphores, " +
           std::to_string(f.freeUnits) + " free lock units";
  }

  // Holds a vnode of path for the test, as the kernel holds an open node.
  FSO* Load(const std::string& path) {
    vnode_id vnid = VnidOf(path);
    void* node = nullptr;
    // EXPECT, because a fatal gtest assertion cannot be used in a function that returns a value.
    EXPECT_EQ(kernel::get_vnode(volume->nsid, vnid, &node), B_OK);
    loaded_.push_back(vnid);
    return static_cast<FSO*>(node);
  }
  void TearDown() override {
    // One put for each Load call, so a path loaded twice is put twice. The base class goes last
    // because volume is still needed here.
    for (vnode_id vnid : loaded_) kernel::put_vnode(volume->nsid, vnid);
    ListingFixture::TearDown();
  }

  // count goes in as the most records wanted and comes back as the number made. Callers therefore
  // set it again before a read whose limit matters.
  static int32_t ReadInto(void* node, void* cookie, std::vector<uint8_t>* buffer, int32_t* count, void* ns) {
    return fs_entry.readdir(ns, node, cookie, count, reinterpret_cast<komu_dirent*>(buffer->data()),
                            buffer->size());
  }

 private:
  std::vector<vnode_id> loaded_;
};

TEST_F(ListingErrorsTest, OpeningRefusesBadArgumentsAndWrongKinds) {
  ExpectBugLines("KOMU:GenericOpenDir: Bug!");
  MakeDirectory("/", "dir");
  MakeFile("/", "file");
  MakeIndex("tags", B_STRING_TYPE);
  FSO* dir = Load("/dir");
  FSO* file = Load("/file");
  FSO* index = Load("/.Indices/tags");
  // Keeps dir's other fields and clears only the magic, so a refusal can come from nothing but the
  // stamp.
  FSO corrupt = CorruptCopyOf(dir);
  // A copy, so the real volume stays usable for the footprints and for TearDown while this one has
  // a broken magic.
  DiskVolume badVolume = *volume;
  badVolume.magic = 0;
  DirCookie* cookie = nullptr;
  static const DirQueryHooks kHooks = {[](DiskVolume*, QueryState*, FSO*) { return true; },
                                       [](DiskVolume*, QueryState*) {}};
  // Only has to be non-null. It points at a local and not at a pool block, which is why the
  // dispose hook above does nothing.
  QueryState* someState = reinterpret_cast<QueryState*>(&corrupt);
  struct Case {
    const char* what;
    DiskVolume* volume;
    void* node;
    DirCookie** cookie;
    int32_t variation;
    QueryState* state;
    const DirQueryHooks* hooks;
    status_t expected;
    const char* message;
  };
  // Each row spoils one thing and keeps the rest valid: "query without hooks" passes a real index
  // and a state, so only the hooks are missing. Seven rows expect the same B_ERROR, so the message
  // is what tells which check refused the call.
  const Case cases[] = {
      {"no cookie pointer", volume, dir, nullptr, 0, nullptr, nullptr, B_ERROR, "NULL cookie pointer to pointer."},
      {"bad volume", &badVolume, dir, &cookie, 0, nullptr, nullptr, B_ERROR, "Invalid input disk volume pointer"},
      {"fake view", volume, ViewOf(dir), &cookie, 0, nullptr, nullptr, B_ERROR, "Invalid input FSO pointer"},
      {"corrupt object", volume, &corrupt, &cookie, 0, nullptr, nullptr, B_ERROR, "Invalid input FSO pointer"},
      {"file as directory", volume, file, &cookie, 0, nullptr, nullptr, B_NOT_A_DIRECTORY,
       "isn't a directory or index object!"},
      {"index as indices directory", volume, index, &cookie, 2, nullptr, nullptr, B_NOT_A_DIRECTORY,
       "(the indices directory) isn't a directory!"},
      {"directory as query index", volume, dir, &cookie, 3, someState, &kHooks, B_NOT_A_DIRECTORY,
       "(the main index in the query) isn't an index!"},
      {"unknown variation", volume, dir, &cookie, 7, nullptr, nullptr, B_ERROR,
       "Bug!  Requested directory variation 7 isn't a known one."},
      {"query without hooks", volume, index, &cookie, 3, someState, nullptr, B_ERROR, "go with variation 3 only"},
      {"state without a query", volume, dir, &cookie, 0, someState, &kHooks, B_ERROR, "go with variation 3 only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    // Lock units are those of dir even in rows that pass another object, while the pool bytes and
    // semaphore count cover whatever the call took.
    Footprint before = FootprintOf(dir);
    cookie = nullptr;
    EXPECT_EQ(GenericOpenDir(c.volume, c.node, c.cookie, c.variation, c.state, c.hooks, nullptr), c.expected);
    EXPECT_EQ(cookie, nullptr);
    // Exactly one line, which works because the log is cleared for each row.
    EXPECT_EQ(LogCount(c.message), 1) << LogText();
    EXPECT_EQ(FootprintOf(dir), before);
  }
  // The attribute listing takes every kind of object.
  void* attributes = nullptr;
  ASSERT_EQ(fs_entry.open_attrdir(volume, file, &attributes), B_OK);
  EXPECT_EQ(fs_entry.close_attrdir(volume, file, attributes), B_OK);
  EXPECT_EQ(fs_entry.free_attrdircookie(volume, file, attributes), B_OK);
}

TEST_F(ListingErrorsTest, ListingNeedsReadPermission) {
  // Mode 0311 is -wx--x--x: no class has the r bit, so the refusal doesn't depend on whether the
  // caller counts as owner, group or other.
  FSO* secret = MakeDirectory("/", "secret", 0311);
  host.SetIdentity(1000, 1000);
  OpenListing listing;
  Footprint before = FootprintOf(secret);
  EXPECT_EQ(host.OpenDirectory(VnodeIDOf(secret), &listing), B_PERMISSION_DENIED);
  EXPECT_EQ(host.OpenAttributes(VnodeIDOf(secret), &listing), B_PERMISSION_DENIED);
  EXPECT_EQ(LogCount("doesn't have read access permission for contents (need the r flag)."), 2) << LogText();
  EXPECT_EQ(FootprintOf(secret), before);
  // Nothing in this test loads the directory for itself, so a reference left by either refused
  // open would show here as more than zero.
  EXPECT_EQ(Held(secret), 0);
  host.ClearIdentity();
  // The same directory lists once the identity is cleared, so the permission was the only
  // obstacle.
  EXPECT_EQ(Names(ListDirectory("/secret")), (std::vector<std::string>{".", ".."}));
}

TEST_F(ListingErrorsTest, CookieOfAnotherObjectIsRefusedByEveryCall) {
  MakeDirectory("/", "a");
  MakeDirectory("/", "b");
  FSO* a = Load("/a");
  FSO* b = Load("/b");
  void* ns = host.ns();
  void* cookie = nullptr;
  ASSERT_EQ(fs_entry.opendir(ns, a, &cookie), B_OK);
  std::vector<uint8_t> buffer(256);
  // Two rounds: a null cookie with a, then a's cookie with b. The second cookie is valid in itself
  // and only its pairing with the node is wrong.
  for (void* wrong : {static_cast<void*>(nullptr), cookie}) {
    void* node = wrong == nullptr ? static_cast<void*>(a) : static_cast<void*>(b);
    kernel::ClearLog();
    int32_t count = 3;
    EXPECT_EQ(ReadInto(node, wrong, &buffer, &count, ns), B_BAD_VALUE);
    EXPECT_EQ(fs_entry.rewinddir(ns, node, wrong), B_BAD_VALUE);
    EXPECT_EQ(fs_entry.closedir(ns, node, wrong), B_BAD_VALUE);
    // The refused free must leave the cookie allocated, because the second round and the read
    // after the loop still use it.
    EXPECT_EQ(fs_entry.free_dircookie(ns, node, wrong), B_BAD_VALUE);
    EXPECT_EQ(LogCount("doesn't match cookie!"), 4) << LogText();
  }
  // The cookie is untouched and still lists a.
  int32_t count = 8;
  EXPECT_EQ(ReadInto(a, cookie, &buffer, &count, ns), B_OK);
  // An empty directory gives just "." and "..", though up to 8 records were asked for.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(fs_entry.closedir(ns, a, cookie), B_OK);
  EXPECT_EQ(fs_entry.free_dircookie(ns, a, cookie), B_OK);
  // Calls without a cookie on the indices directory are refused before anything is read.
  EXPECT_EQ(fs_entry.read_indexdir(ns, nullptr, &count, reinterpret_cast<komu_dirent*>(buffer.data()), 256),
            B_ERROR);
  EXPECT_EQ(fs_entry.close_indexdir(ns, nullptr), B_ERROR);
  EXPECT_EQ(fs_entry.rewind_indexdir(ns, nullptr), B_ERROR);
  EXPECT_EQ(fs_entry.free_indexdircookie(ns, nullptr, nullptr), B_ERROR);
}

TEST_F(ListingErrorsTest, LostSemaphoresAndLocksAreReportedAndReleaseTheRest) {
  ExpectBugLines("was not closed!");
  MakeDirectory("/", "d");
  FSO* d = Load("/d");
  void* ns = host.ns();
  std::vector<uint8_t> buffer(256);
  void* cookie = nullptr;
  ASSERT_EQ(fs_entry.opendir(ns, d, &cookie), B_OK);
  DirCookie* dirCookie = static_cast<DirCookie*>(cookie);

  // The listed object's lock cannot be had: the cookie's semaphore is given back.
  sem_id access = d->semaphoreID;
  // An invalid id makes taking the read lock fail. The real id is saved above and put back right
  // after the call, since later reads need it.
  d->semaphoreID = -1;
  int32_t count = 4;
  EXPECT_EQ(ReadInto(d, cookie, &buffer, &count, ns), B_BAD_SEM_ID);
  d->semaphoreID = access;
  EXPECT_TRUE(LogContains("KOMU:GenericReadDir: unable to get read lock for")) << LogText();
  // One free unit means the failed read returned the cookie semaphore it had already taken; with 0
  // the next call on this cookie would block.
  EXPECT_EQ(kernel::SemaphoreFreeUnits(dirCookie->semaphore), 1);
  count = 4;
  EXPECT_EQ(ReadInto(d, cookie, &buffer, &count, ns), B_OK);
  // Both dot entries still come, so the failed read did not move the cookie forward.
  EXPECT_EQ(count, 2);

  // Freeing an open cookie whose semaphore is gone: both reported, the cookie freed.
  size_t bytesWithCookie = PoolBytes();
  // Deleted behind the cookie's back, so each later call that has to acquire it fails.
  ASSERT_EQ(kernel::delete_sem(dirCookie->semaphore), B_OK);
  kernel::ClearLog();
  EXPECT_EQ(ReadInto(d, cookie, &buffer, &count, ns), B_BAD_SEM_ID);
  EXPECT_EQ(fs_entry.rewinddir(ns, d, cookie), B_BAD_SEM_ID);
  // This close fails too, so the cookie still counts as open when it is freed below. That is what
  // brings the "was not closed!" line.
  EXPECT_EQ(fs_entry.closedir(ns, d, cookie), B_BAD_SEM_ID);
  EXPECT_EQ(LogCount("failed to aquire cookie semaphore for"), 3) << LogText();
  // B_OK although two problems are logged: the free goes through to the end, as the drop in pool
  // bytes confirms.
  EXPECT_EQ(fs_entry.free_dircookie(ns, d, cookie), B_OK);
  EXPECT_TRUE(LogContains("KOMU:GenericFreeDirCookie: Bug!  ")) << LogText();
  EXPECT_TRUE(LogContains("KOMU:GenericFreeDirCookie: Unable to delete semaphore")) << LogText();
  EXPECT_LT(PoolBytes(), bytesWithCookie);
}

// Opening fails at its semaphore or at its one pool block: nothing stays behind.
TEST_F(ListingErrorsTest, OpeningOutOfSemaphoresOrMemoryLeavesNothing) {
  MakeDirectory("/", "d");
  FSO* d = Load("/d");
  FSO* indices = IndicesDirectory();
  void* ns = host.ns();
  void* cookie = nullptr;
  struct Listing {
    const char* what;
    // Both functions work on the test's one cookie variable, which prepare clears before each run.
    std::function<status_t()> open;
    std::function<void()> closeAndFree;
  };
  const Listing listings[] = {
      {"directory", [&] { return fs_entry.opendir(ns, d, &cookie); },
       [&] {
         EXPECT_EQ(fs_entry.closedir(ns, d, cookie), B_OK);
         EXPECT_EQ(fs_entry.free_dircookie(ns, d, cookie), B_OK);
       }},
      {"attributes", [&] { return fs_entry.open_attrdir(ns, d, &cookie); },
       [&] {
         EXPECT_EQ(fs_entry.close_attrdir(ns, d, cookie), B_OK);
         EXPECT_EQ(fs_entry.free_attrdircookie(ns, d, cookie), B_OK);
       }},
      {"indices", [&] { return fs_entry.open_indexdir(ns, &cookie); },
       [&] {
         EXPECT_EQ(fs_entry.close_indexdir(ns, cookie), B_OK);
         EXPECT_EQ(fs_entry.free_indexdircookie(ns, nullptr, cookie), B_OK);
       }},
  };
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.what);
    Footprint before{};
    int indicesHeld = 0;
    status_t answer = B_OK;
    FaultRuns runs = Faults();
    runs.prepare = [&] {
      cookie = nullptr;
      before = FootprintOf(d);
      indicesHeld = Held(indices);
    };
    // Stores the status as well as returning it, so that afterError can match it to the kind of
    // fault.
    runs.operation = [&] { return answer = listing.open(); };
    runs.afterError = [&](const Fault& fault) {
      EXPECT_EQ(answer, fault.kind == kSemaphoreFault ? B_NO_MORE_SEMS : B_NO_MEMORY);
      EXPECT_EQ(cookie, nullptr);
      EXPECT_EQ(FootprintOf(d), before) << Describe(FootprintOf(d)) << " against " << Describe(before);
      EXPECT_EQ(Held(indices), indicesHeld);
      // A negative id is no semaphore, so there are no units to ask for.
      if (indices->semaphoreID >= 0) {
        EXPECT_EQ(kernel::SemaphoreFreeUnits(indices->semaphoreID), LOCK_CAPACITY);
      }
    };
    runs.afterSuccess = [&](const Fault*) {
      ASSERT_NE(cookie, nullptr);
      listing.closeAndFree();
    };
    runs.balancedAfterUndo = true;
    FaultTally tally = runs.Run();
    // One failed run of each kind means an open makes one allocation and creates one semaphore. If
    // opening gains a second allocation, this count becomes 2 and has to change with it.
    EXPECT_EQ(tally.errors[kAllocationFault], 1);
    EXPECT_EQ(tally.errors[kSemaphoreFault], 1);
  }
}

// A read that must keep a long text key fails at that copy: the call answers
// B_NO_MEMORY and the cookie stays where it was, so the next call repeats it.
TEST_F(ListingErrorsTest, ReadingOutOfMemoryForTheLastKeyRepeatsTheCall) {
  FSO* index = MakeIndex("notes", B_STRING_TYPE);
  std::vector<FSO*> files;
  for (const char* name : {"p", "q", "r"}) {
    files.push_back(MakeFile("/", name));
    ThingRecord key;
    // 271 characters each, alike except for the last, so the keys sort as p, q, r and the expected
    // order below follows the order of creation.
    std::string text = std::string(270, 'n') + name;
    AVLDupSetOutOfLineText(&key, text.c_str());
    ASSERT_EQ(AVLDupAdd(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(files.back())), 0);
  }
  FSO* loaded = Load("/.Indices/notes");
  ASSERT_EQ(loaded, index);
  void* ns = host.ns();
  void* cookie = nullptr;
  ASSERT_EQ(fs_entry.opendir(ns, index, &cookie), B_OK);
  std::vector<uint8_t> buffer(4096);
  std::vector<vnode_id> seen;
  // Each call wants three records (the first one the dot entries and a key);
  // every allocation of a call fails in turn, then it runs clean and the next
  // call goes on from there.
  int32_t count = 3;
  FaultRuns runs = Faults();
  runs.prepare = [&] {
    count = 3;
    // A marker value: if a failed read updated the access date, the check for 1 in afterError
    // would notice.
    index->accessDate = 1;
  };
  runs.operation = [&] { return ReadInto(index, cookie, &buffer, &count, ns); };
  runs.afterError = [&](const Fault&) {
    EXPECT_EQ(count, 3);  // not written back
    EXPECT_EQ(index->accessDate, 1);
    EXPECT_TRUE(LogContains("KOMU:GenericReadDir: Ran out of memory while trying to copy a key for")) << LogText();
  };
  runs.afterSuccess = [&](const Fault*) {
    std::vector<DirEntry> entries;
    // A fatal assertion leaves only this lambda. The HasFailure check in the loop below is what
    // stops the test.
    ASSERT_TRUE(komuhost::Volume::DecodeDirents(buffer.data(), buffer.size(), count, &entries));
    for (const DirEntry& entry : entries) seen.push_back(entry.ino);
  };
  int failedCopies = 0;
  // Five records at three a call should come as 3, 2 and then 0, which ends the loop. The limit of
  // 20 steps keeps a listing that never ends from hanging the test.
  for (int step = 0; step < 20 && count != 0; step++) {
    FaultTally tally = runs.Run();
    failedCopies += tally.errors[kAllocationFault];
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_EQ(count, 0) << "the listing never ended";
  EXPECT_GE(failedCopies, 1);  // a call that ends on a long key keeps a copy of it
  // The index itself stands for "." and the indices directory for "..". The files follow in key
  // order, under the ids of their symbolic link views.
  std::vector<vnode_id> expected = {VnodeIDOf(index), VnodeIDOf(IndicesDirectory())};
  for (FSO* file : files) expected.push_back(VnodeIDOf(file, VIEW_FAKE_SYMBOLIC_LINK));
  // Comparing the whole sequence shows that the repeated calls neither dropped a record nor listed
  // one twice.
  EXPECT_EQ(seen, expected);
  size_t bytesWithCopy = PoolBytes();
  EXPECT_EQ(fs_entry.closedir(ns, index, cookie), B_OK);
  EXPECT_EQ(fs_entry.free_dircookie(ns, index, cookie), B_OK);
  EXPECT_LT(PoolBytes(), bytesWithCopy);
}

}  // namespace
