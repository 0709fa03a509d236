// Looking names up with the walk slot: dot names, extra-parent names, index
// entry names with and without selectors, link texts, refusals.
#include <optional>
#include <string>

#include "NamespaceFixture.h"
#include "volume/Locks.h"

namespace {

// Looks up names in directories and indices, mostly through the host's walk, and checks the
// status, the vnode id found, the link text and the references left behind. A walk that succeeds
// hands out a referenced vnode, unless the caller asks for link text and the result is a link or a
// view: then the text comes instead and no reference is held. Tests therefore put back what they
// got, or check that nothing is held. Names in an index are keys, optionally followed by " #" and
// an object's address in hex, and lead to fake views of the objects filed there.
class WalkTest : public NamespaceFixture {
 protected:
  // One walk as the kernel makes it; the reference is handed back at once.
  status_t WalkAndPut(vnode_id dir, const std::string& name, vnode_id* found) {
    status_t status = host.Walk(dir, name.c_str(), found);
    // A failed walk gives no reference, so only success is put back. Callers merely compare the id
    // afterwards, which needs no reference.
    if (status == B_OK) host.Put(*found);
    return status;
  }
};

// Only the exact names "." and ".." are special in this table; ".profile" and "..x" are ordinary
// entries. At the root ".." isn't found, as the volume has nothing above it.
TEST_F(WalkTest, DotNamesAndNamesThatStartWithPeriods) {
  FSO* a = MakeDirectory("", "a");
  FSO* dotProfile = MakeFile("a", ".profile");
  FSO* dotDotX = MakeFile("a", "..x");
  FSO* x = MakeFile("a", "x");
  vnode_id rootVnid = host.rootVnid();
  vnode_id aVnid = VnodeIDOf(a);
  struct Case {
    vnode_id dir;
    const char* name;
    status_t status;
    vnode_id expected;
  } cases[] = {
      {aVnid, ".", B_OK, aVnid},
      {aVnid, "..", B_OK, rootVnid},
      {rootVnid, "..", B_ENTRY_NOT_FOUND, 0},
      {aVnid, "", B_ENTRY_NOT_FOUND, 0},
      {aVnid, ".profile", B_OK, VnodeIDOf(dotProfile)},
      {aVnid, "..x", B_OK, VnodeIDOf(dotDotX)},
      {aVnid, "x", B_OK, VnodeIDOf(x)},
      {aVnid, ".x", B_ENTRY_NOT_FOUND, 0},  // leading periods are part of the name
      {aVnid, "...", B_ENTRY_NOT_FOUND, 0},  // no extra parents
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vnode_id found = 0;
    EXPECT_EQ(WalkAndPut(c.dir, c.name, &found), c.status) << LogText();
    // The expected id of a failing row is just a filler 0 and isn't compared.
    if (c.status == B_OK) {
      EXPECT_EQ(found, c.expected);
    }
  }
}

TEST_F(WalkTest, DotGivesTheBaseWithAnExtraReference) {
  FSO* a = MakeDirectory("", "a");
  vnode_id held = 0;
  ASSERT_EQ(host.Resolve("a", false, &held), B_OK);
  ASSERT_EQ(Held(a), 1);
  vnode_id found = 0;
  ASSERT_EQ(host.Walk(held, ".", &found), B_OK);
  EXPECT_EQ(found, held);
  // One reference comes from Resolve and one from the walk, so two puts are needed to get back to
  // 0.
  EXPECT_EQ(Held(a), 2);
  host.Put(found);
  host.Put(held);
  EXPECT_EQ(Held(a), 0);
}

// Three periods name the first extra parent and each further period the next one: "..." gives P,
// "...." gives Q, and "....." runs past the two links and isn't found.
TEST_F(WalkTest, ExtraParentNamesLeadToTheDirectoriesHoldingQELTLinks) {
  FSO* target = MakeDirectory("", "t");
  FSO* p = MakeDirectory("", "P");
  FSO* q = MakeDirectory("P", "Q");
  MakeLink("P", "toT", "t");
  MakeLink("P/Q", "alsoToT", "t");
  ASSERT_NE(target->extraParents, nullptr);

  std::optional<std::string> text;
  vnode_id found = 0;
  ASSERT_EQ(host.Walk(VnodeIDOf(target), "...", &found, &text), B_OK) << LogText();
  EXPECT_EQ(found, VnodeIDOf(p, VIEW_FAKE_SYMBOLIC_LINK));
  EXPECT_EQ(text, std::optional<std::string>("/RAM/P"));
  ASSERT_EQ(host.Walk(VnodeIDOf(target), "....", &found, &text), B_OK) << LogText();
  EXPECT_EQ(found, VnodeIDOf(q, VIEW_FAKE_SYMBOLIC_LINK));
  EXPECT_EQ(text, std::optional<std::string>("/RAM/P/Q"));
  EXPECT_EQ(host.Walk(VnodeIDOf(target), ".....", &found, &text), B_ENTRY_NOT_FOUND);
  // The link texts came without references.
  EXPECT_EQ(Held(p, VIEW_FAKE_SYMBOLIC_LINK), 0);
  EXPECT_EQ(Held(q, VIEW_FAKE_SYMBOLIC_LINK), 0);

  // Without a link-text argument the view itself is handed out, referenced.
  ASSERT_EQ(host.Walk(VnodeIDOf(target), "...", &found), B_OK);
  EXPECT_EQ(found, VnodeIDOf(p, VIEW_FAKE_SYMBOLIC_LINK));
  EXPECT_EQ(Held(p, VIEW_FAKE_SYMBOLIC_LINK), 1);
  // A loaded view holds its object; once the kernel writes the view back,
  // the object is held no more.
  EXPECT_EQ(Held(p), 1);
  // The put alone doesn't unload the view; the cache limit of 0 makes the kernel write it back,
  // which releases the reference on P.
  host.Put(found);
  kernel::SetVnodeCacheLimit(0);
  // A count of -1 means the kernel no longer knows the vnode, unlike 0, which is loaded but
  // unreferenced.
  EXPECT_EQ(References(p, VIEW_FAKE_SYMBOLIC_LINK), -1);
  EXPECT_EQ(Held(p), 0);
  kernel::SetVnodeCacheLimit(1024);
}

TEST_F(WalkTest, ExtraParentEntryThatIsNoQELTLinkIsNotFound) {
  FSO* target = MakeDirectory("", "t");
  FSO* notALink = MakeDirectory("", "d");
  // The call accepts a directory where a link belongs, so the walk itself has to check what kind
  // of object the entry is.
  ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, target, notALink));
  vnode_id found = 0;
  EXPECT_EQ(WalkAndPut(VnodeIDOf(target), "...", &found), B_ENTRY_NOT_FOUND);
  // The entry was added by hand, so it is also taken out by hand.
  ASSERT_TRUE(RemoveQELTLinkReferenceFromFSO(volume, target, notALink));
}

