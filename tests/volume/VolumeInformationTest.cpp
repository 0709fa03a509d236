// KOMU_rfsstat and KOMU_wfsstat: the fs_info record byte for byte, the free
// counts of blocks and of nodes (the object limit, KOMU_set_object_limit),
// renaming the volume (lengths 255 and 256, path components, memory failure)
// and the read-only state.
#include <cstring>
#include <functional>
#include <string>

#include "filedata/FileOperations.h"
#include "namespace/VnodeOperations.h"
#include "support/VolumeFixture.h"
#include "volume/Locks.h"
#include "volume/VolumeInformation.h"
#include "volume/VolumeLimits.h"

namespace {

// Two views of the same record: RawInformation compares all bytes with a hand-built expectation,
// and Information gives the decoded fields. The other helpers change one thing each and hand back
// the status, so that tests can check refusals too.
class VolumeInformationTest : public VolumeFixture {
 protected:
  using FSInfo = komuhost::Volume::FSInfo;

  // The record as the kernel reads it, from a buffer that held other bytes before.
  std::string RawInformation() {
    fs_info record;
    // A byte that rfsstat leaves unwritten stays 0x5A and makes the comparison fail.
    memset(&record, 0x5A, sizeof(record));
    EXPECT_EQ(host.ops().rfsstat(volume, &record), B_OK) << LogText();
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
  }
  // What the record must hold, built from the table of fields.
  static std::string ExpectedInformation(nspace_id nsid, vnode_id root, uint32_t flags, int64_t total,
                                         int64_t free, const std::string& name) {
    // Bytes not put below stay 0xFF, so the 480-byte record has to be filled with 0xFF wherever no
    // field or text stands. It also makes the two 64-bit node counts at 48 and 56 read as -1, the
    // value for no object limit.
    std::string bytes(480, '\xFF');
    // Copies the bytes instead of storing through a typed pointer, since offsets such as 4 are not
    // aligned for a 64-bit value. The casts at the calls matter: the type of the argument decides
    // how many bytes are written.
    auto put = [&](size_t offset, auto value) { memcpy(bytes.data() + offset, &value, sizeof(value)); };
    put(0, static_cast<int32_t>(nsid));
    put(4, static_cast<int64_t>(root));
    put(12, flags);
    // The block size is 1, so the block counts at 32 and 40 are plain byte counts.
    put(16, int64_t{1});
    put(24, int64_t{262144});
    put(32, total);
    put(40, free);
    // An empty device name: one NUL at its start, with the rest of the field left at 0xFF.
    bytes[64] = '\0';
    // The name is written with its NUL. The next text starts at 448, which leaves 256 bytes here:
    // a name of at most 255 and its end.
    memcpy(bytes.data() + 192, name.c_str(), name.size() + 1);
    memcpy(bytes.data() + 448, "KOMUv0", 7);
    return bytes;
  }
  FSInfo Information() {
    FSInfo info;
    EXPECT_EQ(host.FSStat(&info), B_OK) << LogText();
    return info;
  }
  status_t Rename(const std::string& name) {
    FSInfo values;
    values.volumeName = name;
    // Passes the name bit alone, so the flags in values, which were not set here, don't count.
    return host.WFSStat(values, WFSSTAT_NAME);
  }
  status_t SetFlags(uint32_t flags, uint32_t mask = WFSSTAT_READONLY) {
    FSInfo values;
    values.flags = flags;
    return host.WFSStat(values, mask);
  }
  status_t CreateFile(const char* name) {
    komuhost::Volume::OpenFile file;
    status_t status = host.Create(host.rootVnid(), name, KOMU_O_RDWR, 0644, &file);
    // A refused creation leaves no open file, so only a successful one is closed.
    if (status == B_OK) host.Close(&file);
    return status;
  }
};

// What a fresh volume of 50,000,000 bytes has free: the five objects a mount
// makes (root, ".Indices", three indices) hold their allowances.
constexpr int64_t kFreshFreeBytes = 50000000 - 5 * OBJECT_ALLOWANCE_BYTES;

TEST_F(VolumeInformationTest, AFreshVolumeFillsEveryByte) {
  // In 0x70004 the lowest bit is clear; a read-only volume reports 0x70005.
  std::string expected =
      ExpectedInformation(volume->nsid, volume->rootVnid, 0x70004, 50000000, kFreshFreeBytes, "RAM");
  EXPECT_EQ(RawInformation(), expected);
  FSInfo info = Information();
  EXPECT_EQ(info.totalNodes, -1);
  EXPECT_EQ(info.freeNodes, -1);
  EXPECT_EQ(info.deviceName, "");
  EXPECT_EQ(info.handlerName, "KOMUv0");
  EXPECT_EQ(info.root, host.rootVnid());
}

TEST_F(VolumeInformationTest, FreeBlocksFollowTheDataAndGoNegativeBelowALoweredLimit) {
  komuhost::Volume::OpenFile file;
  ASSERT_EQ(host.Create(host.rootVnid(), "data", KOMU_O_RDWR, 0644, &file), B_OK);
  std::string text(1000, 'd');
  size_t length = text.size();
  ASSERT_EQ(host.Write(file, 0, text.data(), &length), B_OK);
  // The file holds its data and the slack of an open writer, all counted.
  const int64_t held = volume->totalFileSize;
  EXPECT_GE(held, 1000);
  EXPECT_EQ(Information().freeBlocks, 50000000 - held);
  // The limit is set through an open file but holds for the whole volume. With at least 1000 bytes
  // held, a limit of 400 leaves -600 or less, and the record has to show that negative number as
  // it is.
  int64_t limit = 400;
  ASSERT_EQ(host.Ioctl(file, KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE, &limit, sizeof(limit)), B_OK) << LogText();
  EXPECT_EQ(RawInformation(), ExpectedInformation(volume->nsid, volume->rootVnid, 0x70004, 400, 400 - held, "RAM"));
  EXPECT_EQ(host.Close(&file), B_OK);
}

// The node counts are the object limit and what is left of it; the five
// objects a mount makes (root, ".Indices", three indices) count.
TEST_F(VolumeInformationTest, NodesAreTheObjectLimitAndWhatIsLeftOfIt) {
  ASSERT_EQ(ObjectCountOf(volume), 5);
  ASSERT_EQ(host.SetObjectLimit(8), B_OK) << LogText();
  std::string expected = ExpectedInformation(volume->nsid, volume->rootVnid, 0x70004, 50000000, kFreshFreeBytes, "RAM");
  // Overwrites the two -1 counts in the expected bytes, total at 48 and free at 56.
  auto putNodes = [&](int64_t total, int64_t free) {
    memcpy(expected.data() + 48, &total, sizeof(total));
    memcpy(expected.data() + 56, &free, sizeof(free));
  };
  // Five objects exist, so a limit of 8 leaves 3. The file and the directory made next bring the
  // count to 7 and leave 1.
  putNodes(8, 3);
  EXPECT_EQ(RawInformation(), expected);
  ASSERT_EQ(CreateFile("one"), B_OK);
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "two", 0755), B_OK);
  EXPECT_EQ(Information().freeNodes, 1);
  // A limit below what exists refuses new objects and shows none free, never a negative count.
  ASSERT_EQ(host.SetObjectLimit(6), B_OK);
  putNodes(6, 0);
  const int64_t freeBytes = kFreshFreeBytes - 2 * OBJECT_ALLOWANCE_BYTES;  // the two new objects' allowances
  memcpy(expected.data() + 40, &freeBytes, sizeof(freeBytes));
  EXPECT_EQ(RawInformation(), expected);
  EXPECT_EQ(CreateFile("three"), B_DEVICE_FULL);
  ASSERT_EQ(host.Unlink(host.rootVnid(), "one"), B_OK);
  ASSERT_EQ(host.Rmdir(host.rootVnid(), "two"), B_OK);
  // Back to five objects, so 6 - 5 = 1 is free again: removing objects frees their places under
  // the limit.
  EXPECT_EQ(Information().freeNodes, 1);
  // No limit again: the counts are -1, as before any limit was set.
  ASSERT_EQ(host.SetObjectLimit(0), B_OK);
  EXPECT_EQ(RawInformation(),
            ExpectedInformation(volume->nsid, volume->rootVnid, 0x70004, 50000000, kFreshFreeBytes, "RAM"));
}

