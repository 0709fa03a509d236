// Where a live query's matches were shown to its subscriber, for their "-"
// lines: a bounded map from object to path. An object the map has no room
// for, or one whose "+" may have been among updates the subscriber lost, is
// not in it; the map then says it is incomplete, and its owner decides such
// a "-" another way (ControlQuery.cpp: only for an object the caller may see
// at that moment, at its path then).
//
// Thread safety: one map per query, used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "kernel/KernelTypes.h"

namespace komuctl {

// Objects whose shown paths a live query keeps at most.
constexpr size_t kMaxShownPaths = 65536;

class ShownPaths {
 public:
  explicit ShownPaths(size_t capacity = kMaxShownPaths) : capacity_(capacity) {}

  // Keeps where object was shown (replacing an older path); beyond the
  // capacity the object is not kept and the map becomes incomplete.
  void Keep(vnode_id object, const std::string& path) {
    auto known = paths_.find(object);
    if (known != paths_.end()) {
      known->second = path;
    } else if (paths_.size() < capacity_) {
      paths_.emplace(object, path);
    } else {
      incomplete_ = true;
    }
  }
  // Takes the path object was shown at out of the map; false when not kept.
  bool Take(vnode_id object, std::string* path) {
    auto known = paths_.find(object);
    if (known == paths_.end()) return false;
    *path = std::move(known->second);
    paths_.erase(known);
    return true;
  }
  // Whether an object missing from the map may have been shown all the same.
  bool incomplete() const { return incomplete_; }
  void SetIncomplete() { incomplete_ = true; }
  size_t size() const { return paths_.size(); }

 private:
  size_t capacity_;
  std::unordered_map<vnode_id, std::string> paths_;
  bool incomplete_ = false;
};

}  // namespace komuctl