TEST_F(WalkTest, ParentsOfAnyObjectWithoutThePermissionTest) {
  FSO* p = MakeDirectory("", "P", 0700);
  FSO* q = MakeDirectory("", "Q");
  FSO* file = MakeFile("P", "f");
  MakeLink("Q", "toF", "P/f");
  MakeLink("", "alsoToF", "P/f");
  FSO* d = MakeDirectory("P", "d");
  MakeLink("Q", "toD", "P/d");
  struct Case {
    FSO* object;
    uint32_t number;
    status_t status;
    vnode_id expected;
  } cases[] = {
      {file, 0, B_OK, VnodeIDOf(p)},  // a file: the walk would refuse it as a base
      {file, 1, B_OK, VnodeIDOf(q, VIEW_FAKE_SYMBOLIC_LINK)},
      {file, 2, B_OK, VnodeIDOf(root, VIEW_FAKE_SYMBOLIC_LINK)},
      {file, 3, B_ENTRY_NOT_FOUND, 0},
      {d, 0, B_OK, VnodeIDOf(p)},
      {d, 1, B_OK, VnodeIDOf(q, VIEW_FAKE_SYMBOLIC_LINK)},
      {d, 2, B_ENTRY_NOT_FOUND, 0},
      {root, 0, B_ENTRY_NOT_FOUND, 0},
      {q, 1, B_ENTRY_NOT_FOUND, 0},
  };
  host.SetIdentity(1234, 1234);  // P is not theirs to search, yet its children's parents are found
  for (const Case& c : cases) {
    vnode_id found = 0;
    EXPECT_EQ(host.ParentOf(VnodeIDOf(c.object), c.number, &found), c.status) << FSOAsString(c.object) << " " << c.number;
    if (c.status != B_OK) continue;
    EXPECT_EQ(found, c.expected) << FSOAsString(c.object) << " " << c.number;
    EXPECT_EQ(kernel::VnodeReferenceCount(host.nsid(), found), 1);  // ours
    host.Put(found);
  }
  host.ClearIdentity();
  // Bad input is refused; nothing stays locked or held.
  vnode_id found = 0;
  EXPECT_EQ(KOMU_parent_of(nullptr, file, 0, &found), B_ERROR);
  EXPECT_EQ(KOMU_parent_of(volume, ViewOf(file), 0, &found), B_ERROR);
  EXPECT_EQ(KOMU_parent_of(volume, file, 0, nullptr), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_parent_of: invalid input")) << LogText();
  EXPECT_EQ(Held(file), 0);
  EXPECT_EQ(Held(p), 0);
  komuhost::Volume::StatInfo values;
  values.mode = 0600;
  EXPECT_EQ(host.WStat(VnodeIDOf(file), values, WSTAT_MODE), B_OK) << LogText();  // no read lock was left behind
}

// A QELT link's text is worked out from its target as an absolute path, so "A/f" comes back as
// "/RAM/A/f", while a symbolic link returns its stored text unchanged.
TEST_F(WalkTest, LinkTextsByKind) {
  MakeDirectory("", "A");
  MakeDirectory("", "B");
  FSO* file = MakeFile("A", "f");
  MakeLink("", "qelt", "A/f");
  MakeSymlink("", "sym", "some/where");
  struct Case {
    const char* name;
    std::optional<std::string> text;
  } cases[] = {
      {"qelt", "/RAM/A/f"},
      {"sym", "some/where"},
      {"A", std::nullopt},  // directories come back as themselves
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> text;
    vnode_id found = 0;
    ASSERT_EQ(host.Walk(host.rootVnid(), c.name, &found, &text), B_OK) << LogText();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(Held(FSOOf(found)), c.text ? 0 : 1);  // a text replaces the reference
    if (!c.text) host.Put(found);
  }

  // The QELT link follows its target when the target moves.
  FSO* a = At("A");
  FSO* b = At("B");
  // Moving is a removal followed by an addition. The link object isn't touched, so the new text
  // shows that the path is computed at each walk.
  ASSERT_EQ(RemoveFSOFromDirectory(volume, file, a), B_OK);
  ASSERT_EQ(AddFreshFSOToDirectory(volume, file, b), B_OK);
  std::optional<std::string> text;
  vnode_id found = 0;
  ASSERT_EQ(host.Walk(host.rootVnid(), "qelt", &found, &text), B_OK);
  EXPECT_EQ(text, std::optional<std::string>("/RAM/B/f"));
}

TEST_F(WalkTest, IndexEntryNamesWithAndWithoutSelectors) {
  FSO* index = MakeIndex("answer", B_INT32_TYPE);
  FSO* f1 = MakeFile("", "f1");
  FSO* f2 = MakeFile("", "f2");
  FSO* other = MakeFile("", "other");
  // Two files share the key 42, which is what makes a selector necessary to reach the second one.
  AddLongKey(index, 42, f1);
  AddLongKey(index, 42, f2);
  AddLongKey(index, 7, other);
  // Which file got the lower address isn't known beforehand, so the expected winner of a plain
  // "42" is computed.
  FSO* first = f1 < f2 ? f1 : f2;  // equal keys are ordered by value
  vnode_id indexVnid = VnidOf(std::string(g_IndicesDirectoryName) + "/answer");
  ASSERT_EQ(FSOOf(indexVnid), index);
  auto view = [](FSO* fso) { return VnodeIDOf(fso, VIEW_FAKE_SYMBOLIC_LINK); };
  struct Case {
    // A selector must match an entry under the same key: the address of "other" is found with "7"
    // but not with "42", although the object exists.
    std::string name;
    status_t status;
    vnode_id expected;
  } cases[] = {
      {"42", B_OK, view(first)},
      {"42 #" + Hex8(f1), B_OK, view(f1)},
      {"42 #" + Hex8(f2), B_OK, view(f2)},
      {"42 #" + Hex8(other), B_ENTRY_NOT_FOUND, 0},  // exists, but not under 42
      {"7 #" + Hex8(other), B_OK, view(other)},
      {"42 #0", B_OK, view(first)},  // selector 0 counts as absent
      {"43", B_ENTRY_NOT_FOUND, 0},
      // High bits would alias the real selector if they were dropped.
      {"42 #1" + Hex8(f2), B_ENTRY_NOT_FOUND, 0},
      {".", B_OK, indexVnid},
      {"..", B_OK, VnodeIDOf(IndicesDirectory())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vnode_id found = 0;
    EXPECT_EQ(WalkAndPut(indexVnid, c.name, &found), c.status) << LogText();
    if (c.status == B_OK) {
      EXPECT_EQ(found, c.expected);
    }
  }

  // The view's link text is the object's absolute true path.
  std::optional<std::string> text;
  vnode_id found = 0;
  ASSERT_EQ(host.Walk(indexVnid, ("42 #" + Hex8(f2)).c_str(), &found, &text), B_OK);
  EXPECT_EQ(text, std::optional<std::string>("/RAM/f2"));
  // The text was asked for, so the walk kept no reference on the view.
  EXPECT_EQ(Held(f2, VIEW_FAKE_SYMBOLIC_LINK), 0);
}

// A name of 255 k and 45 z is 300 bytes, and cutting it to 255 leaves just the stored key. With a
// selector appended it still matches, so the selector is split off before the cut. The 254-byte
// name shows that a shorter prefix is no match.
TEST_F(WalkTest, LongIndexKeyNamesAreCutTo255Bytes) {
  FSO* index = MakeIndex("label", B_STRING_TYPE);
  FSO* file = MakeFile("", "f");
  std::string key(255, 'k');
  ThingRecord thing;
  AVLDupSetOutOfLineText(&thing, key.c_str());
  ASSERT_EQ(AVLDupAdd(index->index.keyTree, &thing, reinterpret_cast<uintptr_t>(file)), 0);
  vnode_id indexVnid = VnodeIDOf(index);
  VnidOf(std::string(g_IndicesDirectoryName) + "/label");  // loads the index for the walks below
  // Measured once the index is loaded, so memory taken by loading doesn't blur the comparison.
  size_t before = kernel::PoolBytesInUse(volume->poolHandle);
  struct Case {
    std::string name;
    status_t status;
  } cases[] = {
      {key, B_OK},
      {key + std::string(45, 'z'), B_OK},
      {key + std::string(45, 'z') + " #" + Hex8(file), B_OK},
      {std::string(254, 'k'), B_ENTRY_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    vnode_id found = 0;
    EXPECT_EQ(WalkAndPut(indexVnid, c.name, &found), c.status) << LogText();
    if (c.status == B_OK) {
      EXPECT_EQ(found, VnodeIDOf(file, VIEW_FAKE_SYMBOLIC_LINK));
    }
  }
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), before);  // converted keys were freed
}

TEST_F(WalkTest, KeyThatCannotBeConvertedFailsCleanly) {
  FSO* index = MakeIndex("label", B_STRING_TYPE);
  // Loading the index has to happen before the fault is armed; otherwise an allocation made while
  // loading could use it up.
  VnidOf(std::string(g_IndicesDirectoryName) + "/label");
  size_t before = kernel::PoolBytesInUse(volume->poolHandle);
  kernel::PoolFailAllocation(1);  // a text of 8 bytes or more needs a pool copy
  vnode_id found = 0;
  EXPECT_EQ(WalkAndPut(VnodeIDOf(index), "a long key name", &found), B_ERROR);
  // Faults are cleared before the checks so that nothing after the walk can fail by them.
  kernel::PoolResetFaults();
  EXPECT_TRUE(LogContains("KOMU_walk Can't convert name \"a long key name\" into a key of type CSTR")) << LogText();
  // The failed conversion must leave no partial key behind in the pool.
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), before);
  EXPECT_EQ(ReadLock(index), B_OK);  // the walk let its read lock go
  EXPECT_EQ(ReadUnlock(index), B_OK);
}