TEST_F(VolumeInformationTest, TheObjectLimitRefusesBadArgumentsAndChangesNothing) {
  // A limit other than the default, so that the checks for 100 below would notice a refused call
  // that wrote its argument or reset the limit to none.
  ASSERT_EQ(host.SetObjectLimit(100), B_OK);
  EXPECT_EQ(host.SetObjectLimit(-1), B_BAD_VALUE);
  EXPECT_TRUE(LogContains("KOMU_set_object_limit: a limit of -1 objects is negative")) << LogText();
  EXPECT_EQ(MaxObjectCountOf(volume), 100);
  DiskVolume forged{};  // fails the stamp test
  EXPECT_EQ(KOMU_set_object_limit(&forged, 10), B_ERROR);
  EXPECT_EQ(KOMU_set_object_limit(nullptr, 10), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_set_object_limit: invalid input disk volume pointer")) << LogText();
  EXPECT_EQ(MaxObjectCountOf(volume), 100);
  komuhost::Volume unmounted;
  EXPECT_EQ(unmounted.SetObjectLimit(10), B_NO_INIT);
}

TEST_F(VolumeInformationTest, AReadOnlyMountSaysSo) {
  komuhost::Volume other;
  // A second volume next to the fixture's, mounted with the read-only flag. The mount still makes
  // its five objects, so the free bytes are those of any fresh volume, and the name is the last
  // part of the path.
  ASSERT_EQ(other.Mount("MountDir=/mnt/frozen", 1), B_OK);
  fs_info record;
  ASSERT_EQ(other.ops().rfsstat(other.ns(), &record), B_OK);
  std::string raw(reinterpret_cast<const char*>(&record), sizeof(record));
  EXPECT_EQ(raw, ExpectedInformation(other.nsid(), other.rootVnid(), 0x70005, 50000000, kFreshFreeBytes, "frozen"));
  EXPECT_EQ(other.Unmount(), B_OK);
}

TEST_F(VolumeInformationTest, RenamingTakesNamesUpTo255BytesAndRefusesTheRest) {
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "sub", 0755), B_OK);
  vnode_id sub = 0;
  ASSERT_EQ(host.Lookup("sub", &sub), B_OK);
  // The vnode ID is the address of the FSO, which GetTruePath needs.
  FSO* subFSO = reinterpret_cast<FSO*>(static_cast<uintptr_t>(sub));
  const std::string longest(255, 'n');
  ASSERT_EQ(Rename(longest), B_OK) << LogText();
  // One allowance less than on a fresh volume, for "sub". The 255-byte name itself is not charged
  // to the free bytes.
  EXPECT_EQ(RawInformation(), ExpectedInformation(volume->nsid, volume->rootVnid, 0x70004, 50000000,
                                                 kFreshFreeBytes - OBJECT_ALLOWANCE_BYTES, longest));
  EXPECT_EQ(std::string(root->trueName), longest);
  char path[TRUE_PATH_AREA_SIZE];
  ASSERT_EQ(GetTruePath(volume, subFSO, path, sizeof(path)), B_OK);
  // The path begins with the root's name, so renaming the volume shows in the path of every object
  // below it.
  EXPECT_EQ(std::string(path), "/" + longest + "/sub");

  // The first case is one byte over the limit. An empty name shares the status and message of the
  // too long ones, while a slash or ".." has a good length and fails as a path component.
  struct Case {
    std::string name;
    status_t answer;
    const char* message;
  } refused[] = {
      {std::string(256, 'm'), B_NAME_TOO_LONG, "KOMU_wfsstat: New volume name string has a bad length."},
      {std::string(300, 'm'), B_NAME_TOO_LONG, "KOMU_wfsstat: New volume name string has a bad length."},
      {"", B_NAME_TOO_LONG, "KOMU_wfsstat: New volume name string has a bad length."},
      {"a/b", B_BAD_VALUE, "can't be a path component"},
      {"..", B_BAD_VALUE, "can't be a path component"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name.size());
    kernel::ClearLog();
    // Equal pool use before and after shows that a refused name neither leaves a copy behind nor
    // frees the old one.
    const size_t bytes = kernel::PoolBytesInUse(volume->poolHandle);
    EXPECT_EQ(Rename(c.name), c.answer);
    EXPECT_TRUE(LogContains(c.message)) << LogText();
    EXPECT_EQ(Information().volumeName, longest);
    EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), bytes);
  }
  EXPECT_EQ(Rename("RAM"), B_OK);
  EXPECT_EQ(Information().volumeName, "RAM");
}

