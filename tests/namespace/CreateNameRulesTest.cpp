// The name rules shared by create, mkdir, symlink and link.
#include <functional>
#include <string>

#include "filedata/FileFixture.h"

namespace {

// Runs one table of names against create, mkdir, symlink and link, so that the four can't drift
// apart in what they accept. Operations wraps each call in the same signature, and its name field
// doubles as the expected log prefix and as the name of the directory the call works in. A refused
// name must cost no pool memory and leave exactly one log line. Null names are tested separately,
// by calling the KOMU functions directly.
class CreateNameRulesTest : public FileFixture {
 protected:
  struct Operation {
    const char* name;
    std::function<status_t(vnode_id dir, const char* entry)> make;
  };
  // The arguments other than the name are valid, so the name alone decides the status. Create
  // closes its handle right away, since an open file isn't needed here, and link uses the root as
  // a target that exists for every call.
  std::vector<Operation> Operations() {
    return {
        {"KOMU_create",
         [this](vnode_id dir, const char* entry) {
           OpenFile file;
           status_t status = host.Create(dir, entry, KOMU_O_RDWR, 0644, &file);
           if (status == B_OK) host.Close(&file);
           return status;
         }},
        {"KOMU_mkdir", [this](vnode_id dir, const char* entry) { return host.Mkdir(dir, entry, 0755); }},
        {"KOMU_symlink", [this](vnode_id dir, const char* entry) { return host.Symlink(dir, entry, "/some/where"); }},
        {"KOMU_link", [this](vnode_id dir, const char* entry) { return host.Link(dir, entry, host.rootVnid()); }},
    };
  }
};

TEST_F(CreateNameRulesTest, LengthAndPeriodsDecideForEveryOperation) {
  // 255 characters plus the NUL fill the 256 bytes exactly, and one more is too long. An empty
  // name falls under the all periods rule, having no other character in it. A single other
  // character, as in ".a" or "..x", is enough to pass.
  const struct {
    std::string name;
    status_t expected;
  } cases[] = {
      {std::string(255, 'n'), B_OK},
      {std::string(256, 'n'), B_NAME_TOO_LONG},
      {std::string(1000, 'n'), B_NAME_TOO_LONG},
      {"", B_BAD_VALUE},
      {".", B_BAD_VALUE},
      {"..", B_BAD_VALUE},
      {"...", B_BAD_VALUE},
      {".a", B_OK},
      {"a.", B_OK},
      {"..x", B_OK},
  };
  int made = 0;
  for (const Operation& op : Operations()) {
    // Each operation works in a directory of its own, so that names repeat.
    ASSERT_EQ(host.Mkdir(host.rootVnid(), op.name, 0777), B_OK);
    vnode_id dir = 0;
    ASSERT_EQ(host.Lookup(op.name, &dir), B_OK);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(op.name) + " \"" + c.name.substr(0, 20) + "\"");
      // The log is compared as a whole below, so lines from earlier cases have to go first.
      kernel::ClearLog();
      size_t inUse = kernel::PoolBytesInUse(volume->poolHandle);
      EXPECT_EQ(op.make(dir, c.name.c_str()), c.expected) << LogText();
      if (c.expected == B_OK) {
        made++;
        continue;
      }
      EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), inUse);
      std::string expectedLine = std::string(op.name) + ": invalid input name \"" + c.name + "\" is " +
                                 (c.expected == B_NAME_TOO_LONG
                                      ? "too long, maximum is 256 bytes total (including NUL at end)."
                                      : "all periods, which are reserved for parent directory names.");
      EXPECT_EQ(kernel::LogLines(), std::vector<std::string>{expectedLine});
    }
  }
  // Four names in the table are acceptable (255 letters, ".a", "a." and "..x"), and four
  // operations make each of them: 16.
  EXPECT_EQ(made, 4 * 4);
}

TEST_F(CreateNameRulesTest, MissingNamesAreRefused) {
  vnode_id vnid = 0;
  void* cookie = nullptr;
  EXPECT_EQ(KOMU_create(volume, root, nullptr, KOMU_O_RDWR, 0644, &vnid, &cookie), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_create: invalid input NULL name."));
  EXPECT_EQ(KOMU_mkdir(volume, root, nullptr, 0755), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_mkdir: invalid input NULL name."));
  EXPECT_EQ(KOMU_symlink(volume, root, nullptr, "x"), B_ERROR);
  EXPECT_EQ(KOMU_symlink(volume, root, "x", nullptr), B_ERROR);
  // The missing name and the missing path share one message, hence two lines from the two calls
  // above.
  EXPECT_EQ(LogCount("KOMU_symlink: invalid input NULL name or path."), 2);
  EXPECT_EQ(KOMU_link(volume, root, nullptr, root), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_link: invalid input NULL name."));
  EXPECT_EQ(AVLDupGetTreeCount(root->directory.entries), 1);  // ".Indices" alone
}

}  // namespace
