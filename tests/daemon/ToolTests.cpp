// Real tools on a real mount: cp -a and tar of a tree in and out, git,
// getfattr/setfattr, df, another user. Needs root and /dev/fuse (skipped
// otherwise, see MountFixture.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "MountFixture.h"

namespace {

using komutest::CommandResult;
using komutest::Quoted;
using komutest::RunCommand;

// Drives ordinary command-line tools and the xattr system calls against a mounted volume and
// checks that nothing is lost or altered. The copy tests build a tree outside the mount, send it
// in and back out, and compare the text Describe gives for each stage with that of the source. The
// attribute test calls the system directly where the exact errno matters. Scratch trees live under
// the fixture's directory, beside the volume, and paths from At lie inside it.
class DaemonTools : public komutest::MountedVolume {
 protected:
  // A tree with contents, modes, a symbolic link and attributes, text and binary.
  void MakeTree(const std::string& root) {
    // set -e ends the script at the first failing command, so the one status check below covers
    // every step. The link text ../one is relative to src/a and so names src/one wherever the tree
    // is copied.
    CommandResult r = RunCommand(
        "set -e; cd " + Quoted(root) +
        "; mkdir -p src/a/b empty; printf 'one\\n' > src/one; head -c 300000 /dev/urandom > src/a/random;"
        " printf '#!/bin/sh\\n' > src/a/b/script; chmod 0750 src/a/b/script; chmod 0600 src/one;"
        " chmod 0711 src/a; ln -s ../one src/a/link;"
        " setfattr -n user.note -v 'some text' src/one;"
        " setfattr -n user.blob -v 0x00ff10fe src/a/random", 60);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // What a comparison of two trees must agree on: names, types, modes, link
  // texts, file contents and user attributes. (Directory sizes differ by
  // design: a volume's directory shows its number of entries.)
  std::string Describe(const std::string& root) {
    // The cd makes the paths relative, so trees in different places can give equal text, and each
    // sort removes the directory order. A pipeline's status is that of its last command, so a tree
    // without attributes, where grep passes nothing on, still succeeds.
    CommandResult r = RunCommand("cd " + Quoted(root) +
                                     " && find . -path ./.Indices -prune -o -printf '%p %y %m %l\\n' | sort"
                                     " && find . -path ./.Indices -prune -o -type f -print | sort | xargs -r md5sum"
                                     " && getfattr -R -d -m '^user\\.' -e hex . 2>/dev/null | grep -v '^#' | sort",
                                 60);
    // EXPECT, because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
};

TEST_F(DaemonTools, CpDashAInAndOutKeepsContentsModesAndAttributes) {
  std::string outside = directory + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  MakeTree(outside);
  // The target must not exist yet: cp then makes copy out of src itself, while an existing
  // directory would receive it as copy/src and shift every path in Describe.
  CommandResult r = RunCommand("cp -a " + Quoted(outside + "/src") + " " + Quoted(At("copy")), 60);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Describe(At("copy")), Describe(outside + "/src"));
  r = RunCommand("cp -a " + Quoted(At("copy")) + " " + Quoted(outside + "/back"), 60);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Describe(outside + "/back"), Describe(outside + "/src"));
}

TEST_F(DaemonTools, TarInAndOutKeepsContentsModesAndAttributes) {
  std::string outside = directory + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  MakeTree(outside);
  ASSERT_EQ(mkdir(At("unpacked").c_str(), 0755), 0);
  // Both tars need --xattrs, since attributes are otherwise left out, and -p keeps the umask from
  // trimming the modes. The status seen is that of the extracting tar.
  CommandResult r = RunCommand("tar --xattrs -C " + Quoted(outside) + " -cf - src | tar --xattrs -C " +
                                   Quoted(At("unpacked")) + " -xpf -",
                               60);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Describe(At("unpacked/src")), Describe(outside + "/src"));
  ASSERT_EQ(mkdir((outside + "/again").c_str(), 0755), 0);
  r = RunCommand("tar --xattrs -C " + Quoted(At("unpacked")) + " -cf - src | tar --xattrs -C " +
                     Quoted(outside + "/again") + " -xpf -",
                 60);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Describe(outside + "/again/src"), Describe(outside + "/src"));
}

