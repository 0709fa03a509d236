// Queries and live queries for the control protocol (see ControlQuery.h).
#include "control/ControlQuery.h"

#include <cerrno>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/QueryTerms.h"
#include "control/ShownPaths.h"
#include "control/QueryVisibility.h"
#include "host/CallBarrier.h"
#include "posix/Presentation.h"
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

// Directory paths already asked for, while one read of first results lasts.
using DirectoryPaths = std::unordered_map<vnode_id, std::string>;

// The path of a directory on the mount with a '/' at its end, or "" when it
// is gone.
std::string DirectoryPathOf(const MountView& mount, vnode_id directory) {
  std::string found;
  if (mount.volume->TruePathOf(directory, &found) != B_OK) return "";
  if (found.empty() || found.back() != '/') found += '/';
  return PathOnMount(mount, found);
}

// The path of the object named `name` in directory (a main parent), or of
// the object itself when the directory has none or is gone. `known` keeps
// the directories' paths for the next call.
bool PathOf(const MountView& mount, vnode_id directory, const std::string& name, vnode_id object, std::string* path,
            DirectoryPaths* known = nullptr) {
  if (directory != 0) {
    std::string uncached;
    const std::string* prefix = &uncached;
    if (known != nullptr) {
      auto cached = known->find(directory);
      if (cached == known->end()) cached = known->emplace(directory, DirectoryPathOf(mount, directory)).first;
      prefix = &cached->second;
    } else {
      uncached = DirectoryPathOf(mount, directory);
    }
    if (!prefix->empty()) {
      path->assign(*prefix).append(name);  // keeps what *path had allocated
      return true;
    }
  }
  std::string found;
  if (mount.volume->TruePathOf(object, &found) != B_OK) return false;
  *path = PathOnMount(mount, found);
  return true;
}

// Whether a path shown on the mount lies in the subtree `under` (an absolute
// path on the mount; "" for the whole volume): the directory itself or below it.
bool InSubtree(const std::string& path, const std::string& under) {
  if (under.empty()) return true;
  if (path.compare(0, under.size(), under) != 0) return false;
  return path.size() == under.size() || path[under.size()] == '/';
}

// The path a match is shown at for the caller, or false when it is not
// shown (or gone).
bool ShownPathOf(const MountView& mount, QueryVisibility* visibility, vnode_id directory, const std::string& name,
                 vnode_id object, std::string* path, DirectoryPaths* known = nullptr) {
  QueryVisibility::Decision decision = visibility->Decide(object, directory, name);
  switch (decision.shown) {
    case QueryVisibility::Shown::kNo: return false;
    case QueryVisibility::Shown::kAtMainPath: return PathOf(mount, directory, name, object, path, known);
    case QueryVisibility::Shown::kAtPath: *path = std::move(decision.path); return true;
  }
  return false;
}

// Reads the first results in pieces, sending each the caller may see;
// remembers where each was shown when `shown` is given. false when the sink
// failed or after kError. One buffer and one list of entries serve every
// piece; the verdicts on directories last for the whole read. A piece is
// read and its paths found inside the volume's barrier, and sent outside it,
// so that a reader that does not read cannot hold a pause up.
bool SendFirstResults(const MountView& mount, const Volume::OpenQueryHandle& query, QueryVisibility* visibility,
                      const std::string& under, const ReplySink& sink, ShownPaths* shown) {
  int locked = 0;
  DirectoryPaths directories;
  std::vector<uint8_t> buffer(kReadBufferBytes);
  std::vector<Volume::DirEntry> piece;
  std::vector<std::string> paths;
  size_t found = 0;
  Reply result;
  result.kind = Kind::kEntry;
  for (;;) {
    status_t status;
    {
      komuhost::CallBarrier::Pass pass(mount.barrier);
      int32_t count = kEntriesPerRead;
      status = mount.volume->ReadQueryRaw(query, &count, buffer.data(), buffer.size());
      if (status == B_EDEADLK && ++locked < kLockedRetries) continue;
      piece.clear();
      if (status == B_OK && (count < 0 || count > kEntriesPerRead ||
                             !Volume::DecodeDirents(buffer.data(), buffer.size(), count, &piece)))
        status = B_ERROR;
      found = 0;
      if (paths.size() < piece.size()) paths.resize(piece.size());
      for (size_t i = 0; status == B_OK && i < piece.size(); ++i) {
        const Volume::DirEntry& entry = piece[i];
        if (!ShownPathOf(mount, visibility, entry.pino, entry.name, entry.ino, &paths[found], &directories) ||
            !InSubtree(paths[found], under))
          continue;  // not the caller's to see, gone since read, or elsewhere
        if (shown != nullptr) shown->Keep(entry.ino, paths[found]);
        ++found;
      }
    }
    if (status != B_OK) {
      sink(ErrorReply(komuhost::ErrnoForStatus(status, "read_query")));
      return false;
    }
    locked = 0;
    if (piece.empty()) return true;
    for (size_t i = 0; i < found; ++i) {
      result.text.swap(paths[i]);
      bool sent = sink(result);
      result.text.swap(paths[i]);  // keeps both buffers for the next piece
      if (!sent) return false;
    }
  }
}

