// How the tools find a mount's control socket: the mount's ioctl names it,
// the name is random, a squatter on the names of the old scheme (from the
// mount's device number) keeps nobody from the tools, and the tools find it
// from a subdirectory, as another user, and from files they cannot open.
// Needs root and /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ControlPeers.h"
#include "ToolFixture.h"
#include "control/MountTable.h"

namespace {

using komutest::ChildAsUser;

// Neither the mount's owner nor the tests' other user.
constexpr unsigned kSquatter = 2001;

class Discovery : public komutest::ToolMount {
 protected:
  // The mount table's line for the komufs mount at point.
  komuctl::MountEntry EntryOf(const std::string& point) {
    komuctl::MountEntry found;
    for (const komuctl::MountEntry& entry : komuctl::ReadMountTable())
      if (entry.mountPoint == point && entry.fsType == komuctl::kKomufsType) found = entry;
    return found;
  }
};

// The name sockets had when it followed from the mount's numbers.
std::string OldStyleName(unsigned major, unsigned minor, unsigned mountId) {
  return std::string(komuctl::kSocketPrefix) + std::to_string(major) + ":" + std::to_string(minor) + "/" +
         std::to_string(mountId);
}

TEST_F(Discovery, TheMountTellsItsSocketOnFilesAndDirectories) {
  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
  ASSERT_TRUE(komutest::WriteFile(At("d/f"), "x"));
  std::string name = komutest::SocketNameOf(mountPoint);
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(komuctl::IsRandomSocketName(name)) << name;
  komuctl::MountEntry entry = EntryOf(mountPoint);
  EXPECT_NE(name, OldStyleName(entry.major, entry.minor, entry.mountId));
  for (const char* place : {"d", "d/f"}) {
    int error = 0;
    EXPECT_EQ(komutest::SocketNameOf(At(place), &error), name) << place << ": " << std::strerror(error);
  }
  ChildAsUser other(komutest::kOtherUser, [&] { return komutest::SocketNameOf(At("d/f")); });
  EXPECT_EQ(other.Report(), name);
  // Only the one command is known; the socket is the daemon's, held by root.
  int fd = open(At("d/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int unknown = 0;
  EXPECT_EQ(ioctl(fd, _IOR('k', 2, int), &unknown), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fd);
  komutest::RawPeer peer(name);
  ASSERT_TRUE(peer.connected());
  ucred server{};
  socklen_t length = sizeof server;
  ASSERT_EQ(getsockopt(peer.fd(), SOL_SOCKET, SO_PEERCRED, &server, &length), 0);
  EXPECT_EQ(server.uid, 0u);
}

// A squatter binds the old-style names of this mount and of the mounts most
// likely to come next (device minors and mount ids are handed out lowest
// free first), then a new mount is made: the tools work on both.
TEST_F(Discovery, ASquatterOnTheOldNamesKeepsNoMountFromTheTools) {
  komuctl::MountEntry first = EntryOf(mountPoint);
  ASSERT_FALSE(first.mountPoint.empty());
  constexpr unsigned kMinors = 8, kIds = 48;
  std::vector<int> held;  // the child's copies
  ChildAsUser squatter(kSquatter, [&] {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    int fd = komuctl::BindAbstract(OldStyleName(first.major, first.minor, first.mountId));
    std::string report = fd >= 0 ? "took this mount's name" : "this mount's name is held";
    held.push_back(fd);
    unsigned taken = 0;
    for (unsigned minor = first.minor; minor < first.minor + kMinors; ++minor)
      for (unsigned id = first.mountId; id < first.mountId + kIds; ++id) {
        int next = komuctl::BindAbstract(OldStyleName(first.major, minor, id));
        if (next >= 0) ++taken;
        held.push_back(next);
      }
    return report + ", " + std::to_string(taken) + " more";
  });
  std::string report = squatter.Report();
  // The daemon holds no old-style name, so the squatter gets this mount's.
  EXPECT_EQ(report.rfind("took this mount's name", 0), 0u) << report;
  ASSERT_TRUE(komutest::WriteFile(At("f"), ""));
  komutest::ToolResult r = Komu("addattr a 1 f");
  EXPECT_EQ(r.status, 0) << r.err;
  r = Komu("catattr a f", true);
  EXPECT_EQ(r.status, 0) << r.err;

  std::string secondPoint = directory + "/second";
  ASSERT_EQ(mkdir(secondPoint.c_str(), 0755), 0);
  komutest::Daemon second;
  ASSERT_TRUE(second.Start(secondPoint, "size=16m,allow_other", directory + "/second.log")) << second.Log();
  komuctl::MountEntry next = EntryOf(secondPoint);
  bool squatted = next.major == first.major && next.minor >= first.minor && next.minor < first.minor + kMinors &&
                  next.mountId >= first.mountId && next.mountId < first.mountId + kIds;
  RecordProperty("second_mount_old_name_squatted", squatted ? "yes" : "no");
  komutest::CommandResult made = komutest::RunCommand("cd " + komutest::Quoted(secondPoint) + " && touch g && " +
                                                       komutest::Quoted(KOMU_TOOL) + " addattr b 2 g && " +
                                                       komutest::Quoted(KOMU_TOOL) + " catattr b g");
  EXPECT_EQ(made.status, 0) << made.output << (squatted ? "" : " (its old-style name was not among the squatted)");
  EXPECT_EQ(second.Stop(), 0) << second.Log();
}

// From a subdirectory, as another user; a path the user cannot open is
// asked about through its directory, or else through the mount point.
TEST_F(Discovery, ToolsFindTheSocketFromWhereverTheyWork) {
  ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
  ASSERT_TRUE(komutest::WriteFile(At("sub/f"), ""));
  ASSERT_EQ(KomuIn("sub", "addattr a 1 f").status, 0);
  komutest::ToolResult r = KomuIn("sub", "catattr a f", komutest::kOtherUser);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find('1'), std::string::npos) << r.out;
  r = KomuIn("sub", "lsindex", komutest::kOtherUser);
  EXPECT_EQ(r.status, 0) << r.err;

  // Directories the other user may pass but not read: one in a readable
  // directory (asked through that), one in another such directory (asked
  // through the mount point).
  ASSERT_EQ(mkdir(At("sub/blind").c_str(), 0711), 0);
  ASSERT_EQ(mkdir(At("hidden").c_str(), 0711), 0);
  ASSERT_EQ(mkdir(At("hidden/blind").c_str(), 0711), 0);
  for (const char* path : {"sub/blind", "hidden/blind"}) {
    r = KomuIn("", std::string("lsindex ") + path, komutest::kOtherUser);
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    EXPECT_NE(r.out.find("name"), std::string::npos) << path << ": " << r.out;
  }
}

}  // namespace