TEST_F(DaemonTools, GitInitAddCommitAndLog) {
  // The identity is given with -c so that the commits don't depend on the machine's git
  // configuration.
  CommandResult r = RunCommand(
      "set -e; cd " + Quoted(At("")) +
          "; mkdir repo; cd repo; git init -q; printf 'a\\n' > a.txt; mkdir sub; printf 'b\\n' > sub/b.txt;"
          " git add -A; git -c user.name=t -c user.email=t@example.com commit -qm first;"
          " printf 'c\\n' >> a.txt; git -c user.name=t -c user.email=t@example.com commit -qam second;"
          " git log --oneline | wc -l; git status --porcelain; git fsck --full 2>&1",
      120);
  ASSERT_EQ(r.status, 0) << r.output;
  // Only the start is compared: wc prints 2 for the two commits, and fsck may add text after it.
  EXPECT_EQ(r.output.substr(0, 2), "2\n") << r.output;
}

TEST_F(DaemonTools, AttributesWithGetfattrSetfattrAndTheirSizeRules) {
  std::string f = At("f");
  ASSERT_TRUE(komutest::WriteFile(f, "x"));
  CommandResult r = RunCommand("setfattr -n user.text -v hello " + Quoted(f) + " && setfattr -n user.bin -v 0x00ff007f " +
                                   Quoted(f) + " && getfattr -d -e hex " + Quoted(f),
                               30);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("user.text=0x68656c6c6f"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("user.bin=0x00ff007f"), std::string::npos) << r.output;

  // Size 0 asks for the length; a buffer one byte short is ERANGE.
  EXPECT_EQ(getxattr(f.c_str(), "user.text", nullptr, 0), 5);
  char small[4];
  // A successful call need not reset errno, so it is cleared first to keep an earlier error from
  // passing as this one.
  errno = 0;
  EXPECT_EQ(getxattr(f.c_str(), "user.text", small, sizeof small), -1);
  EXPECT_EQ(errno, ERANGE);
  ssize_t listLength = listxattr(f.c_str(), nullptr, 0);
  // Names are listed with their terminating NUL, which sizeof a literal counts too: 10 + 9 = 19
  // bytes, so no further name may appear.
  EXPECT_EQ(listLength, static_cast<ssize_t>(sizeof "user.text" + sizeof "user.bin"));
  char list[8];
  errno = 0;
  EXPECT_EQ(listxattr(f.c_str(), list, sizeof list), -1);
  EXPECT_EQ(errno, ERANGE);

  // A shorter value replaces the whole value.
  ASSERT_EQ(setxattr(f.c_str(), "user.text", "hi", 2, 0), 0);
  char value[16] = {};
  EXPECT_EQ(getxattr(f.c_str(), "user.text", value, sizeof value), 2);
  EXPECT_EQ(std::string(value, 2), "hi");

  struct Case {
    const char* name;
    int flags;
    int error;
  };
  // The first two rows rely on user.text existing and user.absent not existing at this point.
  const Case refused[] = {
      {"user.text", XATTR_CREATE, EEXIST},
      {"user.absent", XATTR_REPLACE, ENODATA},
      {"other.namespace", 0, ENOTSUP},
      {"user.size", 0, EPERM},  // a reserved name
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(setxattr(f.c_str(), c.name, "v", 1, c.flags), -1);
    EXPECT_EQ(errno, c.error);
  }
  ASSERT_EQ(removexattr(f.c_str(), "user.text"), 0);
  errno = 0;
  EXPECT_EQ(getxattr(f.c_str(), "user.text", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);
  errno = 0;
  EXPECT_EQ(removexattr(f.c_str(), "user.text"), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(DaemonTools, IndicesCanBeBrowsedAndTheirLinksResolve) {
  ASSERT_TRUE(komutest::WriteFile(At("findme"), "12345"));
  CommandResult r = RunCommand("ls " + Quoted(At(".Indices")) + " && ls " + Quoted(At(".Indices/name")), 30);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("last_modified"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("findme #"), std::string::npos) << r.output;
  // The pattern stays outside the quotes so that the shell expands the star; the backslashes keep
  // the space and the # literal.
  r = RunCommand("cat " + Quoted(At(".Indices/name")) + "/findme\\ \\#*", 30);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "12345");
}

}  // namespace
