// What a volume holds, as text that two volumes can be compared by: every
// object by path (kind, mode, owner, group, link count, size, its four
// dates, the data, a link's text, every attribute
// with its type and bytes), the indices with their types, and the paths that
// a list of queries answers. Read through the host's calls only, as any
// program sees the volume.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/Host.h"
#include "kernel/IndexInfo.h"
#include "support/TestVolume.h"
#include "volume/HostFacing.h"

namespace komutest {

// Turns a mounted volume into sorted text maps and checks two such results against each other.
// Snapshot describes the root, SnapshotDirectory walks down from it and has Describe render what
// it finds, and the indices and query answers follow; ExpectSameVolume then compares two finished
// snapshots. Sorted maps and sets keep the order in which a volume lists things out of the
// comparison. File contents enter as std::hash values, which are only comparable within one run of
// the program, so both snapshots must be taken in the same process.
struct VolumeSnapshot {
  std::map<std::string, std::string> objects;        // path -> description
  std::map<std::string, uint32_t> indices;           // name -> type
  std::map<std::string, std::set<std::string>> queries;  // query -> paths
};

// Two digits per byte, high half first: the bytes 2a 00 become "2a00", so zero bytes show up in a
// failure message. The loop variable is unsigned because a negative char shifted right would index
// in front of digits.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

inline std::string Describe(TestVolume& volume, vnode_id vnid) {
  komuhost::Volume::StatInfo info;
  komuhost::Volume::PreciseStat precise;
  // The dates are fetched before the data is read below, since reading a file sets its access
  // date.
  EXPECT_EQ(volume.StatPrecise(vnid, &info, &precise), B_OK);
  std::string text = "mode=" + std::to_string(info.mode) + " uid=" + std::to_string(info.uid) +
                     " gid=" + std::to_string(info.gid) + " nlink=" + std::to_string(info.nlink) +
                     " size=" + std::to_string(precise.size) + " atime=" + std::to_string(precise.accessDate) +
                     " mtime=" + std::to_string(precise.modificationDate) +
                     " ctime=" + std::to_string(precise.statusChangeDate) +
                     " crtime=" + std::to_string(precise.creationDate);
  // The top four bits of the mode are the kind of object: 0x81A4 (octal 100644) gives 0x8000, a
  // regular file. Directories, 0x4000, take neither branch and go straight on to their attributes.
  uint32_t type = info.mode & 0xF000;
  if (type == 0xA000) {
    std::string link;
    komuhost::Volume& host = volume;  // by vnid, not TestVolume's by path
    EXPECT_EQ(host.ReadLink(vnid, &link), B_OK);
    text += " link=" + link;
  } else if (type == 0x8000) {
    komuhost::Volume::OpenFile file;
    EXPECT_EQ(volume.Open(vnid, KOMU_O_RDONLY, &file), B_OK);
    std::string data(precise.size, '\0');
    size_t length = data.size();
    if (length > 0) {
      EXPECT_EQ(volume.Read(file, 0, data.data(), &length), B_OK);
    }
    // Read stores the number of bytes it got in length, so a short read fails here. An empty file
    // skips the read and compares 0 with 0.
    EXPECT_EQ(length, data.size());
    volume.Close(&file);
    text += " data=" + std::to_string(std::hash<std::string>{}(data));
  }
  komuhost::Volume::OpenListing listing;
  EXPECT_EQ(volume.OpenAttributes(vnid, &listing), B_OK);
  std::vector<komuhost::Volume::DirEntry> names;
  EXPECT_EQ(volume.ReadRestOfListing(listing, &names), B_OK);
  volume.CloseListing(&listing);
  // Names are sorted first, as two volumes may list the same attributes in a different order and
  // the text must still match.
  std::set<std::string> sorted;
  for (const auto& entry : names) sorted.insert(entry.name);
  for (const auto& name : sorted) {
    komuhost::Volume::AttributeInfo attribute;
    EXPECT_EQ(volume.StatAttr(vnid, name.c_str(), &attribute), B_OK);
    std::string value(attribute.size, '\0');
    size_t length = value.size();
    EXPECT_EQ(volume.ReadAttr(vnid, name.c_str(), attribute.type, value.data(), &length, 0), B_OK);
    text += " attr:" + name + ":" + std::to_string(attribute.type) + "=" + Hex(value.substr(0, length));
  }
  return text;
}

// The path of the root is passed as "", so its children become "/docs" and not "//docs". The
// result goes through shot because ASSERT macros need a void function. A failed ASSERT leaves only
// the current level: the callers above carry on with a partly filled map.
inline void SnapshotDirectory(TestVolume& volume, vnode_id dir, const std::string& path, VolumeSnapshot* shot) {
  komuhost::Volume::OpenListing listing;
  ASSERT_EQ(volume.OpenDirectory(dir, &listing), B_OK);
  std::vector<komuhost::Volume::DirEntry> entries;
  ASSERT_EQ(volume.ReadRestOfListing(listing, &entries), B_OK);
  volume.CloseListing(&listing);
  for (const auto& entry : entries) {
    // An empty path means the root, so only the root's own ".Indices" is left out; Snapshot
    // records the indices separately.
    if (entry.name == "." || entry.name == ".." || (path.empty() && entry.name == ".Indices")) continue;
    vnode_id child = 0;
    ASSERT_EQ(volume.Walk(dir, entry.name.c_str(), &child), B_OK) << path << "/" << entry.name;
    std::string childPath = path + "/" + entry.name;
    // True for names made of dots alone. "." and ".." were skipped above, so three dots or more
    // get here, while a name like ".a" is described as usual.
    if (entry.name.find_first_not_of('.') == std::string::npos) {
      // "...", "....": the fake symbolic link views of the directories
      // holding QELT links to this one; their own dates are the reading's.
      std::string link;
      komuhost::Volume& host = volume;
      EXPECT_EQ(host.ReadLink(child, &link), B_OK);
      shot->objects[childPath] = "view of " + link;
      volume.Put(child);
      continue;
    }
    shot->objects[childPath] = Describe(volume, child);
    komuhost::Volume::StatInfo info;
    ASSERT_EQ(volume.Stat(child, &info), B_OK);
    // Symbolic links have the kind 0xA000 and are not followed. The child is put back only after
    // its whole subtree has been visited.
    if ((info.mode & 0xF000) == 0x4000) SnapshotDirectory(volume, child, childPath, shot);
    volume.Put(child);
  }
}

inline VolumeSnapshot Snapshot(TestVolume& volume, const std::vector<std::string>& queries) {
  VolumeSnapshot shot;
  shot.objects["/"] = Describe(volume, volume.rootVnid());
  SnapshotDirectory(volume, volume.rootVnid(), "", &shot);
  komuhost::Volume::OpenListing listing;
  EXPECT_EQ(volume.OpenIndices(&listing), B_OK);
  std::vector<komuhost::Volume::DirEntry> indices;
  EXPECT_EQ(volume.ReadRestOfListing(listing, &indices), B_OK);
  volume.CloseListing(&listing);
  for (const auto& entry : indices) {
    if (entry.name == "." || entry.name == "..") continue;
    index_info info;
    EXPECT_EQ(volume.StatIndex(entry.name.c_str(), &info), B_OK);
    shot.indices[entry.name] = info.type;
  }
  for (const auto& query : queries) {
    std::vector<komuhost::Volume::DirEntry> matches;
    EXPECT_EQ(volume.RunQuery(query.c_str(), &matches), B_OK) << query;
    // The entry is made before the first match, so a query without answers is recorded as an empty
    // set.
    auto& paths = shot.queries[query];
    for (const auto& match : matches) {
      std::string path;
      // Matches are turned into paths because the comparison must not depend on inode numbers.
      EXPECT_EQ(volume.TruePathOf(match.ino, &path), B_OK);
      paths.insert(path);
    }
  }
  return shot;
}

// Both directions are checked, as equal counts prove little: with /a and /b before and /a and /c
// after, both sizes are 2, yet /b is reported missing and /c as extra. None of the checks is
// fatal, so one run shows all the differences, each under its path.
inline void ExpectSameVolume(const VolumeSnapshot& before, const VolumeSnapshot& after) {
  EXPECT_EQ(before.objects.size(), after.objects.size());
  for (const auto& [path, description] : before.objects) {
    auto found = after.objects.find(path);
    if (found == after.objects.end()) {
      ADD_FAILURE() << path << " is missing after the load";
      continue;
    }
    EXPECT_EQ(found->second, description) << path;
  }
  for (const auto& [path, description] : after.objects)
    if (before.objects.count(path) == 0) ADD_FAILURE() << path << " came with the load from nowhere";
  EXPECT_EQ(before.indices, after.indices);
  EXPECT_EQ(before.queries, after.queries);
}

}  // namespace komutest
