// A mounted volume plus what the listing tests need: whole listings read in
// pieces of a chosen size, entry names, attributes entered by hand, and
// moving or renaming an entry between two reads the way rename changes the
// trees.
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

  // Stores an attribute record on fso as the attribute code keeps it: one
  // pool block in the object's 'CSTR' attribute tree (made on first use).
  void PutAttribute(FSO* fso, const std::string& name, uint32_t type, const void* data, size_t size) {
    ASSERT_EQ(WriteLock(fso), B_OK);
    if (fso->attributes == nullptr) {
      fso->attributes = AVLDupAllocTree(B_STRING_TYPE, volume->poolAllocate, volume->poolFree, volume->poolHandle);
    }
    auto* record = static_cast<AttributeRecord*>(volume->poolAllocate(volume->poolHandle, AttributeRecordBytes(size)));
    ASSERT_NE(fso->attributes, nullptr);
    ASSERT_NE(record, nullptr);
    record->attrSize = static_cast<uint32_t>(size);
    record->attrType = type;
    if (size > 0) memcpy(AttributeData(record), data, size);
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, name.c_str());
    EXPECT_EQ(AVLDupAdd(fso->attributes, &key, reinterpret_cast<uintptr_t>(record)), 0);
    EXPECT_EQ(WriteUnlock(fso), B_OK);
  }
  void PutTextAttribute(FSO* fso, const std::string& name, const std::string& text) {
    PutAttribute(fso, name, B_STRING_TYPE, text.c_str(), text.size() + 1);
  }
  // Takes one attribute out of fso's tree and frees its record.
  void DropAttribute(FSO* fso, const std::string& name) {
    ASSERT_EQ(WriteLock(fso), B_OK);
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, name.c_str());
    uintptr_t record = fso->attributes != nullptr ? AVLDupFind(fso->attributes, &key) : 0;
    EXPECT_NE(record, 0u) << name;
    if (record != 0) {
      EXPECT_TRUE(AVLDupDelete(fso->attributes, &key, record));
      volume->poolFree(volume->poolHandle, reinterpret_cast<void*>(record));
    }
    EXPECT_EQ(WriteUnlock(fso), B_OK);
  }

  // Moves fso from its main parent into `to` under the same name: for a
  // listing of the old parent this is a deletion.
  void MoveEntry(FSO* fso, FSO* to) {
    FSO* from = fso->mainParent;
    ASSERT_EQ(WriteLock(from), B_OK);
    ASSERT_EQ(RemoveFSOFromDirectory(volume, fso, from), B_OK) << LogText();
    ASSERT_EQ(WriteUnlock(from), B_OK);
    ASSERT_EQ(WriteLock(to), B_OK);
    ASSERT_EQ(AddFreshFSOToDirectory(volume, fso, to), B_OK) << LogText();
    ASSERT_EQ(WriteUnlock(to), B_OK);
  }
  // Gives fso a new name in its main parent, changing the trees as rename does.
  void RenameEntry(FSO* fso, const std::string& newName) {
    FSO* directory = fso->mainParent;
    ASSERT_EQ(WriteLock(directory), B_OK);
    ASSERT_EQ(RemoveFSOFromDirectory(volume, fso, directory), B_OK) << LogText();
    char* name = static_cast<char*>(volume->poolAllocate(volume->poolHandle, newName.size() + 1));
    ASSERT_NE(name, nullptr);
    memcpy(name, newName.c_str(), newName.size() + 1);
    ChangeNameIndexForFSO(volume, fso, fso->trueName, name);
    volume->poolFree(volume->poolHandle, fso->trueName);
    fso->trueName = name;
    ASSERT_EQ(AddFreshFSOToDirectory(volume, fso, directory), B_OK) << LogText();
    ASSERT_EQ(WriteUnlock(directory), B_OK);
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
