// Reading link texts: buffer sizes, the kinds of node that have a text, and
// the refusals that set the size to -1.
#include <cstring>
#include <string>

#include "NamespaceFixture.h"
#include "volume/Locks.h"

namespace {

// Creates links on a mounted volume and reads their texts, mostly by calling KOMU_readlink
// directly with raw node pointers, once through host.ReadLink. The size argument works both ways:
// it carries the buffer's capacity in and the text's length, or the failure value, out. So each
// call starts from a size set afresh, and successful results are compared by length, not as
// NUL-terminated strings.
class ReadLinkTest : public NamespaceFixture {
 protected:
  static constexpr size_t kFailed = static_cast<size_t>(-1);
};

TEST_F(ReadLinkTest, CopiesAtMostTheBufferSizeWithoutNulAndReportsTheFullLength) {
  FSO* link = MakeSymlink("", "s", "target/path");  // 11 bytes
  struct Case {
    size_t size;
    // The prefix expected in the buffer; its length is also the index of the first byte that must
    // stay untouched, 4 for "targ".
    std::string copied;
  } cases[] = {{0, ""}, {4, "targ"}, {11, "target/path"}, {100, "target/path"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[128];
    // None of the expected texts contains '#', so a byte that still holds it was not overwritten.
    memset(buffer, '#', sizeof(buffer));
    size_t size = c.size;
    ASSERT_EQ(KOMU_readlink(volume, link, buffer, &size), B_OK) << LogText();
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(std::string(buffer, c.copied.size()), c.copied);
    EXPECT_EQ(buffer[c.copied.size()], '#');  // no NUL added, nothing beyond written
  }
  size_t size = 0;
  EXPECT_EQ(KOMU_readlink(volume, link, nullptr, &size), B_OK);  // no buffer needed for size 0
  EXPECT_EQ(size, 11u);
}

TEST_F(ReadLinkTest, TextsOfEachKindOfLink) {
  FSO* dir = MakeDirectory("", "d");
  FSO* file = MakeFile("d", "f");
  FSO* qelt = MakeLink("", "q", "d/f");
  std::string text;
  ASSERT_EQ(host.ReadLink("q", &text), B_OK) << LogText();
  EXPECT_EQ(text, "/RAM/d/f");
  char buffer[64];
  size_t size = sizeof(buffer);
  // The same directory passed as a plain object pointer is refused in the next test; the view code
  // in the pointer makes it readable as a link.
  ASSERT_EQ(KOMU_readlink(volume, ViewOf(dir), buffer, &size), B_OK) << LogText();
  EXPECT_EQ(std::string(buffer, size), "/RAM/d");
  // Held counts an unloaded node (-1) as 0, so this passes whether or not the link stays cached.
  EXPECT_EQ(Held(qelt), 0);
  EXPECT_EQ(Held(file), 0);  // the target's path took and gave back its own reference
}

TEST_F(ReadLinkTest, RefusalsSetTheSizeToMinusOne) {
  FSO* dir = MakeDirectory("", "d");
  FSO* file = MakeFile("", "f");
  FSO* link = MakeSymlink("", "s", "x");
  char buffer[8];
  struct Case {
    const char* what;
    void* ns;
    void* node;
    char* buffer;
    status_t status;
    const char* message;
  } cases[] = {
      {"directory", volume, dir, buffer, B_ERROR, "Meaningless to ask for the symbolic link from directory"},
      {"file", volume, file, buffer, B_ERROR, "Meaningless to ask for the symbolic link from file"},
      {"no buffer", volume, link, nullptr, B_BAD_ADDRESS, "NULL user buffer, and size is not zero."},
      {"no volume", nullptr, link, buffer, B_ERROR, "KOMU_readlink: invalid input disk volume pointer"},
      {"bad view code", volume, reinterpret_cast<char*>(link) + 2, buffer, B_ERROR,
       "KOMU_readlink: invalid input FSO pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a message logged by an earlier case could satisfy the check below.
    kernel::ClearLog();
    size_t size = sizeof(buffer);
    EXPECT_EQ(KOMU_readlink(c.ns, c.node, c.buffer, &size), c.status);
    EXPECT_EQ(size, kFailed);
    EXPECT_TRUE(LogContains(c.message)) << LogText();
  }
  kernel::ClearLog();
  // Kept out of the table because there is no size to receive -1; only status and log can be
  // checked.
  EXPECT_EQ(KOMU_readlink(volume, link, buffer, nullptr), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_readlink: NULL bufsize pointer, kernel bug!")) << LogText();
  // The symbolic link's read lock was let go on every way out.
  EXPECT_EQ(WriteLock(link), B_OK);
  EXPECT_EQ(WriteUnlock(link), B_OK);
}

}  // namespace
