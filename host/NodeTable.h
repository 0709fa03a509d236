// A client kernel's lookup counts (the Linux kernel's, for the daemon), one
// per node it knows, and the one vnode reference the host holds for each node
// while its count is above zero: the references a kernel keeps per lookup.
//
// Every reply that hands the client a node (lookup, create, mkdir, symlink,
// link, each readdirplus entry) comes with one vnode reference that the slot
// or the walk left held; Remember takes it over: the first one is kept, every
// further one is given back at once, so the table holds exactly one per
// node. Forget subtracts what the kernel forgets (forget, forget_multi) and
// gives the reference back when the count reaches zero, which is when an
// unlinked file that a program still had open finally goes away.
//
// The root is not counted: the mount holds its reference for the volume's
// life, and the client never forgets it.
//
// Names. For some nodes the caller also keeps the names (directory, name)
// under which the client looked them up: nodes that no notification names
// when their object goes, so that the client can be told to drop those
// names (the daemon keeps them for fake symbolic link views). They are kept
// while the node is known and dropped with its count.
//
// Thread safety: all members may be called from many threads at once; one
// mutex guards the counts, and vnode references are given back outside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/Host.h"
#include "kernel/KernelTypes.h"

namespace komuhost {

class NodeTable {
 public:
  NodeTable(nspace_id nsid, vnode_id rootVnid) : nsid_(nsid), rootVnid_(rootVnid) {}
  // The table of a mounted volume.
  explicit NodeTable(const Volume& volume) : NodeTable(volume.nsid(), volume.rootVnid()) {}
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // The caller holds one reference to vnid that the kernel now also knows.
  void Remember(vnode_id vnid);
  // The same, for a node the kernel now knows as `name` in dir; the name is
  // kept with the node (once, however often it is looked up).
  void Remember(vnode_id vnid, vnode_id dir, const std::string& name);
  // The kernel forgets count lookups of vnid. A count larger than what it
  // had is logged ("Bug!") and treated as all of them.
  void Forget(vnode_id vnid, uint64_t count);
  // Gives back every reference held (the kernel has gone at unmount).
  // Answers the number of nodes that were still known.
  size_t ForgetAll();

  bool Known(vnode_id vnid) const;
  struct Name {
    vnode_id dir;
    std::string name;
  };
  // The names kept for vnid (none when it is unknown).
  std::vector<Name> NamesOf(vnode_id vnid) const;
  uint64_t LookupCount(vnode_id vnid) const;  // 0 when unknown
  size_t size() const;

 private:
  const nspace_id nsid_;
  const vnode_id rootVnid_;
  mutable std::mutex mutex_;
  std::unordered_map<vnode_id, uint64_t> counts_;  // guarded by mutex_; never holds 0
  std::unordered_map<vnode_id, std::vector<Name>> names_;  // guarded by mutex_; only of known nodes
};

}  // namespace komuhost
