/*
 * Decides from the mount's policy and the file's dates whether a read counts.
 */
#include "posix/AccessDates.h"

namespace komuposix {

namespace {

constexpr int64_t kDay = int64_t{24} * 60 * 60 * 1000000;  // relatime's longest wait, in microseconds

}  // namespace

bool ReadMovesAccessDate(AtimePolicy policy, int64_t access, int64_t modification, int64_t statusChange,
                         int64_t now) {
  switch (policy) {
    case AtimePolicy::kStrict: return true;
    case AtimePolicy::kNever: return false;
    case AtimePolicy::kRelative: break;
  }
  // Equal dates count as not later; an access date ahead of now never passes the day test.
  return access <= modification || access <= statusChange || now - access >= kDay;
}

}  // namespace komuposix
