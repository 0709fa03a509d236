// A komufs mount for the komu tools' tests, with allow_other so that tests
// can act as another user (uid and gid 65534, through setpriv). Needs root
// and /dev/fuse; skipped otherwise (see MountFixture.h).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MountFixture.h"

namespace komutest {

constexpr unsigned kOtherUser = 65534;

struct ToolResult {
  int status = -1;
  std::string out;  // stdout
  std::string err;  // stderr
};

class ToolMount : public MountedVolume {
 protected:
  std::string MountOptions() const override { return "size=64m,allow_other"; }

  // Runs `komu ARGS` (ARGS a shell text) in the mount, as root or as kOtherUser.
  ToolResult Komu(const std::string& args, bool asOther = false, int seconds = 60) {
    return KomuWith("", asOther ? AsUser(kOtherUser) : "", args, seconds);
  }
  // Runs `komu ARGS` in the mount's directory `relative` ("" for its root),
  // as uid with the same gid and no other groups (0: as root).
  ToolResult KomuIn(const std::string& relative, const std::string& args, unsigned uid = 0, int seconds = 60) {
    return KomuWith(relative, uid != 0 ? AsUser(uid) : "", args, seconds);
  }
  // The same as user uid (whose group is uid too) with the supplementary groups given.
  ToolResult KomuAs(unsigned uid, const std::string& args, const std::vector<unsigned>& groups = {}) {
    return KomuWith("", AsUser(uid, groups), args, 60);
  }
  // The setpriv words that run a command as uid (group uid) with groups, and a space.
  static std::string AsUser(unsigned uid, const std::vector<unsigned>& groups = {}) {
    std::string words = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid);
    if (groups.empty()) return words + " --clear-groups ";
    std::string list;
    for (unsigned group : groups) list += (list.empty() ? "" : ",") + std::to_string(group);
    return words + " --groups=" + list + " ";
  }

  // The words that run a Python program on this build's libkomu: with a
  // sanitizer build's runtime preloaded (and Python's own leaks not reported).
  static std::string PythonOnLibkomu() {
    std::string preload = KOMU_SANITIZER_PRELOAD;
    return "env " + (preload.empty() ? "" : "LD_PRELOAD=" + Quoted(preload) + " ASAN_OPTIONS=detect_leaks=0 ") +
           "/usr/bin/python3 ";
  }

  // A directory (or a file of `content`) made by root and given to uid:gid with mode.
  void Owned(const std::string& path, mode_t mode, unsigned uid, unsigned gid, const char* content = nullptr) {
    if (content == nullptr) {
      ASSERT_EQ(mkdir(At(path).c_str(), mode), 0) << path;
    } else {
      ASSERT_TRUE(WriteFile(At(path), content, mode)) << path;
    }
    ASSERT_EQ(chown(At(path).c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(At(path).c_str(), mode), 0) << path;
  }

 private:
  // Runs `komu ARGS` in the mount's directory `relative` ("" for its root) with prefix before it.
  ToolResult KomuWith(const std::string& relative, const std::string& prefix, const std::string& args, int seconds) {
    std::string errPath = directory + "/stderr";
    std::string where = relative.empty() ? mountPoint : mountPoint + "/" + relative;
    CommandResult r = RunCommand("cd " + Quoted(where) + " && " + prefix + Quoted(KOMU_TOOL) + " " + args + " 2>" +
                                     Quoted(errPath),
                                 seconds);
    ToolResult result{r.status, r.output, ""};
    ReadFile(errPath, &result.err);
    return result;
  }
};

}  // namespace komutest
