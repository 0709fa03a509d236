// How the volume's own paths are shown on Linux.
#include <gtest/gtest.h>

#include "posix/Presentation.h"

namespace {

// The volume's true paths begin with its mount point as the host reports it
// (host tests: the mount directory's parent and the volume's name).
TEST(PosixPresentation, TruePathsOfARenamedVolumeLeadToTheRealMountPoint) {
  struct Case {
    const char* text;
    const char* onLinux;
  };
  const Case cases[] = {
      {"/mnt/Work", "/mnt/ram"},
      {"/mnt/Work/a/b", "/mnt/ram/a/b"},
      {"/mnt/Workshop/a", "/mnt/Workshop/a"},  // another name that only starts alike
      {"relative/mnt/Work", "relative/mnt/Work"},
      {"/elsewhere", "/elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(komuposix::PathOnLinux(c.text, "/mnt/Work", "/mnt/ram"), c.onLinux);
  }
  EXPECT_EQ(komuposix::PathOnLinux("/mnt/ram/x", "/mnt/ram", "/mnt/ram"), "/mnt/ram/x");
}

}  // namespace