// The updates of a live query until keepGoing() is false or the sink fails.
// Each is decided afresh, so that a change of permissions counts at once.
void StreamUpdates(const MountView& mount, const Volume::OpenQueryHandle& query, QueryVisibility* visibility,
                   const std::string& under, const ReplySink& sink, const std::function<bool()>& keepGoing,
                   ShownPaths* shown) {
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
      shown->SetIncomplete();  // a lost "+" may have been for an object the caller may see
      if (!sink(reply)) return;
    }
    if (status == B_TIMED_OUT) continue;
    if (status != B_OK) {
      sink(ErrorReply(komuhost::ErrnoForStatus(status, "read_port")));
      return;
    }
    Reply reply;
    reply.kind = Kind::kUpdate;
    {
      komuhost::CallBarrier::Pass pass(mount.barrier);  // not while sending: see SendFirstResults
      visibility->Forget();
      if (update.op == B_ENTRY_CREATED) {
        if (!ShownPathOf(mount, visibility, update.directory, update.name, update.vnid, &reply.text) ||
            !InSubtree(reply.text, under))
          continue;
        reply.flags = kStarts;
        shown->Keep(update.vnid, reply.text);
      } else {
        // What was shown goes with a "-" wherever it is now.
        if (!shown->Take(update.vnid, &reply.text) &&
            (!shown->incomplete() ||
             !ShownPathOf(mount, visibility, update.directory, update.name, update.vnid, &reply.text) ||
             !InSubtree(reply.text, under)))
          continue;  // never shown to this caller
        reply.flags = kStops;
      }
    }
    if (!sink(reply)) return;
  }
}

}  // namespace

std::string SubtreeOnMount(const MountView& mount, const std::string& inside) {
  if (inside.empty()) return "";
  const std::string& point = mount.mountPoint;
  return point + (!point.empty() && point.back() == '/' ? "" : "/") + inside;
}

std::string PathOnMount(const MountView& mount, const std::string& truePath) {
  return komuposix::PathOnLinux(truePath, mount.truePath, mount.mountPoint);
}

void RunQuery(const MountView& mount, const komuposix::Credentials& caller, const Request& request,
              const ReplySink& sink, const std::function<bool()>& keepGoing) {
  Volume* volume = mount.volume;
  if (QueryNamesLinuxOnlyAttributes(request.value)) {
    sink(ErrorReply(EPERM, "attributes named posix:... belong to Linux's xattr namespaces and cannot be queried"));
    return;
  }
  bool live = (request.flags & kLive) != 0;
  Volume::OpenQueryHandle query;
  status_t status;
  {
    komuhost::CallBarrier::Pass pass(mount.barrier);
    status = live ? volume->OpenLiveQuery(request.value.c_str(), 0, &query, kLiveBacklog)
                  : volume->OpenQuery(request.value.c_str(), &query);
  }
  if (status != B_OK) {
    int error = komuhost::ErrnoForStatus(status, "open_query");
    sink(ErrorReply(error, error == EINVAL ? "not a valid query" : ""));
    return;
  }
  QueryVisibility visibility(mount, caller, QueryNamesStoredAttributes(request.value));
  ShownPaths shown;
  std::string under = SubtreeOnMount(mount, request.path);
  if (SendFirstResults(mount, query, &visibility, under, sink, live ? &shown : nullptr)) {
    if (!live) {
      sink(Reply{});
    } else {
      Reply end;
      end.kind = Kind::kEndOfResults;
      if (sink(end)) StreamUpdates(mount, query, &visibility, under, sink, keepGoing, &shown);
    }
  }
  komuhost::CallBarrier::Pass pass(mount.barrier);
  volume->CloseQuery(&query);
}

}  // namespace komuctl
