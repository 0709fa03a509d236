// KOMU_mount_point: the path true paths and absolute link texts begin with,
// after a rename of the volume too, and its answers to short and missing
// buffers.
#include <cstring>
#include <string>

#include "support/VolumeFixture.h"
#include "volume/HostFacing.h"

namespace {

// Mounts the volume at a known directory, so that the answers of KOMU_mount_point can be compared
// with literal paths and with those the host builds from vnode ids. Renames go through the host's
// stat call, while the mount point is asked of the volume directly.
class MountPointTest : public VolumeFixture {
 protected:
  std::string MountParameters() const override { return "MountDir=/mnt/ram"; }

  // The size goes in as the buffer's room and comes back as the path's whole length, which may
  // exceed the room; the smaller of the two bounds the string, as no terminator is written.
  std::string MountPoint() {
    char buffer[256];
    size_t size = sizeof(buffer);
    EXPECT_EQ(KOMU_mount_point(volume, buffer, &size), B_OK) << LogText();
    return std::string(buffer, size < sizeof(buffer) ? size : sizeof(buffer));
  }
  // Only the name is set, as the mask selects that field alone.
  status_t RenameVolume(const std::string& name) {
    komuhost::Volume::FSInfo values;
    values.volumeName = name;
    return host.WFSStat(values, WFSSTAT_NAME);
  }
};

TEST_F(MountPointTest, IsWhereTruePathsBeginAndFollowsARename) {
  komuhost::Volume::OpenFile file;
  ASSERT_EQ(host.Create(host.rootVnid(), "f", KOMU_O_RDWR, 0644, &file), B_OK) << LogText();
  for (const char* name : {"ram", "Renamed", "a much longer name than the mount directory had"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(RenameVolume(name), B_OK) << LogText();
    std::string expected = std::string("/mnt/") + name;
    EXPECT_EQ(MountPoint(), expected);
    std::string rootPath, filePath;
    ASSERT_EQ(host.TruePathOf(host.rootVnid(), &rootPath), B_OK) << LogText();
    // The vnode id dates from before the first rename, so its path must follow the volume's
    // current name.
    ASSERT_EQ(host.TruePathOf(file.vnid, &filePath), B_OK) << LogText();
    EXPECT_EQ(rootPath, expected);
    EXPECT_EQ(filePath, expected + "/f");
  }
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(MountPointTest, AShortBufferGetsWhatFitsAndTheWholeLength) {
  const std::string whole = "/mnt/ram";
  struct Case {
    size_t room;
  } cases[] = {{0}, {1}, {5}, {7}, {8}, {9}};
  // The path has 8 characters: rooms below 8 cut it, 8 fits exactly and 9 leaves one byte over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    char buffer[16];
    memset(buffer, '#', sizeof(buffer));
    size_t size = c.room;
    // With no room claimed, a null buffer is accepted and the length still answered.
    ASSERT_EQ(KOMU_mount_point(volume, c.room == 0 ? nullptr : buffer, &size), B_OK) << LogText();
    EXPECT_EQ(size, whole.size());
    // Room 5 gets "/mnt/" and size 8; room 9 gets all 8 characters, and the ninth byte must stay
    // '#'.
    size_t copied = c.room < whole.size() ? c.room : whole.size();
    EXPECT_EQ(std::string(buffer, copied), whole.substr(0, copied));
    EXPECT_EQ(std::string(buffer + copied, sizeof(buffer) - copied), std::string(sizeof(buffer) - copied, '#'))
        << "written past the path or the room";
  }
}

TEST_F(MountPointTest, RefusesAMissingVolumeOrBuffer) {
  char buffer[16];
  size_t size = sizeof(buffer);
  DiskVolume notAVolume{};  // no magic: not a mounted volume
  EXPECT_EQ(KOMU_mount_point(nullptr, buffer, &size), B_ERROR);
  EXPECT_EQ(KOMU_mount_point(&notAVolume, buffer, &size), B_ERROR);
  EXPECT_EQ(KOMU_mount_point(volume, buffer, nullptr), B_ERROR);
  EXPECT_EQ(KOMU_mount_point(volume, nullptr, &size), B_ERROR);  // room claimed, but no buffer
  // A refusal leaves the size as it was.
  EXPECT_EQ(size, sizeof(buffer));
  EXPECT_EQ(LogCount("KOMU_mount_point: invalid input"), 4) << LogText();
}

}  // namespace
