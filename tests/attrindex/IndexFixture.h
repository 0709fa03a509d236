// A mounted volume plus helpers to make objects, user indices and attribute
// records by hand, and to look into key trees and index notifications.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "attrindex/AttributeRecord.h"
#include "attrindex/IndexMaintenance.h"
#include "kernel/Harness.h"
#include "support/VolumeFixture.h"
#include "volume/FSO.h"
#include "volume/Locks.h"
#include "volume/VolumeLimits.h"

class IndexFixture : public VolumeFixture {
 protected:
  FSO* StandardIndex(int slot) const {
    return reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[slot]));
  }
  FSO* NameIndex() const { return StandardIndex(STANDARD_INDEX_NAME); }
  FSO* SizeIndex() const { return StandardIndex(STANDARD_INDEX_SIZE); }
  FSO* DateIndex() const { return StandardIndex(STANDARD_INDEX_LAST_MODIFIED); }

  FSO* IndicesDirectory() const {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, g_IndicesDirectoryName);
    return reinterpret_cast<FSO*>(AVLDupFind(root->directory.entries, &key));
  }

  // A file or directory entered in `directory` (the root by default) and in
  // the standard indices, as creating an entry does.
  FSO* NewFile(const char* name, FSO* directory = nullptr) {
    return Enter(AllocateFileFSO(volume, name), directory);
  }
  FSO* NewDirectory(const char* name, FSO* directory = nullptr) {
    return Enter(AllocateDirectoryFSO(volume, name), directory);
  }
  // A user index in the indices directory.
  FSO* NewIndex(const char* name, uint32_t type, bool multipleKeywords) {
    FSO* index = AllocateIndexFSO(volume, name, type, multipleKeywords);
    EXPECT_NE(index, nullptr) << LogText();
    if (index == nullptr) return nullptr;
    EXPECT_EQ(AddFreshFSOToDirectory(volume, index, IndicesDirectory()), B_OK) << LogText();
    return index;
  }

  // An attribute record laid out as the attribute code stores it.
  struct Record {
    std::vector<uint32_t> words;  // 4-byte aligned like a pool block
    AttributeRecord* get() { return reinterpret_cast<AttributeRecord*>(words.data()); }
  };
  static Record MakeRecord(uint32_t type, const void* data, size_t size) {
    Record record;
    record.words.assign((sizeof(AttributeRecord) + size + 3) / 4, 0);
    record.get()->attrSize = static_cast<uint32_t>(size);
    record.get()->attrType = type;
    if (size > 0) memcpy(AttributeData(record.get()), data, size);
    return record;
  }
  static Record TextRecord(const std::string& text, uint32_t type = B_STRING_TYPE) {
    return MakeRecord(type, text.data(), text.size());
  }
  template <typename T>
  static Record NumberRecord(uint32_t type, T value) {
    return MakeRecord(type, &value, sizeof(value));
  }

  static bool HasTextKey(FSO* index, const std::string& text, FSO* fso) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, text.c_str());
    return AVLDupKeyAndValueExists(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(fso));
  }
  template <typename T>
  static bool HasKey(FSO* index, T value, FSO* fso) {
    static_assert(sizeof(T) <= sizeof(ThingRecord));
    ThingRecord key;
    memset(&key, 0, sizeof(key));
    memcpy(key.bytes, &value, sizeof(value));
    return AVLDupKeyAndValueExists(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(fso));
  }
  static int32_t KeyCount(FSO* index) { return AVLDupGetTreeCount(index->index.keyTree); }

  // The name an index gives the entry of `key` for `fso`.
  static std::string KeyText(const std::string& key, const FSO* fso) {
    char suffix[16];
    snprintf(suffix, sizeof(suffix), " #%08X", Low32(fso));
    return key + suffix;
  }

  // Node-monitor notifications about the entries of one index, in order.
  static std::vector<kernel::Notification> IndexNotifications(const FSO* index) {
    std::vector<kernel::Notification> found;
    for (const kernel::Notification& n : kernel::Notifications()) {
      if (n.kind == kernel::Notification::kListener && n.vnidA == VnodeIDOf(index)) found.push_back(n);
    }
    return found;
  }

  // Stores a text attribute in the object's attribute tree and enters it in
  // the attribute's index, as writing an attribute does (its bytes reserved
  // against the data limit too, which releasing the record gives back).
  void StoreIndexedText(FSO* fso, const char* name, const std::string& text) {
    ASSERT_TRUE(ReserveTotalFileSizeExactly(volume, AttributeChargeBytes(strlen(name), static_cast<uint32_t>(text.size()))));
    if (fso->attributes == nullptr) {
      fso->attributes = AllocateVolumeTree(volume, B_STRING_TYPE);
    }
    auto* record = static_cast<AttributeRecord*>(
        volume->poolAllocate(volume->poolHandle, AttributeRecordBytes(static_cast<uint32_t>(text.size()))));
    ASSERT_NE(record, nullptr);
    record->attrSize = static_cast<uint32_t>(text.size());
    record->attrType = B_STRING_TYPE;
    memcpy(AttributeData(record), text.data(), text.size());
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, name);
    ASSERT_EQ(AVLDupAdd(fso->attributes, &key, reinterpret_cast<uintptr_t>(record)), 0);
    ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, IndicesDirectory(), name, record, fso), B_OK);
  }

 private:
  FSO* Enter(FSO* fso, FSO* directory) {
    EXPECT_NE(fso, nullptr) << LogText();
    if (fso == nullptr) return nullptr;
    EXPECT_EQ(AddFreshFSOToDirectory(volume, fso, directory != nullptr ? directory : root), B_OK) << LogText();
    EXPECT_EQ(AddFreshThingToStandardIndices(volume, fso), B_OK) << LogText();
    return fso;
  }
};

// For suites whose threads wait on each other: kernel time runs at real time,
// so that no lock times out on a loaded machine.
class RealTimeIndexFixture : public IndexFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }
};