TEST_F(WalkTest, Refusals) {
  FSO* dir = MakeDirectory("", "d");
  FSO* file = MakeFile("", "f");
  vnode_id found = 0;
  EXPECT_EQ(KOMU_walk(nullptr, dir, "x", nullptr, &found), B_ERROR);
  // A view's pointer isn't accepted as a base, even though the object behind it is a directory.
  EXPECT_EQ(KOMU_walk(volume, ViewOf(dir), "x", nullptr, &found), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_walk: invalid input base directory FSO pointer")) << LogText();
  EXPECT_EQ(WalkAndPut(VnodeIDOf(file), "x", &found), B_NOT_A_DIRECTORY);
  EXPECT_TRUE(LogContains("isn't a directory or index object!")) << LogText();
  EXPECT_EQ(WalkAndPut(VnodeIDOf(dir), "nothing", &found), B_ENTRY_NOT_FOUND);
}

TEST_F(WalkTest, NeedsReadOrExecutePermission) {
  FSO* dir = MakeDirectory("", "d", 0700);
  // Created before the identity changes, while the 0700 directory can still be filled.
  MakeFile("d", "x");
  vnode_id dirVnid = VnodeIDOf(dir);
  struct Case {
    uint32_t perms;
    status_t status;
  } cases[] = {{0700, B_PERMISSION_DENIED}, {0704, B_OK}, {0701, B_OK}, {0702, B_PERMISSION_DENIED}};
  // This user is neither owner nor in the group, so the last octal digit decides: 4 (r) or 1 (x)
  // is enough, 0 and 2 (w) are not.
  host.SetIdentity(1234, 1234);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perms);
    // Clears just the nine permission bits, so the object remains a directory.
    dir->mode = (dir->mode & ~0777u) | c.perms;
    vnode_id found = 0;
    EXPECT_EQ(WalkAndPut(dirVnid, "x", &found), c.status) << LogText();
  }
  EXPECT_TRUE(LogContains("doesn't have access permission for contents (need the r or x flag)")) << LogText();
  host.ClearIdentity();
  // Refused walks must give back the base directory's reference as well.
  EXPECT_EQ(Held(dir), 0);
}

