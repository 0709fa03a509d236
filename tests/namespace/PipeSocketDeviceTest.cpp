// KOMU_create_special: FIFOs, sockets and devices are files of a special
// type. What they are given (type, permissions, device number), how the
// indices and queries see them (a file of size 0), that their handles move
// no data and their size stays 0, and the refusals that leave nothing behind.
#include <algorithm>
#include <string>
#include <vector>

#include "filedata/FileFixture.h"

namespace {

using DirEntry = komuhost::Volume::DirEntry;
using StatInfo = komuhost::Volume::StatInfo;

class PipeSocketDeviceTest : public FileFixture {
 protected:
  vnode_id Make(const char* name, uint32_t mode, uint32_t deviceNumber = 0) {
    vnode_id made = 0;
    EXPECT_EQ(host.CreateSpecial(host.rootVnid(), name, mode, deviceNumber, &made), B_OK) << LogText();
    return made;
  }
  bool NameIndexHolds(FSO* fso, const char* name) {
    FSO* index = reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[STANDARD_INDEX_NAME]));
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, name);
    return AVLDupKeyAndValueExists(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(fso));
  }
  std::vector<std::string> QueryNames(const char* text) {
    std::vector<DirEntry> entries;
    EXPECT_EQ(host.RunQuery(text, &entries), B_OK) << LogText();
    std::vector<std::string> names;
    for (const DirEntry& entry : entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PipeSocketDeviceTest, EachTypeKeepsItsModeAndDeviceNumber) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t deviceNumber;
  };
  const Case cases[] = {
      {"fifo", KOMU_S_IFIFO | 0640, 0},
      {"socket", KOMU_S_IFSOCK | 0755, 0},
      {"char", KOMU_S_IFCHR | 0600, 0x00100307},  // as a 32-bit dev_t encodes it: the number is not read
      {"block", KOMU_S_IFBLK | 0660, 0x803},
      {"empty", KOMU_S_IFREG | 04755, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vnode_id made = Make(c.name, c.mode, c.deviceNumber);
    FSO* file = Entry(c.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(VnodeIDOf(file), made);
    EXPECT_EQ(file->kind, FSO_KIND_FILE);
    StatInfo info;
    ASSERT_EQ(host.Stat(made, &info), B_OK);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(static_cast<uint32_t>(info.rdev), c.deviceNumber);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.nlink, 1);
    EXPECT_TRUE(NameIndexHolds(file, c.name));
    EXPECT_TRUE(SizeIndexHolds(file, 0));
    EXPECT_EQ(host.Put(made), B_OK);
  }
  // A query sees them as files of size 0 under their names.
  EXPECT_EQ(QueryNames("size==0"), (std::vector<std::string>{"block", "char", "empty", "fifo", "socket"}));
  EXPECT_EQ(QueryNames("name==\"fi*\""), std::vector<std::string>{"fifo"});
}

TEST_F(PipeSocketDeviceTest, RefusesUnknownTypesStrayDeviceNumbersAndTakenNames) {
  EXPECT_EQ(host.Put(Make("taken", KOMU_S_IFIFO | 0644)), B_OK);
  auto before = kernel::PoolBytesInUse(volume->poolHandle);
  int32_t entries = AVLDupGetTreeCount(root->directory.entries);
  kernel::ClearNotifications();
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t deviceNumber;
    status_t expected;
  };
  const Case cases[] = {
      {"dir", 0x4000 | 0755, 0, B_BAD_VALUE},       // a directory is made by mkdir
      {"link", 0xA000 | 0777, 0, B_BAD_VALUE},      // and a link by symlink
      {"none", 0644, 0, B_BAD_VALUE},                // no type at all
      {"fifo", KOMU_S_IFIFO | 0644, 5, B_BAD_VALUE},  // only devices have numbers
      {"file", KOMU_S_IFREG | 0644, 5, B_BAD_VALUE},
      {"taken", KOMU_S_IFCHR | 0644, 1, B_FILE_EXISTS},
      {"", KOMU_S_IFIFO | 0644, 0, B_BAD_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vnode_id made = 0;
    EXPECT_EQ(host.CreateSpecial(host.rootVnid(), c.name, c.mode, c.deviceNumber, &made), c.expected);
  }
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), before);
  EXPECT_EQ(AVLDupGetTreeCount(root->directory.entries), entries);
  EXPECT_TRUE(kernel::Notifications().empty());
  EXPECT_EQ(Entry("taken")->mode, KOMU_S_IFIFO | 0644u);
}

// The host's kernel gives a FIFO or a device its data; the volume keeps none,
// whatever a handle or a size change asks.
TEST_F(PipeSocketDeviceTest, HandlesMoveNoDataAndTheSizeStaysZero) {
  vnode_id fifo = Make("fifo", KOMU_S_IFIFO | 0666);
  OpenFile handle;
  ASSERT_EQ(host.Open(fifo, KOMU_O_RDWR | KOMU_O_TRUNC, &handle), B_OK) << LogText();
  size_t written = 0;
  EXPECT_NE(WriteText(handle, 0, "data", &written), B_OK);
  status_t readStatus = B_OK;
  EXPECT_EQ(ReadText(handle, 0, 4, &readStatus), "");
  EXPECT_NE(readStatus, B_OK);
  EXPECT_EQ(host.Close(&handle), B_OK);
  StatInfo values;
  values.size = 10;
  EXPECT_EQ(host.WStat(fifo, values, WSTAT_SIZE), B_BAD_VALUE);
  StatInfo info;
  ASSERT_EQ(host.Stat(fifo, &info), B_OK);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.mode, KOMU_S_IFIFO | 0666u);
  // The permission bits change as any file's; the type stays.
  values.mode = 0600;
  EXPECT_EQ(host.WStat(fifo, values, WSTAT_MODE), B_OK);
  ASSERT_EQ(host.Stat(fifo, &info), B_OK);
  EXPECT_EQ(info.mode, KOMU_S_IFIFO | 0600u);
  EXPECT_EQ(host.Put(fifo), B_OK);
}

// Renamed, linked and deleted like any other file.
TEST_F(PipeSocketDeviceTest, RenamesLinksAndDeletesAsAFile) {
  EXPECT_EQ(host.Put(Make("dev", KOMU_S_IFBLK | 0600, 0x801)), B_OK);
  FSO* device = Entry("dev");
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "d", 0755), B_OK);
  ASSERT_EQ(host.Rename(host.rootVnid(), "dev", host.rootVnid(), "moved"), B_OK) << LogText();
  EXPECT_EQ(Entry("moved"), device);
  ASSERT_EQ(host.Link(host.rootVnid(), "link", VnodeIDOf(device)), B_OK) << LogText();
  ASSERT_EQ(host.Unlink(host.rootVnid(), "moved"), B_OK) << LogText();
  // The link took over as the device's name, which keeps its number.
  EXPECT_EQ(Entry("link"), device);
  EXPECT_EQ(device->file.deviceNumber, 0x801u);
  EXPECT_EQ(QueryNames("name==\"link\""), std::vector<std::string>{"link"});
  ASSERT_EQ(host.Unlink(host.rootVnid(), "link"), B_OK) << LogText();
  EXPECT_EQ(Entry("link"), nullptr);
  EXPECT_TRUE(QueryNames("name==\"link\"").empty());
}

}  // namespace