TEST_F(VolumeInformationTest, RenamingWithoutMemoryKeepsTheOldName) {
  FaultRuns runs = Faults();
  runs.operation = [&] { return Rename("Other"); };
  runs.afterError = [&](const Fault&) {
    EXPECT_TRUE(LogContains("KOMU_wfsstat: Unable to allocate memory for new volume name.")) << LogText();
    EXPECT_EQ(Information().volumeName, "RAM");
  };
  runs.afterSuccess = [&](const Fault*) {
    EXPECT_EQ(Information().volumeName, "Other");
    // Each old name goes back to the pool (these names share one size class).
    EXPECT_EQ(Rename("RAM"), B_OK);
  };
  runs.balancedAfterUndo = true;
  FaultTally tally = runs.Run();
  // A rename has a single allocation that can fail it, the one for the new name. The old name is
  // still in place when that happens.
  EXPECT_EQ(tally.errors[kAllocationFault], 1);
}

TEST_F(VolumeInformationTest, TheReadOnlyStateStopsWritesUntilLifted) {
  ASSERT_EQ(SetFlags(B_FS_IS_READONLY), B_OK);
  EXPECT_TRUE(LogContains("KOMU_wfsstat: Set read only flag for volume \"RAM\" to 1.")) << LogText();
  EXPECT_EQ(Information().flags, 0x70005u);
  EXPECT_EQ(CreateFile("refused"), B_READ_ONLY_DEVICE);
  // 2 asks for write and 4 for read. Only the write is stopped by the state of the volume.
  EXPECT_EQ(PermissionAllowed(volume, root, 2), B_READ_ONLY_DEVICE);
  EXPECT_EQ(PermissionAllowed(volume, root, 4), B_OK);
  ASSERT_EQ(SetFlags(0), B_OK);
  EXPECT_EQ(Information().flags, 0x70004u);
  EXPECT_EQ(CreateFile("allowed"), B_OK);
  // Other flag bits and mask bits are ignored.
  EXPECT_EQ(SetFlags(0xFFFFFFFEu, WFSSTAT_READONLY | 0xFC), B_OK);
  EXPECT_EQ(volume->readOnly, 0);
}

