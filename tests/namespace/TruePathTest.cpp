// Absolute true paths: mount directories, deleted-but-open objects, the
// caller's buffer size and the 4095-byte limit of the working area.
#include <cstring>
#include <optional>
#include <string>

#include "NamespaceFixture.h"

namespace {

struct MountCase {
  const char* parameters;
  const char* rootPath;
  const char* deletedFilePath;  // of a file "b" deleted while open
};

class TruePathMountTest : public NamespaceFixture, public ::testing::WithParamInterface<MountCase> {
 protected:
  std::string MountParameters() const override { return GetParam().parameters; }
};

TEST_P(TruePathMountTest, PathsFollowTheMountDirectoryAndTheMainParents) {
  const MountCase& c = GetParam();
  EXPECT_EQ(TruePath(root), c.rootPath);
  FSO* a = MakeDirectory("", "a");
  FSO* b = MakeFile("a", "b");
  EXPECT_EQ(TruePath(a), std::string(c.rootPath) + "/a");
  EXPECT_EQ(TruePath(b), std::string(c.rootPath) + "/a/b");
  // Every reference the chain needed was given back.
  EXPECT_EQ(Held(a), 0);
  EXPECT_EQ(Held(b), 0);
}

TEST_P(TruePathMountTest, DeletedButOpenFileReachedThroughItsFakeView) {
  OpenFile file;
  ASSERT_EQ(host.Create(host.rootVnid(), "b", KOMU_O_RDWR, 0644, &file), B_OK);
  FSO* b = FSOOf(file.vnid);
  ASSERT_EQ(RemoveFSOFromDirectory(volume, b, root), B_OK);  // what deleting an open file leaves
  std::string expected = GetParam().deletedFilePath;
  EXPECT_EQ(TruePath(b), expected);

  // Through the name index, whose entries are fake views of their objects.
  std::optional<std::string> text;
  vnode_id found = 0;
  vnode_id nameIndex = VnidOf(std::string(g_IndicesDirectoryName) + "/name");
  ASSERT_EQ(host.Walk(nameIndex, "b", &found, &text), B_OK) << LogText();
  EXPECT_EQ(found, VnodeIDOf(b, VIEW_FAKE_SYMBOLIC_LINK));
  EXPECT_EQ(text, std::optional<std::string>(expected));

  ASSERT_EQ(AddFreshFSOToDirectory(volume, b, root), B_OK);
  EXPECT_EQ(host.Close(&file), B_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, TruePathMountTest,
    ::testing::Values(
        MountCase{"MountDir=/boot/ram", "/boot/ram",
                  "/boot/.no parent directory because file has been deleted but is still open/b"},
        MountCase{"MountDir=/ram", "/ram", "/.no parent directory because file has been deleted but is still open/b"}));

class TruePathTest : public NamespaceFixture {
 protected:
  // A chain of directories below the root: `full` of 255 bytes, then one of
  // `last` bytes (none when 0); answers the last, and its path in *path.
  FSO* MakeChain(int full, size_t last, std::string* path = nullptr) {
    std::string at;
    FSO* made = root;
    for (int i = 0; i < full + (last > 0 ? 1 : 0); ++i) {
      std::string name(i < full ? 255 : last, static_cast<char>('a' + i % 26));
      made = MakeDirectory(at, name.c_str());
      at += "/" + name;
    }
    if (path != nullptr) *path = at;
    return made;
  }
};

TEST_F(TruePathTest, BufferMustHoldThePathAndItsNul) {
  FSO* a = MakeDirectory("", "a");  // "/RAM/a": 6 bytes
  char buffer[16];
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(GetTruePath(volume, a, buffer, 7), B_OK);
  EXPECT_STREQ(buffer, "/RAM/a");
  kernel::ClearLog();
  EXPECT_EQ(GetTruePath(volume, a, buffer, 6), B_NO_MEMORY);
  EXPECT_TRUE(LogContains("(which is \"/RAM/a\") doesn't fit in provided buffer of size 6.")) << LogText();
  EXPECT_EQ(GetTruePath(volume, a, nullptr, 0), B_NO_MEMORY);
  EXPECT_EQ(Held(a), 0);
}

// As long as Linux's PATH_MAX allows, its NUL included.
TEST_F(TruePathTest, LongestPathIs4095Bytes) {
  // "/RAM" (4) + 15 x "/" and 255 (3840) + "/" + 250 = 4095 bytes.
  std::string path;
  FSO* fits = MakeChain(15, 250, &path);
  char buffer[TRUE_PATH_AREA_SIZE];
  ASSERT_EQ(GetTruePath(volume, fits, buffer, sizeof(buffer)), B_OK) << LogText();
  EXPECT_EQ(strlen(buffer), 4095u);
  EXPECT_EQ(std::string(buffer), "/RAM" + path);
  // A link to it reads as that path.
  MakeLink("", "toDeep", path);
  std::optional<std::string> text;
  vnode_id found = 0;
  EXPECT_EQ(host.Walk(host.rootVnid(), "toDeep", &found, &text), B_OK) << LogText();
  EXPECT_EQ(text, std::optional<std::string>("/RAM" + path));

  FSO* tooLong = MakeDirectory(path.substr(0, path.size() - 251), std::string(251, 'z').c_str());
  kernel::ClearLog();
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(GetTruePath(volume, tooLong, buffer, sizeof(buffer)), B_ERROR);
  EXPECT_TRUE(LogContains("is too long, max of 4096 bytes, got to \"")) << LogText();
  EXPECT_EQ(buffer[0], '#');  // nothing was written
  EXPECT_EQ(Held(tooLong), 0);
  EXPECT_EQ(Held(fits), 0);
}

class TruePathEmptyParentTest : public TruePathTest {
 protected:
  std::string MountParameters() const override { return "MountDir=/r"; }
};

TEST_F(TruePathEmptyParentTest, TooLongAlsoWithoutMountParentPath) {
  // "/r" (2) + 16 x "/" and 255 (4096): three bytes over.
  std::string path;
  FSO* deep = MakeChain(16, 0, &path);
  char buffer[TRUE_PATH_AREA_SIZE];
  EXPECT_EQ(GetTruePath(volume, deep, buffer, sizeof(buffer)), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU:GetTruePath Absolute path to")) << LogText();
  // A walk that needs this path as link text fails with it and holds nothing.
  MakeLink("", "deepLink", path);
  std::optional<std::string> text;
  vnode_id found = 0;
  EXPECT_EQ(host.Walk(host.rootVnid(), "deepLink", &found, &text), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_walk: Unable to get true path to target of")) << LogText();
  EXPECT_EQ(Held(At("deepLink")), 0);
}

}  // namespace
