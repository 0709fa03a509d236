// The control commands: reading and setting the total file-size limit and
// making QELT links, with the tests of their arguments.
#include "filedata/FileFixture.h"
#include "namespace/VnodeOperations.h"

namespace {

// Drives KOMU_ioctl through a read-only handle on the root directory that each test gets in
// rootHandle. Most tests send commands with host.Ioctl; those that need a wrong volume, node or
// cookie call KOMU_ioctl directly, since an OpenFile carries its own node and cookie. The limit
// tests then check the volume, and the link tests check the target's parent list, reference count
// and pool use.
class FileIoctlTest : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    ASSERT_EQ(host.Open(host.rootVnid(), KOMU_O_RDONLY, &rootHandle), B_OK);
  }
  // A test that frees the handle itself must reset rootHandle, because a non-null cookie is closed
  // here. The close comes before the base TearDown, while the volume is still there.
  void TearDown() override {
    if (rootHandle.cookie != nullptr) {
      EXPECT_EQ(host.Close(&rootHandle), B_OK);
    }
    FileFixture::TearDown();
  }
  // recordSize only fills the record's size field; the record itself is always complete, so a test
  // can claim a wrong size.
  status_t LLink(const char* name, void* target, uint32_t recordSize = sizeof(KomuLLinkRecord)) {
    KomuLLinkRecord record{recordSize, 0, name, target};
    return host.Ioctl(rootHandle, KOMU_IOCTL_LLINK, &record);
  }
  OpenFile rootHandle;
};

TEST_F(FileIoctlTest, ReadAndSetTheTotalFileSizeLimit) {
  int64_t value = 0;
  EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE, &value), B_OK);
  EXPECT_EQ(value, DEFAULT_MAX_TOTAL_FILE_SIZE);

  for (int64_t refused : {int64_t{0}, int64_t{-1}}) {
    EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE, &refused), B_BAD_VALUE);
    EXPECT_TRUE(LogContains("KOMU_ioctl: KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE value " + std::to_string(refused) +
                            " isn't positive."));
  }
  EXPECT_EQ(volume->maxTotalFileSize, DEFAULT_MAX_TOTAL_FILE_SIZE);
  int64_t limit = 1000000;
  EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE, &limit), B_OK);
  EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE, &value), B_OK);
  EXPECT_EQ(value, 1000000);
  // 64-bit limits, up to the largest a volume takes.
  for (int64_t large : {int64_t{5} << 32, MAX_VOLUME_LIMIT}) {
    // 5 << 32 has 32 zero low bits, so a limit cut to 32 bits would become 0 and be refused as not
    // positive.
    EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE, &large), B_OK);
    EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE, &value), B_OK);
    EXPECT_EQ(value, large);
  }
  int64_t tooLarge = MAX_VOLUME_LIMIT + 1;
  EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE, &tooLarge), B_BAD_VALUE);
  // The limit still in force is the one from the loop's last turn.
  EXPECT_EQ(MaxTotalFileSizeOf(volume), MAX_VOLUME_LIMIT) << "a refused limit changes nothing";
  limit = 1000000;
  EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE, &limit), B_OK);
  EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE, nullptr), B_BAD_VALUE);
  EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE, nullptr), B_BAD_VALUE);

  // Below what files hold: nothing shrinks, nothing grows.
  OpenFile file = CreateFile("f");
  ASSERT_EQ(WriteText(file, 0, std::string(100, 'a')), B_OK);
  limit = 50;
  // Sent through the file's handle this time: the limit belongs to the volume, whichever node the
  // command is applied to.
  EXPECT_EQ(host.Ioctl(file, KOMU_IOCTL_SET_MAX_TOTAL_FILE_SIZE, &limit), B_OK);
  // The offset has to lie past the first block, because a write into slack the file already holds
  // is charged nothing and would succeed even over the limit.
  EXPECT_EQ(WriteText(file, 4000, "b"), B_DEVICE_FULL) << "beyond the file's memory";
  EXPECT_EQ(ReadText(file, 0, 200), std::string(100, 'a'));
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileIoctlTest, UnknownCommandsAndBadHandles) {
  EXPECT_EQ(host.Ioctl(rootHandle, 1, nullptr), KOMU_INVALID_IOCTL);
  EXPECT_TRUE(LogContains("KOMU_ioctl: Unrecognized control code 1 ($1) applied to " + std::string(FSOAsString(root)) +
                          "."));
  int64_t value = 0;
  EXPECT_EQ(KOMU_ioctl(volume, host.rootNode(), nullptr, KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE, &value, 0), B_BAD_VALUE);
  EXPECT_TRUE(LogContains("KOMU_ioctl: " + std::string(FSOAsString(root)) + " doesn't match cookie!"));
  DiskVolume notAVolume{};
  // Command 1 is unknown too, yet the answer is B_ERROR and not KOMU_INVALID_IOCTL: the volume is
  // checked before the command.
  EXPECT_EQ(KOMU_ioctl(&notAVolume, host.rootNode(), rootHandle.cookie, 1, nullptr, 0), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_ioctl: Invalid input disk volume pointer $"));
  // An object's address plus one denotes its fake symbolic link view. The command is a valid one,
  // so the refusal comes from the view alone.
  void* view = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(host.rootNode()) + 1);
  EXPECT_EQ(KOMU_ioctl(volume, view, rootHandle.cookie, KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE, &value, 0), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_ioctl: Invalid input FSO fake symbolic link $"));

  // A closed handle still takes commands until it is freed.
  EXPECT_EQ(KOMU_close(volume, rootHandle.node, rootHandle.cookie), B_OK);
  EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_GET_MAX_TOTAL_FILE_SIZE, &value), B_OK);
  EXPECT_EQ(KOMU_free_cookie(volume, rootHandle.node, rootHandle.cookie), B_OK);
  // Closing by hand takes three steps: close, free the cookie, then give back the vnode reference
  // the open took.
  kernel::put_vnode(host.nsid(), rootHandle.vnid);
  // Leaves a null cookie, so TearDown doesn't close the handle again.
  rootHandle = OpenFile();
}