TEST_F(VolumeInformationTest, ABadNameAlsoLeavesTheReadOnlyStateAlone) {
  FSInfo values;
  values.volumeName = "";
  values.flags = B_FS_IS_READONLY;
  // Both changes are asked for in one call. The bad name ends it before the flag is applied, so
  // the caller never gets half of the request.
  EXPECT_EQ(host.WFSStat(values, WFSSTAT_NAME | WFSSTAT_READONLY), B_NAME_TOO_LONG);
  EXPECT_EQ(volume->readOnly, 0);
  values.volumeName = "Both";
  EXPECT_EQ(host.WFSStat(values, WFSSTAT_NAME | WFSSTAT_READONLY), B_OK);
  FSInfo info = Information();
  EXPECT_EQ(info.volumeName, "Both");
  EXPECT_EQ(info.flags, 0x70005u);
  EXPECT_EQ(host.WFSStat(values, 0), B_OK) << "no bit, nothing to do";
}

TEST_F(VolumeInformationTest, OnlyRootAndTheRootsOwnerMayChangeIt) {
  // Gives the root an owner other than 0, so that the owner and the superuser are two different
  // callers in the table.
  root->uid = 100;
  struct Case {
    uid_t caller;
    status_t answer;
  } cases[] = {{100, B_OK}, {0, B_OK}, {200, B_NOT_ALLOWED}};
  for (const Case& c : cases) {
    kernel::ScopedIdentity identity(c.caller, 1);
    EXPECT_EQ(SetFlags(B_FS_IS_READONLY), c.answer) << c.caller;
    // Runs while the volume is read-only from the line before: that state does not stop a rename
    // by a caller who is allowed to make it.
    EXPECT_EQ(Rename("By" + std::to_string(c.caller)), c.answer) << c.caller;
    EXPECT_EQ(SetFlags(0), c.answer) << c.caller;
  }
  // Caller 0 was the last one allowed, so "By0" shows that the refused caller 200 changed nothing.
  EXPECT_EQ(Information().volumeName, "By0");
  EXPECT_TRUE(LogContains("KOMU_wfsstat: Need to be root or the owner of")) << LogText();
  // Anybody may read it.
  kernel::ScopedIdentity identity(200, 1);
  EXPECT_EQ(Information().volumeName, "By0");
}

