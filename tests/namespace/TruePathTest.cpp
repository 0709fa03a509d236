// Absolute true paths: mount directories, deleted-but-open objects, the
// caller's buffer size and the 1023-byte limit of the working area.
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
  // A chain of directories below the root with the given name lengths; answers the last.
  FSO* MakeChain(std::initializer_list<size_t> lengths) {
    std::string path;
    FSO* last = root;
    char letter = 'a';
    for (size_t length : lengths) {
      std::string name(length, letter++);
      last = MakeDirectory(path, name.c_str());
      path += "/" + name;
    }
    return last;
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

TEST_F(TruePathTest, LongestPathIs1023Bytes) {
  // "/RAM" (4) + three "/" + 255 names (768) + "/" + 250 = 1023 bytes.
  FSO* fits = MakeChain({255, 255, 255, 250});
  char buffer[TRUE_PATH_AREA_SIZE];
  ASSERT_EQ(GetTruePath(volume, fits, buffer, sizeof(buffer)), B_OK) << LogText();
  EXPECT_EQ(strlen(buffer), 1023u);

  FSO* tooLong = MakeDirectory(std::string("/") + std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                                   std::string(255, 'c'),
                               std::string(251, 'e').c_str());
  kernel::ClearLog();
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(GetTruePath(volume, tooLong, buffer, sizeof(buffer)), B_ERROR);
  EXPECT_TRUE(LogContains("is too long, max of 1024 bytes, got to \"")) << LogText();
  EXPECT_EQ(buffer[0], '#');  // nothing was written
  EXPECT_EQ(Held(tooLong), 0);
  EXPECT_EQ(Held(fits), 0);
}

class TruePathEmptyParentTest : public TruePathTest {
 protected:
  std::string MountParameters() const override { return "MountDir=/r"; }
};

TEST_F(TruePathEmptyParentTest, TooLongAlsoWithoutMountParentPath) {
  // "/r" (2) + four "/" + 255 names (1024): three bytes over.
  FSO* deep = MakeChain({255, 255, 255, 255});
  char buffer[TRUE_PATH_AREA_SIZE];
  EXPECT_EQ(GetTruePath(volume, deep, buffer, sizeof(buffer)), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU:GetTruePath Absolute path to")) << LogText();
  // A walk that needs this path as link text fails with it and holds nothing.
  MakeLink("", "deepLink", "/" + std::string(255, 'a') + "/" + std::string(255, 'b') + "/" + std::string(255, 'c') +
                               "/" + std::string(255, 'd'));
  std::optional<std::string> text;
  vnode_id found = 0;
  EXPECT_EQ(host.Walk(host.rootVnid(), "deepLink", &found, &text), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_walk: Unable to get true path to target of")) << LogText();
  EXPECT_EQ(Held(At("deepLink")), 0);
}

}  // namespace
