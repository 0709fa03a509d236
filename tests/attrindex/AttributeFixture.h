// A mounted volume with helpers for the attribute operations through fs_entry
// as a kernel calls them: objects of every kind made through the host,
// attribute writes and reads as strings, and the B_ATTR_CHANGED notifications.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexFixture.h"
#include "attrindex/AttributeOperations.h"
#include "filedata/FileOperations.h"
#include "kernel/Harness.h"

class AttributeFixture : public IndexFixture {
 protected:
  enum ObjectKind { kFile, kDirectory, kSymbolicLink, kQELTLink, kIndex };

  // A new object of the given kind, made as a program would; answers its
  // vnid (no reference left). Names are unique per call.
  vnode_id MakeObject(ObjectKind kind) {
    std::string name = "object " + std::to_string(serial_++);
    vnode_id vnid = 0;
    switch (kind) {
      case kFile: {
        komuhost::Volume::OpenFile file;
        EXPECT_EQ(host.Create(host.rootVnid(), name.c_str(), KOMU_O_RDWR, 0644, &file), B_OK) << LogText();
        vnid = file.vnid;
        EXPECT_EQ(host.Close(&file), B_OK);
        return vnid;
      }
      case kDirectory:
        EXPECT_EQ(host.Mkdir(host.rootVnid(), name.c_str(), 0755), B_OK) << LogText();
        break;
      case kSymbolicLink:
        EXPECT_EQ(host.Symlink(host.rootVnid(), name.c_str(), "/somewhere/else"), B_OK) << LogText();
        break;
      case kQELTLink:
        EXPECT_EQ(host.Link(host.rootVnid(), name.c_str(), host.rootVnid()), B_OK) << LogText();
        break;
      case kIndex:
        return VnodeIDOf(NewIndex(name.c_str(), B_STRING_TYPE, false));
    }
    EXPECT_EQ(host.Lookup(name, &vnid), B_OK) << LogText();
    return vnid;
  }
  static FSO* ObjectOf(vnode_id vnid) { return reinterpret_cast<FSO*>(static_cast<uintptr_t>(vnid)); }

  // Writes bytes at position; *length (when given) gets the length the slot left.
  status_t Write(vnode_id vnid, const char* name, const std::string& bytes, off_t position = 0,
                 uint32_t type = B_RAW_TYPE, size_t* length = nullptr) {
    size_t given = bytes.size();
    status_t status = host.WriteAttr(vnid, name, type, bytes.data(), &given, position);
    if (length != nullptr) *length = given;
    return status;
  }
  // Reads up to count bytes at position; *status (when given) gets the answer.
  std::string Read(vnode_id vnid, const char* name, off_t position = 0, size_t count = 4096,
                   uint32_t type = 0, status_t* status = nullptr) {
    std::string buffer(count, '\xEE');
    size_t length = count;
    status_t result = host.ReadAttr(vnid, name, type, buffer.data(), &length, position);
    if (status != nullptr) *status = result;
    EXPECT_LE(length, count);
    buffer.resize(length);
    return buffer;
  }
  komuhost::Volume::AttributeInfo Stat(vnode_id vnid, const char* name, status_t expected = B_OK) {
    komuhost::Volume::AttributeInfo info;
    EXPECT_EQ(host.StatAttr(vnid, name, &info), expected) << name << "\n" << LogText();
    return info;
  }
  // Names of the B_ATTR_CHANGED notifications about vnid, in order.
  static std::vector<std::string> AttributeChanges(vnode_id vnid) {
    std::vector<std::string> names;
    for (const kernel::Notification& n : kernel::Notifications()) {
      if (n.kind == kernel::Notification::kListener && n.op == B_ATTR_CHANGED) {
        EXPECT_EQ(n.vnidA, 0);
        EXPECT_EQ(n.vnidB, 0);
        if (n.vnidC == vnid) names.push_back(n.name);
      }
    }
    return names;
  }
  size_t PoolBytes() const { return kernel::PoolBytesInUse(volume->poolHandle); }

 private:
  int serial_ = 0;
};
