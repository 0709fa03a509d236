// A volume dumped and loaded into a new volume is the same volume: every
// object, its data, links, attributes, owners, modes and dates, the indices
// and what queries answer. A hand-built tree with every kind of object, and
// randomized trees from a fixed list of seeds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "avldup/AVLDupTree.h"
#include "host/StateLoader.h"
#include "host/StateReader.h"
#include "kernel/Harness.h"
#include "StateSnapshot.h"
#include "StateTestSupport.h"

namespace {

using komutest::TestVolume;
using komutest::VolumeSnapshot;

const std::vector<std::string> kQueries = {
    "rank>=3", "tag==\"*blue*\"", "name==\"f*\"", "size>5000", "last_modified<1000000000", "weight>1.5",
};

TEST(StateRoundTrip, EveryKindOfObjectComesBackTheSame) {
  komutest::ScratchFolder scratch;
  ASSERT_TRUE(scratch.ok());
  TestVolume before;
  ASSERT_EQ(before.Mount("MountDir=/RAM"), B_OK);
  komutest::VolumeBuilder build(&before);
  build.Index("rank", B_INT32_TYPE);
  build.Index("tag", B_STRING_TYPE, true);
  build.Index("weight", B_DOUBLE_TYPE);
  vnode_id docs = build.Directory(before.rootVnid(), "docs");
  vnode_id deep = build.Directory(build.Directory(docs, "a"), "b");
  vnode_id empty = build.File(docs, "empty", "");
  vnode_id small = build.File(docs, "f-small", "hello, volume");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
  vnode_id large = build.File(deep, "f-large", big);
  // Holes: zeros in front, between and behind the bytes a file holds.
  std::string sparse(200000, '\0');
  sparse.replace(70000, 5, "12345");
  sparse.replace(150001, 3, "xyz");
  vnode_id holes = build.File(docs, "holes", sparse);
  vnode_id tail = build.File(docs, "zeros", std::string(9000, '\0'));
  vnode_id link = build.Symlink(docs, "to-large", "a/b/f-large");
  vnode_id qelt = build.Link(before.rootVnid(), "second-name", large);
  build.Link(deep, "third-name", large);
  build.Link(docs, "dir-link", deep);
  build.Attribute(small, "rank", B_INT32_TYPE, int32_t{5});
  build.Attribute(large, "rank", B_INT32_TYPE, int32_t{2});
  build.TextAttribute(small, "tag", "red blue green");
  build.TextAttribute(holes, "tag", "blue");
  build.Attribute(holes, "weight", B_DOUBLE_TYPE, 2.25);
  build.Attribute(empty, "count", B_INT64_TYPE, int64_t{-7});
  build.TextAttribute(docs, "note", "a directory's attribute");
  build.TextAttribute(link, "note", "a link's attribute");
  build.RawAttribute(tail, "blob", std::string(150000, 'q') + std::string(3, '\0'));
  build.Owner(small, 1001, 1002, 04755);
  build.Owner(docs, 7, 8, 0750);
  build.Owner(deep, 0, 0, 01777);
  build.Dates(small, 1000, -5000000, 123456789012345);
  build.Dates(qelt, 11, 22, 33);
  build.Dates(docs, 1600000000123456, 999999, 1);
  build.Dates(before.rootVnid(), 42, 43, 44);
  // Dumped before anything reads the volume: reading a file sets its access date.
  for (const char* compression : {"None", "zlibDeflate"})
    ASSERT_EQ(komutest::DumpWith(before, scratch.File(std::string("state-") + compression), compression), 0);
  VolumeSnapshot original = komutest::Snapshot(before, kQueries);

  for (const char* compression : {"None", "zlibDeflate"}) {
    SCOPED_TRACE(compression);
    std::string path = scratch.File(std::string("state-") + compression);
    TestVolume after;
    ASSERT_EQ(after.Mount("MountDir=/RAM"), B_OK);
    komuhost::StateLoadResult result;
    std::string error;
    ASSERT_TRUE(komuhost::LoadState(&after, path, 0, &result, &error)) << error;
    EXPECT_EQ(result.totals.indices, 3u);
    EXPECT_EQ(result.head.compressed, std::string(compression) != "None");
    komutest::ExpectSameVolume(original, komutest::Snapshot(after, kQueries));
    EXPECT_EQ(after.Unmount(), B_OK);
  }
  // Only the bytes a file holds are in the dump: the zeros of "holes" and
  // "zeros" are not, so the data is far less than the files' sizes.
  komuhost::DumpTotals totals;
  std::string error;
  ASSERT_TRUE(komuhost::ReadDump(scratch.File("state-None"), nullptr, &error, &totals)) << error;
  EXPECT_LE(totals.dataBytes, big.size() + 13 + 2 * komutest::kPage);
  EXPECT_GE(totals.dataBytes, big.size() + 13 + 8);
  EXPECT_EQ(before.Unmount(), B_OK);
}

// Random trees: creations, writes at random places, links, attributes,
// renames and removals (which move main parents and merge links), then the
// round trip.
TEST(StateRoundTrip, RandomTreesOfFixedSeedsComeBackTheSame) {
  komutest::ScratchFolder scratch;
  ASSERT_TRUE(scratch.ok());
  for (uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TestVolume before;
    ASSERT_EQ(before.Mount("MountDir=/RAM"), B_OK);
    komutest::BuildRandomTree(&before, seed, 300);
    std::string path = scratch.File("random-" + std::to_string(seed));
    ASSERT_EQ(komutest::DumpWith(before, path, seed % 2 ? "zlibDeflate" : "None"), 0);
    VolumeSnapshot original = komutest::Snapshot(before, kQueries);
    EXPECT_GT(original.objects.size(), 100u);  // the seed made a tree worth the name
    EXPECT_EQ(before.Unmount(), B_OK);

    TestVolume after;
    ASSERT_EQ(after.Mount("MountDir=/RAM"), B_OK);
    komuhost::StateLoadResult result;
    std::string error;
    ASSERT_TRUE(komuhost::LoadState(&after, path, 0, &result, &error)) << error;
    komutest::ExpectSameVolume(original, komutest::Snapshot(after, kQueries));
    // And once more: a loaded volume dumps to the same contents.
    std::string again = path + "-again";
    ASSERT_EQ(komutest::DumpWith(after, again, "None"), 0);
    komuhost::DumpTotals first, second;
    ASSERT_TRUE(komuhost::ReadDump(path, nullptr, &error, &first)) << error;
    ASSERT_TRUE(komuhost::ReadDump(again, nullptr, &error, &second)) << error;
    EXPECT_EQ(first.objects, second.objects);
    EXPECT_EQ(first.dataBytes, second.dataBytes);
    EXPECT_EQ(first.attributes, second.attributes);
    EXPECT_EQ(after.Unmount(), B_OK);
  }
}

// The root's owner and mode come from the dump unless the mount sets them.
TEST(StateRoundTrip, TheMountKeepsTheRootFieldsItSets) {
  komutest::ScratchFolder scratch;
  ASSERT_TRUE(scratch.ok());
  TestVolume before;
  ASSERT_EQ(before.Mount("MountDir=/RAM"), B_OK);
  komutest::VolumeBuilder build(&before);
  build.Owner(before.rootVnid(), 500, 600, 0711);
  std::string path = scratch.File("root");
  ASSERT_EQ(komutest::DumpWith(before, path, "None"), 0);
  struct Case {
    uint32_t keep;
    uint32_t uid, gid, mode;
  } cases[] = {
      {0, 500, 600, 0711},
      {WSTAT_UID | WSTAT_MODE, 0, 600, 0777},
  };
  for (const Case& c : cases) {
    TestVolume after;
    ASSERT_EQ(after.Mount("MountDir=/RAM"), B_OK);
    komutest::VolumeBuilder setup(&after);
    setup.Owner(after.rootVnid(), 0, 0, 0777);
    komuhost::StateLoadResult result;
    std::string error;
    ASSERT_TRUE(komuhost::LoadState(&after, path, c.keep, &result, &error)) << error;
    komuhost::Volume::StatInfo info;
    ASSERT_EQ(after.Stat(after.rootVnid(), &info), B_OK);
    EXPECT_EQ(info.uid, c.uid);
    EXPECT_EQ(info.gid, c.gid);
    EXPECT_EQ(info.mode & 07777, c.mode);
    EXPECT_EQ(after.Unmount(), B_OK);
  }
  EXPECT_EQ(before.Unmount(), B_OK);
}

}  // namespace
