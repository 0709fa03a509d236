// Which matches a caller may be shown (see QueryVisibility.h).
#include "control/QueryVisibility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "control/ControlQuery.h"
#include "kernel/Harness.h"
#include "volume/HostFacing.h"

namespace komuctl {

namespace {

using komuhost::Volume;

vnode_id ObjectOf(vnode_id vnid) { return vnid & ~static_cast<vnode_id>(VIEW_CODE_MASK); }

// Whether a listing name is one of the dot entries ("." ".." "..." ...).
bool IsDotEntry(const std::string& name) { return name.find_first_not_of('.') == std::string::npos; }

// A parent reference taken by ParentOf, given back on every way out.
class HeldParent {
 public:
  HeldParent(Volume* volume, vnode_id object, uint32_t number) : volume_(volume) {
    status_ = volume->ParentOf(object, number, &vnid_);
  }
  ~HeldParent() {
    if (status_ == B_OK) volume_->Put(vnid_);
  }
  HeldParent(const HeldParent&) = delete;
  HeldParent& operator=(const HeldParent&) = delete;
  status_t status() const { return status_; }
  vnode_id directory() const { return ObjectOf(vnid_); }

 private:
  Volume* volume_;
  vnode_id vnid_ = 0;
  status_t status_;
};

}  // namespace

QueryVisibility::QueryVisibility(const MountView& mount, const komuposix::Credentials& caller, bool needsRead)
    : mount_(mount), caller_(caller), needsRead_(needsRead), everything_(caller.IsSuperuser()) {}

void QueryVisibility::Forget() {
  searchable_.clear();
  links_.clear();
}

bool QueryVisibility::OwnershipOf(vnode_id vnid, komuposix::Ownership* ownership, int32_t* links) {
  Volume::StatInfo info;
  if (mount_.volume->Stat(ObjectOf(vnid), &info) != B_OK) return false;
  ownership->mode = static_cast<mode_t>(info.mode);
  ownership->uid = static_cast<uid_t>(info.uid);
  ownership->gid = static_cast<gid_t>(info.gid);
  if (links != nullptr) *links = info.nlink;
  return true;
}

QueryVisibility::Reach QueryVisibility::SearchableAt(vnode_id directory, int depth) {
  auto known = searchable_.find(directory);
  if (known != searchable_.end()) return known->second;
  if (depth == 0) undecided_.clear();  // a new search
  Reach reach;
  if (deciding_.count(directory) != 0) {
    ++cycles_;  // not reached this way; decided where it began
    return reach;
  }
  if (depth > kMaxDepth || --budget_ < 0) {
    ++exhausted_;  // a search too long to finish: not reached, and nothing on its way is known
    return reach;
  }
  komuposix::Ownership ownership;
  bool searchable = OwnershipOf(directory, &ownership) && S_ISDIR(ownership.mode) &&
                    komuposix::AccessAllowed(caller_, ownership, X_OK);
  int cyclesBefore = cycles_, exhaustedBefore = exhausted_;
  if (searchable && directory == mount_.volume->rootVnid()) {
    reach.reached = true;
  } else if (searchable) {
    deciding_.insert(directory);
    // Its main parent first, then the directories holding its QELT links.
    for (uint32_t number = 0; number <= kMaxExtraParents && !reach.reached; ++number) {
      HeldParent parent(mount_.volume, directory, number);
      if (parent.status() != B_OK) {
        if (number == 0) continue;  // no main parent (being deleted): its links may still lead to it
        break;
      }
      Reach above = SearchableAt(parent.directory(), depth + 1);
      if (!above.reached) continue;
      if (number > 0) {
        reach.route = PathThroughLink(parent.directory(), above, directory);
        reach.reached = !reach.route.empty();
      } else if (above.route.empty()) {
        reach.reached = true;  // along its main path
      } else {
        std::string path;
        if (mount_.volume->TruePathOf(directory, &path) != B_OK) break;
        reach.route = above.route + path.substr(path.rfind('/'));
        reach.reached = true;
      }
    }
    deciding_.erase(directory);
  }
  if (reach.reached || (cycles_ == cyclesBefore && exhausted_ == exhaustedBefore)) {
    searchable_[directory] = reach;
  } else {
    undecided_.push_back(directory);
  }
  if (depth == 0) {
    // A search that ended without reaching the root and without running out
    // has seen every way from each directory it left undecided: none leads
    // to the root.
    if (!reach.reached && exhausted_ == exhaustedBefore)
      for (vnode_id unreached : undecided_) searchable_.emplace(unreached, Reach{});
    undecided_.clear();
  }
  return reach;
}

bool QueryVisibility::PathOf(vnode_id directory, const Reach& reach, std::string* path) {
  if (!reach.route.empty()) {
    *path = reach.route;
    return true;
  }
  if (mount_.volume->TruePathOf(directory, path) != B_OK) return false;
  *path = PathOnMount(mount_, *path);
  if (!path->empty() && path->back() == '/') path->pop_back();  // the root's
  return true;
}

std::string QueryVisibility::PathThroughLink(vnode_id linkDirectory, const Reach& reach, vnode_id object) {
  auto known = links_.find(linkDirectory);
  if (known == links_.end()) {
    std::unordered_map<std::string, std::string> texts;
    Volume::OpenListing listing;
    std::vector<Volume::DirEntry> entries;
    if (mount_.volume->OpenDirectory(linkDirectory, &listing) == B_OK) {
      status_t status = mount_.volume->ReadRestOfListing(listing, &entries, 256, 64 * 1024, kLinkSearchEntries);
      mount_.volume->CloseListing(&listing);
      if (status != B_OK) entries.clear();  // too long to search (or failed): no link is found here
    }
    for (const Volume::DirEntry& entry : entries) {
      if (IsDotEntry(entry.name)) continue;
      std::optional<std::string> text;
      vnode_id found = 0;
      if (mount_.volume->Walk(linkDirectory, entry.name.c_str(), &found, &text) != B_OK) continue;
      if (!text.has_value()) {
        mount_.volume->Put(found);  // not a link
        continue;
      }
      texts.emplace(*text, entry.name);
    }
    known = links_.emplace(linkDirectory, std::move(texts)).first;
  }
  std::string objectPath;
  if (mount_.volume->TruePathOf(object, &objectPath) != B_OK) return "";
  auto link = known->second.find(objectPath);
  if (link == known->second.end()) return "";
  std::string directoryPath;
  return PathOf(linkDirectory, reach, &directoryPath) ? directoryPath + "/" + link->second : "";
}

QueryVisibility::Decision QueryVisibility::Decide(vnode_id object, vnode_id mainParent, const std::string& name) {
  Decision decision;
  if (everything_) {
    decision.shown = Shown::kAtMainPath;
    return decision;
  }
  kernel::ScopedIdentity prober(0, 0);  // POSIX decides below, not the file system's own test
  budget_ = kProbeBudget;
  komuposix::Ownership ownership;
  int32_t links = 0;
  bool known = false;
  if (needsRead_) {
    if (!OwnershipOf(object, &ownership, &links) || !komuposix::AccessAllowed(caller_, ownership, R_OK))
      return decision;
    known = true;
  }
  if (object == mount_.volume->rootVnid()) {
    decision.shown = Shown::kAtMainPath;
    return decision;
  }
  if (mainParent != 0) {
    Reach reach = SearchableAt(mainParent, 0);
    if (reach.reached && reach.route.empty()) {
      decision.shown = Shown::kAtMainPath;
      return decision;
    }
    if (reach.reached) {
      decision.shown = Shown::kAtPath;
      decision.path = reach.route + "/" + name;
      return decision;
    }
  }
  if (!known && !OwnershipOf(object, &ownership, &links)) return decision;
  if (links <= 1) return decision;  // no QELT link leads to it
  for (uint32_t number = 1; number <= kMaxExtraParents; ++number) {
    HeldParent parent(mount_.volume, object, number);
    if (parent.status() != B_OK) break;
    Reach reach = SearchableAt(parent.directory(), 0);
    if (!reach.reached) continue;
    decision.path = PathThroughLink(parent.directory(), reach, object);
    if (decision.path.empty()) continue;
    decision.shown = Shown::kAtPath;
    return decision;
  }
  return decision;
}

}  // namespace komuctl