TEST_F(VolumeInformationTest, BadArgumentsAreRefusedWithTheirMessages) {
  fs_info record;
  struct Case {
    std::function<int()> call;
    const char* message;
  } cases[] = {
      {[&] { return KOMU_rfsstat(root, &record); },
       "KOMU_rfsstat: invalid input disk volume pointer $"},
      {[&] { return KOMU_rfsstat(volume, nullptr); }, "KOMU_rfsstat: NULL fsinfo pointer from caller."},
      {[&] { return KOMU_wfsstat(nullptr, &record, 1); },
       "KOMU_wfsstat: invalid input disk volume pointer $"},
      {[&] { return KOMU_wfsstat(volume, nullptr, 1); }, "KOMU_wfsstat: NULL fsinfo pointer from caller."},
  };
  for (const Case& c : cases) {
    kernel::ClearLog();
    EXPECT_EQ(c.call(), B_ERROR) << c.message;
    EXPECT_TRUE(LogContains(c.message)) << LogText();
  }
  FSO* saved = volume->rootDirectory;
  // Eight bytes into the root's record, the pointer leads to readable memory that is not the start
  // of an FSO. The true pointer is saved and put back, since the fixture still has to work with
  // this volume.
  volume->rootDirectory = reinterpret_cast<FSO*>(reinterpret_cast<char*>(saved) + 8);
  EXPECT_EQ(KOMU_rfsstat(volume, &record), B_ERROR);
  EXPECT_EQ(KOMU_wfsstat(volume, &record, 1), B_ERROR);
  volume->rootDirectory = saved;
  EXPECT_TRUE(LogContains("KOMU_wfsstat: Invalid root directory FSO $")) << LogText();
}

class LongMountNameTest : public VolumeInformationTest {
 protected:
  // The fixture mounts with these parameters instead of its own, which gives the volume a name of
  // 300 letters.
  std::string MountParameters() const override { return "MountDir=/mnt/" + std::string(300, 'L'); }
};

TEST_F(LongMountNameTest, ANameLongerThanTheFieldIsCut) {
  // The mount keeps the full name, unlike a rename, which refuses more than 255 bytes. The cut
  // happens just in the record, where 255 letters and the NUL fill the 256-byte field.
  ASSERT_EQ(strlen(root->trueName), 300u);
  EXPECT_EQ(RawInformation(), ExpectedInformation(volume->nsid, volume->rootVnid, 0x70004, 50000000, kFreshFreeBytes,
                                                  std::string(255, 'L')));
}

}  // namespace
