// Who is asking (see Credentials.h).
#include "posix/Credentials.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace komuposix {

namespace {
// More groups than Linux's NGROUPS_MAX (65536) never come.
constexpr size_t kMostGroups = 65536;
}  // namespace

bool Credentials::InGroup(gid_t group) const {
  return group == gid || std::find(groups.begin(), groups.end(), group) != groups.end();
}

// On false, *credentials may already hold the peer's uid and gid with no groups, so it must not be
// used.
bool CredentialsOfSocketPeer(int fd, Credentials* credentials, std::string* error) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    *error = std::string("SO_PEERCRED: ") + std::strerror(errno);
    return false;
  }
  credentials->uid = peer.uid;
  credentials->gid = peer.gid;
  credentials->groups.clear();
  // SO_PEERGROUPS answers ERANGE with the size it needs when the buffer is short.
  std::vector<gid_t> groups(32);
  for (;;) {
    // Goes in as the buffer's capacity in bytes and comes back as the length used or needed, hence
    // set anew each round.
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // Going on only when the size needed exceeds the present one makes every retry grow the
    // buffer, up to kMostGroups, so the loop ends. For 40 groups the first call asks for 160 bytes
    // and the second has room.
    if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size() || bytes / sizeof(gid_t) > kMostGroups) {
      *error = std::string("SO_PEERGROUPS: ") + std::strerror(errno);
      return false;
    }
    groups.resize(bytes / sizeof(gid_t));
  }
  credentials->groups = std::move(groups);
  return true;
}

bool GroupsOfProcess(pid_t pid, std::vector<gid_t>* groups) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 7, "Groups:") != 0) continue;
    std::istringstream numbers(line.substr(7));
    groups->clear();
    unsigned long group;
    while (groups->size() < kMostGroups && numbers >> group) groups->push_back(static_cast<gid_t>(group));
    // A line without numbers is still an answer: the process has no supplementary groups.
    return true;
  }
  // Without a "Groups:" line *groups stays as the caller passed it.
  return false;
}

}  // namespace komuposix