TEST_F(WalkTest, HostResolvesPathsThroughLinks) {
  // The directory is created inside the first argument, so it exists by the time MakeFile puts "f"
  // into it.
  FSO* file = MakeFile(MakeDirectory("", "A") ? "A" : "", "f");
  MakeSymlink("", "relative", "A");
  MakeSymlink("", "absolute", "/RAM/A/f");
  MakeSymlink("", "outside", "/etc/passwd");
  // The link names itself, so following it never ends and must stop with B_LINK_LIMIT.
  MakeSymlink("", "loop", "loop");
  MakeLink("", "qelt", "A");
  struct Case {
    const char* path;
    // Applies to the last name of the path only: "relative/f" and "qelt/f" pass through a link in
    // the middle even with false.
    bool followLast;
    status_t status;
  } cases[] = {
      {"relative/f", false, B_OK}, {"/absolute", true, B_OK}, {"qelt/f", false, B_OK},
      {"outside", true, B_ENTRY_NOT_FOUND}, {"loop", true, B_LINK_LIMIT}, {"A/f/x", false, B_NOT_A_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    vnode_id vnid = 0;
    EXPECT_EQ(host.Lookup(c.path, &vnid, c.followLast), c.status) << LogText();
    if (c.status == B_OK) {
      EXPECT_EQ(FSOOf(vnid), file);
    }
  }
  // Every reference taken on the way was given back.
  EXPECT_EQ(Held(file), 0);
  EXPECT_EQ(Held(At("A")), 0);
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, host.rootVnid()), 1);  // the mount's own
  // Adding 0x10000 leaves the low 3 bits alone, so the id still looks like a plain object's and is
  // refused only because the kernel layer never saw it.
  vnode_id bogus = VnodeIDOf(file) + 0x10000;
  vnode_id found = 0;
  EXPECT_EQ(host.Walk(bogus, "x", &found), B_BAD_VALUE);  // never handed out: never passed on
}

