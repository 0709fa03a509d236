// Lookup counts and the references behind them (see NodeTable.h).
#include "host/NodeTable.h"

#include <algorithm>

#include "kernel/Kernel.h"

namespace komuhost {

// Counts client lookups per node and settles which vnode references are surplus. Counts and names
// change together under the mutex, while put_vnode runs after unlocking, since the last put can
// make a node go away. Three lookups of one node leave a count of 3 and one reference, two having
// been given back. For the root, extra stays true, so its reference is returned at once.
void NodeTable::Remember(vnode_id vnid) {
  bool extra = true;
  if (vnid != rootVnid_) {
    std::lock_guard<std::mutex> lock(mutex_);
    extra = counts_[vnid]++ > 0;
  }
  // The table holds one reference per known node; this one is surplus.
  if (extra) kernel::put_vnode(nsid_, vnid);
}

void NodeTable::Remember(vnode_id vnid, vnode_id dir, const std::string& name) {
  bool extra = true;
  if (vnid != rootVnid_) {
    std::lock_guard<std::mutex> lock(mutex_);
    extra = counts_[vnid]++ > 0;
    std::vector<Name>& names = names_[vnid];
    auto same = [&](const Name& kept) { return kept.dir == dir && kept.name == name; };
    // Directory and name must both match, so a node with two hard links keeps two entries.
    if (std::none_of(names.begin(), names.end(), same)) names.push_back(Name{dir, name});
  }
  if (extra) kernel::put_vnode(nsid_, vnid);
}

void NodeTable::Forget(vnode_id vnid, uint64_t count) {
  if (vnid == rootVnid_ || count == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = counts_.find(vnid);
    if (found == counts_.end()) {
      kernel::dprintf("komufs: Bug!  The kernel forgets node $%llX, which it never looked up.\n",
                      static_cast<unsigned long long>(vnid));
      return;
    }
    if (count > found->second) {
      kernel::dprintf("komufs: Bug!  The kernel forgets %llu lookups of node $%llX, which had %llu.\n",
                      static_cast<unsigned long long>(count), static_cast<unsigned long long>(vnid),
                      static_cast<unsigned long long>(found->second));
      // Keeps the unsigned subtraction from wrapping: forgetting 5 of 3 lookups leaves 0, and the
      // node is dropped.
      count = found->second;
    }
    found->second -= count;
    if (found->second > 0) return;
    counts_.erase(found);
    names_.erase(vnid);
  }
  kernel::put_vnode(nsid_, vnid);
}

size_t NodeTable::ForgetAll() {
  // The ids are copied out and the maps cleared under one lock, so a Forget running at the same
  // time finds no entry and cannot give a reference back twice.
  std::vector<vnode_id> known;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : counts_) known.push_back(entry.first);
    counts_.clear();
    names_.clear();
  }
  for (vnode_id vnid : known) kernel::put_vnode(nsid_, vnid);
  return known.size();
}

bool NodeTable::Known(vnode_id vnid) const {
  if (vnid == rootVnid_) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_.count(vnid) != 0;
}

std::vector<NodeTable::Name> NodeTable::NamesOf(vnode_id vnid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = names_.find(vnid);
  return found == names_.end() ? std::vector<Name>() : found->second;
}

// The root also answers 0, although Known says true for it.
uint64_t NodeTable::LookupCount(vnode_id vnid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = counts_.find(vnid);
  return found == counts_.end() ? 0 : found->second;
}

size_t NodeTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_.size();
}

}  // namespace komuhost