TEST_F(FileIoctlTest, LLinkMakesQELTLinksInTheHandlesDirectory) {
  OpenFile file = CreateFile("target");
  FSO* target = FileOf(file);
  // Taken before the links are made, to show below that a link keeps no reference on its target's
  // vnode.
  int references = kernel::VnodeReferenceCount(host.nsid(), file.vnid);

  EXPECT_EQ(LLink("first", file.node), B_OK) << LogText();
  EXPECT_EQ(LLink("second", file.node), B_OK) << LogText();
  FSO* first = Entry("first");
  FSO* second = Entry("second");
  ASSERT_TRUE(IsValidFSO(first));
  ASSERT_TRUE(IsValidFSO(second));
  EXPECT_EQ(first->kind, FSO_KIND_QELT_LINK);
  EXPECT_EQ(first->qelt.target, target);
  // extraParents is a null-terminated array in order of linking, and stays null until the first
  // link, so it is checked before it is indexed.
  ASSERT_NE(target->extraParents, nullptr);
  EXPECT_EQ(target->extraParents[0], first);
  EXPECT_EQ(target->extraParents[1], second);
  EXPECT_EQ(target->extraParents[2], nullptr);
  EXPECT_EQ(kernel::VnodeReferenceCount(host.nsid(), file.vnid), references);

  // A name already in use: KOMU_link's answer comes back.
  EXPECT_EQ(LLink("first", file.node), B_FILE_EXISTS);
  EXPECT_EQ(target->extraParents[2], nullptr);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(FileIoctlTest, LLinkRefusesBadRecordsAndUnknownTargets) {
  OpenFile file = CreateFile("target");
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "never-loaded", 0755), B_OK);
  // A real object in the volume whose vnode was never loaded, so its address alone must not be
  // enough to link to it.
  FSO* notLoaded = Entry("never-loaded");
  ASSERT_TRUE(IsValidFSO(notLoaded));
  int notOnTheStack = 0;
  // Measured after the file and directory exist, so that only memory kept by the refused commands
  // would show.
  size_t inUse = kernel::PoolBytesInUse(volume->poolHandle);

  struct Case {
    const char* what;
    const char* name;
    void* target;
    uint32_t recordSize;
  } cases[] = {
      {"16-byte record", "l", file.node, 16},
      {"no name", nullptr, file.node, sizeof(KomuLLinkRecord)},
      {"no target", "l", nullptr, sizeof(KomuLLinkRecord)},
      {"fake view never handed out", "l", reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(file.node) + 1),
       sizeof(KomuLLinkRecord)},
      {"object never handed out", "l", notLoaded, sizeof(KomuLLinkRecord)},
      {"made-up address", "l", reinterpret_cast<void*>(uintptr_t(0x12345678)), sizeof(KomuLLinkRecord)},
      {"stack address", "l", &notOnTheStack, sizeof(KomuLLinkRecord)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case logs the same message; without clearing, an earlier case's line would satisfy the
    // check.
    kernel::ClearLog();
    EXPECT_EQ(LLink(c.name, c.target, c.recordSize), B_BAD_VALUE);
    EXPECT_TRUE(LogContains("KOMU_ioctl: llink command arguments aren't valid, for " + std::string(FSOAsString(root)) +
                            "."));
  }
  EXPECT_EQ(host.Ioctl(rootHandle, KOMU_IOCTL_LLINK, nullptr), B_BAD_VALUE);
  EXPECT_EQ(Entry("l"), nullptr);
  EXPECT_EQ(FileOf(file)->extraParents, nullptr);
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), inUse);
  EXPECT_EQ(host.Close(&file), B_OK);
}

}  // namespace

namespace {

// A fake symbolic link view that the kernel has loaded is a node the file
// system handed out: the command answers what KOMU_link answers for it.
TEST_F(FileIoctlTest, LLinkToALoadedViewAnswersAsLinkDoes) {
  OpenFile file = CreateFile("target");
  vnode_id viewVnid = VnodeIDOf(FileOf(file), VIEW_FAKE_SYMBOLIC_LINK);
  void* view = nullptr;
  ASSERT_EQ(kernel::get_vnode(volume->nsid, viewVnid, &view), B_OK);
  // Measured after the view is loaded, so the loading itself doesn't count.
  size_t inUse = kernel::PoolBytesInUse(volume->poolHandle);
  kernel::ClearLog();
  EXPECT_EQ(LLink("l", view), KOMU_link(volume, root, "l", view));
  // The line above only shows that both answers agree; this one fixes which answer it is.
  EXPECT_EQ(LLink("l", view), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_link: invalid target file system object pointer $")) << LogText();
  EXPECT_FALSE(LogContains("llink command arguments aren't valid")) << LogText();
  EXPECT_EQ(Entry("l"), nullptr);
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, viewVnid), 1);  // the command's own hold is given back
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), inUse);
  kernel::put_vnode(volume->nsid, viewVnid);
  EXPECT_EQ(host.Close(&file), B_OK);
}

}  // namespace