// Absolute link texts lead into the volume only below its mount point as it
// is now: renaming the volume moves it, and the host asks each time.
TEST_F(WalkTest, HostFollowsAbsoluteLinksBelowTheCurrentMountPoint) {
  FSO* file = MakeFile(MakeDirectory("", "A") ? "A" : "", "f");
  MakeSymlink("", "old", "/RAM/A/f");
  MakeSymlink("", "new", "/Renamed/A/f");
  MakeSymlink("", "prefix", "/RAMX/A/f");  // shares the mount point's text, not its path
  komuhost::Volume::FSInfo values;
  struct Case {
    const char* volumeName;
    const char* path;
    status_t status;
  } cases[] = {
      {"RAM", "old", B_OK},
      {"RAM", "new", B_ENTRY_NOT_FOUND},
      {"RAM", "prefix", B_ENTRY_NOT_FOUND},
      {"Renamed", "old", B_ENTRY_NOT_FOUND},
      {"Renamed", "new", B_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volumeName) + " " + c.path);
    // Each row sets the name itself, even when it is unchanged, so no row depends on the one
    // before. As "Renamed" the mount point is /Renamed, and "/RAM/A/f" then points outside the
    // volume.
    values.volumeName = c.volumeName;
    ASSERT_EQ(host.WFSStat(values, WFSSTAT_NAME), B_OK) << LogText();
    vnode_id vnid = 0;
    EXPECT_EQ(host.Lookup(c.path, &vnid, true), c.status) << LogText();
    if (c.status == B_OK) {
      EXPECT_EQ(FSOOf(vnid), file);
    }
  }
  // Lookups that failed on the way must have released everything too, not just the two that
  // reached the file.
  EXPECT_EQ(Held(file), 0);
}

}  // namespace
