// Fixture for the file operation tests: a mounted volume plus helpers that
// create, write, read and close files through fs_entry as a kernel would, and
// that look at the standard size index and the notifications.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "attrindex/IndexMaintenance.h"
#include "filedata/FileCookie.h"
#include "filedata/FileOperations.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "namespace/CreateOperations.h"
#include "support/VolumeFixture.h"
#include "volume/FSO.h"

class FileFixture : public VolumeFixture {
 protected:
  using OpenFile = komuhost::Volume::OpenFile;

  // Creates name in the root with the given permissions; the handle stays open.
  OpenFile CreateFile(const char* name, int openMode = KOMU_O_RDWR, int perms = 0644) {
    OpenFile file;
    status_t status = host.Create(host.rootVnid(), name, openMode, perms, &file);
    EXPECT_EQ(status, B_OK) << LogText();
    return file;
  }
  static FSO* FileOf(const OpenFile& file) { return static_cast<FSO*>(file.node); }
  // The object a directory (the root unless given) holds under name, or nullptr.
  FSO* Entry(const char* name, FSO* directory = nullptr) {
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, name);
    return reinterpret_cast<FSO*>(AVLDupFind((directory ? directory : root)->directory.entries, &key));
  }

  // Writes text at position; answers the status, *written the length.
  status_t WriteText(const OpenFile& file, off_t position, const std::string& text, size_t* written = nullptr) {
    size_t length = text.size();
    status_t status = host.Write(file, position, text.data(), &length);
    if (written != nullptr) *written = length;
    return status;
  }
  // Reads up to count bytes at position.
  std::string ReadText(const OpenFile& file, off_t position, size_t count, status_t* status = nullptr) {
    std::string buffer(count, '\xEE');
    size_t length = count;
    status_t result = host.Read(file, position, buffer.data(), &length);
    if (status != nullptr) *status = result;
    buffer.resize(length);
    return buffer;
  }
  // A file created, filled with text and closed again; answers its vnid.
  vnode_id MakeFileWith(const char* name, const std::string& text) {
    OpenFile file = CreateFile(name);
    EXPECT_EQ(WriteText(file, 0, text), B_OK) << LogText();
    vnode_id vnid = file.vnid;
    EXPECT_EQ(host.Close(&file), B_OK);
    return vnid;
  }

  // Whether the size index holds (size, file).
  bool SizeIndexHolds(FSO* file, uint64_t size) {
    FSO* index = reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[STANDARD_INDEX_SIZE]));
    ThingRecord key;
    key.uint64Value = size;
    return AVLDupKeyAndValueExists(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(file));
  }
  static int StatChangedCount(vnode_id vnid) {
    int count = 0;
    for (const kernel::Notification& n : kernel::Notifications()) {
      if (n.kind == kernel::Notification::kListener && n.op == B_STAT_CHANGED && n.vnidC == vnid) count++;
    }
    return count;
  }
  int64_t Total() const { return DataAndAttributeBytes(volume); }
  // Leaves `room` bytes under the limit given what files hold now.
  void LeaveRoom(int64_t room) { volume->maxTotalFileSize = volume->totalFileSize + room; }
};
