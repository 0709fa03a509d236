// Queries and live queries for the control protocol (see ControlQuery.h).
#include "control/ControlQuery.h"

#include <cerrno>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/Host.h"
#include "host/StatusErrno.h"
#include "kernel/Harness.h"

namespace komuctl {

namespace {

using komuhost::Volume;

constexpr int kEntriesPerRead = 1024;
constexpr size_t kReadBufferBytes = 512 * 1024;
// read_query gives up on a candidate that stays locked (B_EDEADLK) and is
// asked again; this many times in a row ends the query with that error.
constexpr int kLockedRetries = 20;

Reply ResultEntry(const std::string& path) {
  Reply reply;
  reply.kind = Kind::kEntry;
  reply.text = path;
  return reply;
}

// Directory paths already asked for, while one read of first results lasts.
using DirectoryPaths = std::unordered_map<vnode_id, std::string>;

// The path of the object named `name` in directory (a main parent), or of
// the object itself when the directory has none or is gone.
bool PathOf(const MountView& mount, vnode_id directory, const std::string& name, vnode_id object, std::string* path,
            DirectoryPaths* known = nullptr) {
  std::string found;
  if (directory != 0) {
    auto cached = known != nullptr ? known->find(directory) : DirectoryPaths::iterator();
    if (known != nullptr && cached != known->end()) {
      found = cached->second;
    } else if (mount.volume->TruePathOf(directory, &found) == B_OK) {
      if (found.empty() || found.back() != '/') found += '/';
      found = PathOnMount(mount, found);
      if (known != nullptr) (*known)[directory] = found;
    } else {
      found.clear();
    }
    if (!found.empty()) {
      *path = found + name;
      return true;
    }
  }
  if (mount.volume->TruePathOf(object, &found) == B_OK) {
    *path = PathOnMount(mount, found);
    return true;
  }
  return false;
}

// Reads the first results in pieces, sending each; remembers where each was
// shown when `shown` is given. false when the sink failed or after kError.
bool SendFirstResults(const MountView& mount, const Volume::OpenQueryHandle& query, const ReplySink& sink,
                      std::unordered_map<vnode_id, std::string>* shown) {
  int locked = 0;
  DirectoryPaths directories;
  for (;;) {
    std::vector<Volume::DirEntry> piece;
    status_t status = mount.volume->ReadQuery(query, kEntriesPerRead, kReadBufferBytes, &piece);
    if (status == B_EDEADLK && ++locked < kLockedRetries) continue;
    if (status != B_OK) {
      sink(ErrorReply(komuhost::ErrnoForStatus(status, "read_query")));
      return false;
    }
    locked = 0;
    if (piece.empty()) return true;
    for (const Volume::DirEntry& entry : piece) {
      std::string path;
      if (!PathOf(mount, entry.pino, entry.name, entry.ino, &path, &directories)) continue;  // gone since read
      if (shown != nullptr) (*shown)[entry.ino] = path;
      if (!sink(ResultEntry(path))) return false;
    }
  }
}

// The updates of a live query until keepGoing() is false or the sink fails.
void StreamUpdates(const MountView& mount, const Volume::OpenQueryHandle& query, const ReplySink& sink,
                   const std::function<bool()>& keepGoing, std::unordered_map<vnode_id, std::string>* shown) {
  long lostSoFar = 0;
  while (keepGoing()) {
    Volume::QueryUpdate update;
    status_t status = Volume::ReadQueryUpdate(query.port, &update, kLivePollMilliseconds * 1000LL);
    long lost = kernel::PortOverflowCount(query.port);
    if (lost > lostSoFar) {
      Reply reply;
      reply.kind = Kind::kLost;
      reply.size = lost - lostSoFar;
      lostSoFar = lost;
      if (!sink(reply)) return;
    }
    if (status == B_TIMED_OUT) continue;
    if (status != B_OK) {
      sink(ErrorReply(komuhost::ErrnoForStatus(status, "read_port")));
      return;
    }
    Reply reply;
    reply.kind = Kind::kUpdate;
    if (update.op == B_ENTRY_CREATED) {
      if (!PathOf(mount, update.directory, update.name, update.vnid, &reply.text)) continue;
      reply.flags = kStarts;
      (*shown)[update.vnid] = reply.text;
    } else {
      auto was = shown->find(update.vnid);
      if (was != shown->end()) {
        reply.text = was->second;
        shown->erase(was);
      } else if (!PathOf(mount, update.directory, update.name, update.vnid, &reply.text)) {
        continue;
      }
      reply.flags = kStops;
    }
    if (!sink(reply)) return;
  }
}

}  // namespace

std::string PathOnMount(const MountView& mount, const std::string& truePath) {
  const std::string& prefix = mount.truePath;
  if (prefix == mount.mountPoint || truePath.compare(0, prefix.size(), prefix) != 0) return truePath;
  if (truePath.size() > prefix.size() && truePath[prefix.size()] != '/') return truePath;
  return mount.mountPoint + truePath.substr(prefix.size());
}

void RunQuery(const MountView& mount, const Request& request, const ReplySink& sink,
              const std::function<bool()>& keepGoing) {
  Volume* volume = mount.volume;
  bool live = (request.flags & kLive) != 0;
  Volume::OpenQueryHandle query;
  status_t status = live ? volume->OpenLiveQuery(request.value.c_str(), 0, &query, kLiveBacklog)
                         : volume->OpenQuery(request.value.c_str(), &query);
  if (status != B_OK) {
    int error = komuhost::ErrnoForStatus(status, "open_query");
    sink(ErrorReply(error, error == EINVAL ? "not a valid query" : ""));
    return;
  }
  std::unordered_map<vnode_id, std::string> shown;
  if (SendFirstResults(mount, query, sink, live ? &shown : nullptr)) {
    if (!live) {
      sink(Reply{});
    } else {
      Reply end;
      end.kind = Kind::kEndOfResults;
      if (sink(end)) StreamUpdates(mount, query, sink, keepGoing, &shown);
    }
  }
  volume->CloseQuery(&query);
}

}  // namespace komuctl
