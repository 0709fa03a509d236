// A mounted volume for the rename and delete tests: rename, unlink and rmdir
// by path, each followed by the consistency checker, plus the pool's bytes
// in use right after mount, which a volume that deleted everything it made
// must return to.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "attrindex/IndexMaintenance.h"
#include "namespace/NamespaceFixture.h"
#include "support/ConsistencyChecker.h"

class RenameFixture : public NamespaceFixture {
 protected:
  void SetUp() override {
    NamespaceFixture::SetUp();
    if (volume != nullptr) NoteFreshVolume();
  }

  // The root enters the last_modified index at its first change, which a
  // freshly mounted volume has not had yet; every later change moves it.
  void NoteFreshVolume() {
    ChangeFSODates(volume, root, DATE_MASK_MODIFICATION, DATE_NOW);
    freshPoolBytes = kernel::PoolBytesInUse(volume->poolHandle);
    kernel::ClearNotifications();
    kernel::ClearLog();
  }

  // A freshly mounted volume in place of the one the test had.
  void Remount() {
    if (host.mounted()) {
      ASSERT_EQ(host.Unmount(), B_OK) << LogText();
    }
    ASSERT_EQ(host.Mount(MountParameters()), B_OK) << LogText();
    volume = static_cast<DiskVolume*>(host.ns());
    root = volume->rootDirectory;
    checkOptions = consistency::Options();
    NoteFreshVolume();
  }

  // The notifications about directory entries, without those of index keys
  // (which name an object's fake symbolic link view).
  static std::vector<kernel::Notification> EntryNotifications() {
    std::vector<kernel::Notification> entries;
    for (const kernel::Notification& note : kernel::Notifications()) {
      if ((note.vnidC & VIEW_CODE_MASK) == VIEW_OBJECT) entries.push_back(note);
    }
    return entries;
  }
  // One entry notification, field by field: the directory, the second
  // directory of a move (0 otherwise), the object and its name.
  static void ExpectEntryNote(const kernel::Notification& note, int32_t op, vnode_id directory,
                              vnode_id otherDirectory, vnode_id object, const std::string& name) {
    EXPECT_EQ(note.op, op);
    EXPECT_EQ(note.vnidA, directory);
    EXPECT_EQ(note.vnidB, otherDirectory);
    EXPECT_EQ(note.vnidC, object);
    EXPECT_EQ(note.name, name);
  }

  static std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  static std::string NameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  // Each runs the operation through fs_entry and then the checker.
  status_t Rename(const std::string& from, const std::string& to, bool noReplace = false) {
    status_t status = host.Rename(VnidOf(ParentOf(from)), NameOf(from).c_str(), VnidOf(ParentOf(to)),
                                  NameOf(to).c_str(), noReplace);
    ExpectConsistent("after rename " + from + " -> " + to);
    return status;
  }
  // flags: KOMU_RENAME_* (volume/HostFacing.h).
  status_t RenameWithFlags(const std::string& from, const std::string& to, uint32_t flags) {
    status_t status = host.RenameWithFlags(VnidOf(ParentOf(from)), NameOf(from).c_str(), VnidOf(ParentOf(to)),
                                           NameOf(to).c_str(), flags);
    ExpectConsistent("after rename " + from + " -> " + to + " with flags " + std::to_string(flags));
    return status;
  }
  status_t Exchange(const std::string& first, const std::string& second) {
    return RenameWithFlags(first, second, KOMU_RENAME_EXCHANGE);
  }
  status_t Unlink(const std::string& path) {
    status_t status = host.Unlink(VnidOf(ParentOf(path)), NameOf(path).c_str());
    ExpectConsistent("after unlink " + path);
    return status;
  }
  status_t Rmdir(const std::string& path) {
    status_t status = host.Rmdir(VnidOf(ParentOf(path)), NameOf(path).c_str());
    ExpectConsistent("after rmdir " + path);
    return status;
  }

  void ExpectConsistent(const std::string& when) {
    if (!checkAfterOperations) return;
    std::vector<std::string> problems = consistency::Check(volume, checkOptions);
    EXPECT_TRUE(problems.empty()) << when << ":\n" << consistency::Join(problems) << LogText();
  }
  bool Exists(const std::string& path) {
    vnode_id vnid = 0;
    return host.Lookup(path, &vnid) == B_OK;
  }
  // The object behind a path, without failing when it is missing.
  FSO* Find(const std::string& path) {
    vnode_id vnid = 0;
    return host.Lookup(path, &vnid) == B_OK ? FSOOf(vnid) : nullptr;
  }
  size_t PoolBytes() { return kernel::PoolBytesInUse(volume->poolHandle); }

  // Takes a kernel reference to the object at path, kept until Release.
  FSO* Hold(const std::string& path) {
    FSO* fso = At(path);
    void* node = nullptr;
    EXPECT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(fso), &node), B_OK) << path;
    checkOptions.heldByTest[fso]++;
    return fso;
  }
  void Release(FSO* fso) {
    ASSERT_EQ(kernel::put_vnode(volume->nsid, VnodeIDOf(fso)), B_OK) << LogText();
    if (--checkOptions.heldByTest[fso] == 0) checkOptions.heldByTest.erase(fso);
  }

  // Opens an existing file for reading and writing; the checker is told.
  OpenFile OpenForTest(const std::string& path) {
    OpenFile file;
    EXPECT_EQ(host.Open(VnidOf(path), KOMU_O_RDWR, &file), B_OK) << LogText();
    checkOptions.heldByTest[FSOOf(file.vnid)]++;
    return file;
  }
  void CloseForTest(OpenFile* file) {
    const FSO* fso = FSOOf(file->vnid);
    EXPECT_EQ(host.Close(file), B_OK) << LogText();
    if (--checkOptions.heldByTest[fso] == 0) checkOptions.heldByTest.erase(fso);
  }
  void WriteText(const OpenFile& file, const std::string& text, off_t at = 0) {
    size_t length = text.size();
    ASSERT_EQ(host.Write(file, at, text.data(), &length), B_OK) << LogText();
    ASSERT_EQ(length, text.size());
  }
  std::string ReadText(const OpenFile& file, size_t most = 4096) {
    std::string buffer(most, '\0');
    size_t length = most;
    EXPECT_EQ(host.Read(file, 0, buffer.data(), &length), B_OK) << LogText();
    buffer.resize(length);
    return buffer;
  }
  // A file holding text, closed again.
  FSO* MakeFileWith(const std::string& parent, const char* name, const std::string& text) {
    OpenFile file;
    EXPECT_EQ(host.Create(VnidOf(parent), name, KOMU_O_RDWR, 0644, &file), B_OK) << LogText();
    WriteText(file, text);
    vnode_id vnid = file.vnid;
    EXPECT_EQ(host.Close(&file), B_OK) << LogText();
    return FSOOf(vnid);
  }
  std::string ContentsOf(const std::string& path) {
    OpenFile file;
    EXPECT_EQ(host.Open(VnidOf(path), KOMU_O_RDONLY, &file), B_OK) << LogText();
    std::string text = ReadText(file);
    EXPECT_EQ(host.Close(&file), B_OK);
    return text;
  }

  consistency::Options checkOptions;
  // Off while a test holds a lock of its own across an operation.
  bool checkAfterOperations = true;
  size_t freshPoolBytes = 0;
};
