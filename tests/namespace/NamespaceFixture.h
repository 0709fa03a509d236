// A mounted volume plus helpers for the lookup tests: objects made through
// fs_entry by path, their FSOs, user indices filled by hand, and the true
// paths and reference counts the tests compare.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "filedata/FileOperations.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "namespace/VnodeOperations.h"
#include "support/VolumeFixture.h"
#include "volume/FSO.h"
#include "volume/VolumeOperations.h"

class NamespaceFixture : public VolumeFixture {
 protected:
  using OpenFile = komuhost::Volume::OpenFile;

  static FSO* FSOOf(vnode_id vnid) { return reinterpret_cast<FSO*>(static_cast<uintptr_t>(vnid) & ~VIEW_CODE_MASK); }
  static void* NodeOf(vnode_id vnid) { return reinterpret_cast<void*>(static_cast<uintptr_t>(vnid)); }
  static void* ViewOf(FSO* fso) { return reinterpret_cast<void*>(VnodeIDOf(fso, VIEW_FAKE_SYMBOLIC_LINK)); }

  // The vnid of an existing path (no link followed), or 0 after a failed expectation.
  vnode_id VnidOf(const std::string& path) {
    vnode_id vnid = 0;
    EXPECT_EQ(host.Lookup(path, &vnid), B_OK) << path << "\n" << LogText();
    return vnid;
  }
  FSO* At(const std::string& path) { return FSOOf(VnidOf(path)); }

  // parent is a path; answers the new object's FSO.
  FSO* MakeDirectory(const std::string& parent, const char* name, int perms = 0755) {
    EXPECT_EQ(host.Mkdir(VnidOf(parent), name, perms), B_OK) << LogText();
    return At(parent + "/" + name);
  }
  FSO* MakeFile(const std::string& parent, const char* name) {
    OpenFile file;
    EXPECT_EQ(host.Create(VnidOf(parent), name, KOMU_O_RDWR, 0644, &file), B_OK) << LogText();
    vnode_id vnid = file.vnid;  // Close forgets it
    EXPECT_EQ(host.Close(&file), B_OK) << LogText();
    return FSOOf(vnid);
  }
  FSO* MakeSymlink(const std::string& parent, const char* name, const char* text) {
    EXPECT_EQ(host.Symlink(VnidOf(parent), name, text), B_OK) << LogText();
    return At(parent + "/" + name);
  }
  // A QELT link named name in parent pointing at target.
  FSO* MakeLink(const std::string& parent, const char* name, const std::string& target) {
    EXPECT_EQ(host.Link(VnidOf(parent), name, VnidOf(target)), B_OK) << LogText();
    return At(parent + "/" + name);
  }

  // The indices directory and a user index in it, as index creation leaves it.
  FSO* IndicesDirectory() { return At(g_IndicesDirectoryName); }
  FSO* MakeIndex(const char* name, uint32_t type) {
    FSO* index = AllocateIndexFSO(volume, name, type, false);
    EXPECT_NE(index, nullptr) << LogText();
    if (index == nullptr) return nullptr;
    index->mode |= 0755;
    EXPECT_EQ(AddFreshFSOToDirectory(volume, index, IndicesDirectory()), B_OK) << LogText();
    return index;
  }
  static void AddLongKey(FSO* index, int32_t key, FSO* object) {
    ThingRecord thing{};
    thing.int32Value = key;
    ASSERT_EQ(AVLDupAdd(index->index.keyTree, &thing, reinterpret_cast<uintptr_t>(object)), 0);
  }

  std::string TruePath(FSO* fso) {
    char buffer[TRUE_PATH_AREA_SIZE];
    status_t status = GetTruePath(volume, fso, buffer, sizeof(buffer));
    EXPECT_EQ(status, B_OK) << LogText();
    return status == B_OK ? std::string(buffer) : std::string();
  }
  static std::string Hex8(const void* p) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", Low32(p));
    return text;
  }
  int References(FSO* fso, uintptr_t view = VIEW_OBJECT) {
    return kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(fso, view));
  }
  // Not loaded and loaded-but-unreferenced both mean "nobody holds it".
  int Held(FSO* fso, uintptr_t view = VIEW_OBJECT) {
    int count = References(fso, view);
    return count < 0 ? 0 : count;
  }
};
