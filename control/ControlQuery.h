// Queries for the control protocol: the first results as absolute paths on
// the mount, and for a live query the file system's updates after them.
//
// A live query is the file system's live query on a port of its own. The
// port holds at most kLiveBacklog updates: the file system never waits for a
// reader, so while the subscriber reads slowly further updates are dropped
// and counted, and the subscriber is sent one kLost with their number once
// it reads again; the stream then goes on. Updates keep their order, so the
// first results with each kStarts path added and each kStops path taken away
// give the query's matches at any moment (when nothing was lost).
//
// Who sees what: a result or an update goes to the caller only for an
// object the caller could reach through directories it may search, and read
// when the query compares stored attributes (QueryVisibility.h); a "-" only
// for an object the caller was shown.
//
// Paths: a result or an object that starts matching is shown at its main
// parent's path and the name the update carries (or, when only a QELT link
// leads the caller to it, at the link's path); one that stops matching at
// the path it was last shown at (the object may be gone by then). Those
// paths are kept for at most kMaxShownPaths objects at once (ShownPaths.h):
// for an object beyond them, and after updates were lost, a "-" goes out at
// the object's path at that moment and only when the caller may see it then.
//
// Subtree: a request's path restricts what is sent to matches shown at that
// directory's path on the mount or below it; the test runs on each match's
// shown path, inside the daemon, so it costs nothing for what is not a match.
// A "-" goes out for whatever was shown, wherever the object is now.
//
// Thread safety: as ControlRequests.h. Each step that reads the volume passes
// the mount's barrier; sending to the peer never does, so a reader that stops
// reading cannot hold a pause up.
#pragma once

#include <cstddef>
#include <functional>

#include "control/ControlRequests.h"

namespace komuctl {

constexpr size_t kLiveBacklog = 4096;
// How long a live query waits for an update before it asks keepGoing again.
constexpr int kLivePollMilliseconds = 100;

// Runs a kQuery request: kEntry for each result, then kDone, or for a live
// query kEndOfResults and then kUpdate and kLost frames until keepGoing()
// answers false or the sink fails; then the query is closed. A query the
// file system refuses gets kError.
void RunQuery(const MountView& mount, const komuposix::Credentials& caller, const Request& request,
              const ReplySink& sink, const std::function<bool()>& keepGoing);

// The path on the mount of a directory given relative to the volume's root
// (a request's path); "" for the root, which restricts nothing.
std::string SubtreeOnMount(const MountView& mount, const std::string& inside);

// A true path as Linux sees it: below the mount point instead of the true path.
std::string PathOnMount(const MountView& mount, const std::string& truePath);

}  // namespace komuctl
