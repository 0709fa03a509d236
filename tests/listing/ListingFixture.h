// A mounted volume plus what the listing tests need: whole listings read in
// pieces of a chosen size, entry names, attributes, deleting and renaming
// entries between two reads, and corrupt copies of records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "attrindex/AttributeRecord.h"
#include "attrindex/IndexMaintenance.h"
#include "kernel/Harness.h"
#include "listing/DirectoryListing.h"
#include "namespace/NamespaceFixture.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

class ListingFixture : public NamespaceFixture {
 protected:
  using DirEntry = komuhost::Volume::DirEntry;
  using OpenListing = komuhost::Volume::OpenListing;
  // More records than any test directory holds: a listing that repeats itself fails instead of hanging.
  static constexpr size_t kMaxEntries = 100000;

  static std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    for (const DirEntry& entry : entries) names.push_back(entry.name);
    return names;
  }

  // Opens a directory (or index) listing of path; the test closes it.
  OpenListing OpenDirectory(const std::string& path) {
    OpenListing listing;
    EXPECT_EQ(host.OpenDirectory(VnidOf(path), &listing), B_OK) << LogText();
    return listing;
  }
  OpenListing OpenAttributes(const std::string& path) {
    OpenListing listing;
    EXPECT_EQ(host.OpenAttributes(VnidOf(path), &listing), B_OK) << LogText();
    return listing;
  }
  // A whole listing, opened, read to its end in pieces and closed.
  std::vector<DirEntry> ListDirectory(const std::string& path, int32_t count = 64, size_t bufferSize = 4096) {
    OpenListing listing = OpenDirectory(path);
    std::vector<DirEntry> entries;
    EXPECT_EQ(host.ReadRestOfListing(listing, &entries, count, bufferSize, kMaxEntries), B_OK) << LogText();
    EXPECT_EQ(host.CloseListing(&listing), B_OK) << LogText();
    return entries;
  }
  std::vector<DirEntry> ListAttributes(const std::string& path) {
    OpenListing listing = OpenAttributes(path);
    std::vector<DirEntry> entries;
    EXPECT_EQ(host.ReadRestOfListing(listing, &entries, 64, 4096, kMaxEntries), B_OK) << LogText();
    EXPECT_EQ(host.CloseListing(&listing), B_OK) << LogText();
    return entries;
  }
  std::vector<DirEntry> ListIndices() {
    OpenListing listing;
    EXPECT_EQ(host.OpenIndices(&listing), B_OK) << LogText();
    std::vector<DirEntry> entries;
    EXPECT_EQ(host.ReadRestOfListing(listing, &entries, 64, 4096, kMaxEntries), B_OK) << LogText();
    EXPECT_EQ(host.CloseListing(&listing), B_OK) << LogText();
    return entries;
  }

  // Attributes through the write_attr and remove_attr slots.
  void PutTextAttribute(FSO* fso, const std::string& name, const std::string& text) {
    size_t length = text.size() + 1;
    EXPECT_EQ(host.WriteAttr(VnodeIDOf(fso), name.c_str(), B_STRING_TYPE, text.c_str(), &length, 0), B_OK)
        << LogText();
  }
  void DropAttribute(FSO* fso, const std::string& name) {
    EXPECT_EQ(host.RemoveAttr(VnodeIDOf(fso), name.c_str()), B_OK) << LogText();
  }

  // Entries deleted and renamed through the unlink and rename slots.
  void UnlinkEntry(const std::string& directory, const std::string& name) {
    EXPECT_EQ(host.Unlink(VnidOf(directory), name.c_str()), B_OK) << LogText();
  }
  void RenameEntry(const std::string& directory, const std::string& oldName, const std::string& newName) {
    vnode_id dir = VnidOf(directory);
    EXPECT_EQ(host.Rename(dir, oldName.c_str(), dir, newName.c_str()), B_OK) << LogText();
  }

  // A copy of fso's record (only the bytes its kind has) whose stamp is
  // broken: what an entry naming a dead or corrupt record leads to.
  static FSO CorruptCopyOf(const FSO* fso) {
    FSO copy;
    memset(&copy, 0, sizeof(copy));
    memcpy(&copy, fso, FSOSizeForKind(fso->kind));
    copy.magic = 0;
    return copy;
  }

  size_t PoolBytes() const { return kernel::PoolBytesInUse(volume->poolHandle); }
};
