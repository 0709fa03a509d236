// When a read moves a file's access date, by the mount's atime option, as
// Linux decides it:
//
//   option        a read moves the access date
//   relatime      when it is not later than the modification or status
//   (default)     change date, or a day old or more
//   strictatime   always
//   noatime       never (and never for a file with chattr's noatime flag)
//
// nodiratime is accepted too: listing a directory never moves its access
// date on this volume.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>

namespace komuposix {

enum class AtimePolicy { kRelative, kStrict, kNever };

// Dates in microseconds since 1970.
bool ReadMovesAccessDate(AtimePolicy policy, int64_t access, int64_t modification, int64_t statusChange, int64_t now);

}  // namespace komuposix
