// A komufs mount for the komu tools' tests, with allow_other so that tests
// can act as another user (uid and gid 65534, through setpriv). Needs root
// and /dev/fuse; skipped otherwise (see MountFixture.h).
#pragma once

#include <string>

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
    return KomuIn("", args, asOther ? kOtherUser : 0, seconds);
  }
  // Runs `komu ARGS` in the mount's directory `relative` ("" for its root),
  // as uid with the same gid and no other groups (0: as root).
  ToolResult KomuIn(const std::string& relative, const std::string& args, unsigned uid = 0, int seconds = 60) {
    std::string errPath = directory + "/stderr";
    std::string id = std::to_string(uid);
    std::string prefix = uid != 0 ? "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " : "";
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
