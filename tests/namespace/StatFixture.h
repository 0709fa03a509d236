// Fixture for the stat tests: a mounted volume with the file helpers, plus
// stat through the host, pending sizes made on purpose, and looks at the
// standard indices.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "attrindex/IndexMaintenance.h"
#include "filedata/FileFixture.h"
#include "namespace/StatOperations.h"
#include "volume/VolumeInformation.h"

class StatFixture : public FileFixture {
 protected:
  using StatInfo = komuhost::Volume::StatInfo;

  StatInfo StatOf(vnode_id vnid) {
    StatInfo info;
    EXPECT_EQ(host.Stat(vnid, &info), B_OK) << LogText();
    return info;
  }
  vnode_id VnidOf(const std::string& path) {
    vnode_id vnid = 0;
    EXPECT_EQ(host.Lookup(path, &vnid), B_OK) << path << "\n" << LogText();
    return vnid;
  }
  static FSO* FSOOf(vnode_id vnid) {
    return reinterpret_cast<FSO*>(static_cast<uintptr_t>(vnid) & ~VIEW_CODE_MASK);
  }

  // Writes text so that the new size is left pending, as a write within the
  // notification interval of the previous one leaves it.
  void WritePending(const OpenFile& file, const std::string& text, off_t position = 0) {
    FSO* fso = FileOf(file);
    fso->file.lastSizeNotifyTime = kernel::system_time() + 3600 * 1000000LL;
    ASSERT_EQ(WriteText(file, position, text), B_OK) << LogText();
    ASSERT_NE(fso->file.publishedSize, fso->file.dataSize) << "the write published its size";
  }

  // Sets the volume's read-only state through the volume information slot.
  void SetReadOnly(bool readOnly) {
    komuhost::Volume::FSInfo values;
    values.flags = readOnly ? B_FS_IS_READONLY : 0;
    ASSERT_EQ(host.WFSStat(values, WFSSTAT_READONLY), B_OK) << LogText();
  }

  // A call that must be refused with answer and print a line containing message.
  struct Refusal {
    const char* what;
    std::function<int()> call;
    status_t answer;
    const char* message;
  };
  void ExpectRefusals(const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
      kernel::ClearLog();
      EXPECT_EQ(r.call(), r.answer) << r.what;
      EXPECT_TRUE(LogContains(r.message)) << r.what << "\n" << LogText();
    }
  }

  FSO* StandardIndex(StandardIndexSlot slot) {
    return FSOOf(volume->standardIndexVnids[slot]);
  }
  bool LastModifiedIndexHolds(FSO* fso, int64_t date) {
    ThingRecord key;
    key.int64Value = date;
    return AVLDupKeyAndValueExists(StandardIndex(STANDARD_INDEX_LAST_MODIFIED)->index.keyTree, &key,
                                   reinterpret_cast<uintptr_t>(fso));
  }
  // Number of keys an index holds for fso.
  int KeysFor(StandardIndexSlot slot, FSO* fso) {
    struct Count {
      uintptr_t value;
      int found;
    } count{reinterpret_cast<uintptr_t>(fso), 0};
    AVLDupIterate(StandardIndex(slot)->index.keyTree, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
                  [](ThingRecord*, uintptr_t* value, void* data) {
                    auto* c = static_cast<Count*>(data);
                    if (*value == c->value) c->found++;
                    return true;
                  },
                  &count);
    return count.found;
  }
};
