// Which of a query's matches a caller may be shown, and at which path.
//
// The file system's query finds every object that matches, whoever asks; a
// volume shared by several users must not show one user the names, sizes or
// values of another's objects behind a directory the first may not search.
// A match is shown to a caller only when the POSIX rules (posix/Rules.h, the
// caller's supplementary groups counted) give search permission on every
// directory of some path from the root to it: the chain of its main parents,
// or a chain through one of its extra parents (the directories holding the
// QELT links to it), found through the host's parent lookup
// (Volume::ParentOf) and stat, probed as the superuser so that the file
// system's own test cannot stand in the way of what POSIX allows. A query
// that compares a stored attribute (QueryTerms.h) also needs read permission
// on the object itself.
//
// Paths: a match is shown at its main path when the caller can search along
// it. Otherwise it is shown at a path the caller can take: through the QELT
// link that made a directory on the way (or the match itself) reachable,
// found in the listing of the directory holding it (at most
// kLinkSearchEntries entries) as the link whose text is the linked object's
// true path. When no such link is found that cheaply, that way does not
// count, and a match with no other way is not shown.
//
// Cost: verdicts on directories are kept until Forget(), so a read of first
// results pays for each directory once, however many matches it holds; a
// live query forgets before each update, so that a chmod counts at once.
// Cycles of extra parents end at a directory already being decided (which
// counts as not reached there; verdicts that met a cycle are kept only once
// the whole search is over); one decision probes at most kProbeBudget
// directories and kMaxDepth levels, beyond which the match is not shown.
//
// Thread safety: one object per query, used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "control/ControlRequests.h"
#include "host/Host.h"
#include "posix/Credentials.h"
#include "posix/Rules.h"

namespace komuctl {

// Entries of a directory searched for a QELT link: a few milliseconds of
// walks at most, once per directory and read of first results.
constexpr size_t kLinkSearchEntries = 4096;
// Directories one decision may probe: far more than any real tree's ways to
// a file need, few enough that a maze of links costs a query milliseconds.
constexpr int kProbeBudget = 4096;
// Levels above a match: a true path has at most 1023 bytes, so at most 512
// directories on it; links may lengthen a way, not beyond this.
constexpr int kMaxDepth = 1024;
// Extra parents tried per object: as many as a directory listing shows dot
// entries for (three to 254 periods).
constexpr uint32_t kMaxExtraParents = 252;

class QueryVisibility {
 public:
  enum class Shown { kNo, kAtMainPath, kAtPath };
  struct Decision {
    Shown shown = Shown::kNo;
    std::string path;  // kAtPath: the path on the mount the caller can take
  };

  QueryVisibility(const MountView& mount, const komuposix::Credentials& caller, bool needsRead);

  // The decision for a match whose main parent is mainParent (0: none),
  // where it has the name given.
  Decision Decide(vnode_id object, vnode_id mainParent, const std::string& name);
  // Drops every verdict kept.
  void Forget();

 private:
  // How the caller reaches a directory: not at all, along its main path, or
  // along route (a path on the mount through a QELT link).
  struct Reach {
    bool reached = false;
    std::string route;  // "" while the main path will do
  };
  Reach SearchableAt(vnode_id directory, int depth);
  bool OwnershipOf(vnode_id vnid, komuposix::Ownership* ownership, int32_t* links = nullptr);
  // The path on the mount the caller can take to object through the QELT
  // link in linkDirectory (reached as reach says), or "" when no link to it
  // is found there within kLinkSearchEntries entries.
  std::string PathThroughLink(vnode_id linkDirectory, const Reach& reach, vnode_id object);
  // A reached directory's path on the mount for the caller, without a '/' at
  // its end; false when it is gone.
  bool PathOf(vnode_id directory, const Reach& reach, std::string* path);

  const MountView& mount_;
  const komuposix::Credentials& caller_;
  bool needsRead_;
  bool everything_;  // the superuser sees every match at its main path
  std::unordered_map<vnode_id, Reach> searchable_;
  std::unordered_set<vnode_id> deciding_;
  // Per directory, its links' texts and names (text -> first name).
  std::unordered_map<vnode_id, std::unordered_map<std::string, std::string>> links_;
  int budget_ = 0;
  // Cycle ends and exhausted searches so far: a negative verdict that met
  // one is kept only once the search it belongs to has ended (undecided_).
  int cycles_ = 0;
  int exhausted_ = 0;
  std::vector<vnode_id> undecided_;
};

}  // namespace komuctl
