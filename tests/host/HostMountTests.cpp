// The host mounts and unmounts through fs_entry.
#include <gtest/gtest.h>

#include "host/Host.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/VolumeFixture.h"
#include "volume/DiskVolume.h"

namespace {

// Drives mounting and unmounting through komuhost::Volume and checks the status each call answers.
// The HostMount test starts from the volume its fixture has already mounted; the others build
// their own host, so they control the mount, its failure and the unmount. Settings made before or
// with the mount, such as the identity and the read-only flag, are looked for in the DiskVolume
// behind host.ns(), which is read while the volume is mounted.
class HostMount : public VolumeFixture {};

TEST_F(HostMount, MountsIntoTheVnodeLayerWithTheRootReferenced) {
  EXPECT_TRUE(host.mounted());
  EXPECT_EQ(host.rootVnid(), volume->rootVnid);
  EXPECT_EQ(host.nsid(), volume->nsid);
  EXPECT_EQ(host.rootNode(), static_cast<void*>(root));
  EXPECT_EQ(kernel::VnodeReferenceCount(host.nsid(), host.rootVnid()), 1);
}

TEST(HostMountStandalone, RefusesASecondMountAndUnmountsOnce) {
  komuhost::Volume host;
  ASSERT_EQ(host.Mount("MountDir=/a"), B_OK);
  // The refused mount must leave the first one in place: the next Unmount still succeeds, and only
  // the one after it finds nothing mounted.
  EXPECT_EQ(host.Mount("MountDir=/b"), B_BUSY);
  EXPECT_EQ(host.Unmount(), B_OK);
  EXPECT_EQ(host.Unmount(), B_NO_INIT);
  EXPECT_FALSE(host.mounted());
}

TEST(HostMountStandalone, FailedMountLeavesNothingAttached) {
  komuhost::Volume host;
  // Counted before the mount, so a pool that the failed mount left behind would show as a
  // difference below.
  int pools = kernel::LivePoolCount();
  EXPECT_EQ(host.Mount("NoMountDirHere=1"), B_BAD_VALUE);
  EXPECT_FALSE(host.mounted());
  EXPECT_EQ(kernel::LivePoolCount(), pools);
  EXPECT_EQ(host.Unmount(), B_NO_INIT);
}

TEST(HostMountStandalone, ObjectsBelongToTheChosenIdentity) {
  komuhost::Volume host;
  host.SetIdentity(1234, 567);
  ASSERT_EQ(host.Mount("MountDir=/owned"), B_OK);
  FSO* root = static_cast<DiskVolume*>(host.ns())->rootDirectory;
  EXPECT_EQ(root->uid, 1234u);
  EXPECT_EQ(root->gid, 567u);
  EXPECT_EQ(host.Unmount(), B_OK);
}

TEST(HostMountStandalone, ReadOnlyFlagReachesTheVolume) {
  komuhost::Volume host;
  ASSERT_EQ(host.Mount("MountDir=/ro", 1), B_OK);
  EXPECT_EQ(static_cast<DiskVolume*>(host.ns())->readOnly, 1);
  EXPECT_EQ(host.Unmount(), B_OK);
}

// True paths begin with the mount directory's parent and the volume's name,
// which a rename changes.
TEST(HostMountStandalone, TheMountPointIsTheMountDirectorysParentAndTheVolumesName) {
  struct Case {
    const char* mountDir;
    const char* rename;  // nullptr: keep the name the mount gave
    const char* mountPoint;
  } cases[] = {
      {"/mnt/ram", nullptr, "/mnt/ram"},
      {"/mnt/ram", "Work", "/mnt/Work"},
      {"/ram", "Work", "/Work"},
  };
  // With "/mnt/ram" renamed to "Work", the parent "/mnt" stays and only the last part changes;
  // with "/ram" the parent is the root, and the path must not begin with two slashes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mountDir);
    komuhost::Volume host;
    std::string path;
    EXPECT_EQ(host.MountPoint(&path), B_NO_INIT);
    ASSERT_EQ(host.Mount(std::string("MountDir=") + c.mountDir), B_OK);
    if (c.rename != nullptr) {
      komuhost::Volume::FSInfo values;
      values.volumeName = c.rename;
      ASSERT_EQ(host.WFSStat(values, WFSSTAT_NAME), B_OK);
    }
    ASSERT_EQ(host.MountPoint(&path), B_OK);
    EXPECT_EQ(path, c.mountPoint);
    EXPECT_EQ(host.Unmount(), B_OK);
  }
}

TEST(HostMountStandalone, AsUserRunsTheCallAsThatIdentity) {
  uid_t before = kernel::geteuid();
  // Packs both ids into one result, 42 * 1000 + 43 = 42043; swapped ids would give 43042.
  EXPECT_EQ(komutest::AsUser(42, 43, [] { return kernel::geteuid() * 1000 + kernel::getegid(); }), 42043u);
  EXPECT_EQ(kernel::geteuid(), before);
}

}  // namespace
