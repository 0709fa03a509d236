/*
 * Judges flag changes and operations on flagged objects, answering 0 or an errno value.
 */
#include "posix/InodeFlags.h"

#include <cerrno>

namespace komuposix {

int CheckFlagsChange(uid_t caller, uid_t owner, uint32_t old, uint32_t requested) {
  if (requested & ~kKeptFlags) return EOPNOTSUPP;
  if (caller != 0 && caller != owner) return EPERM;
  // XOR leaves only the bits that differ, so an owner may go from 0x20 to 0x60, adding nodump
  // while append-only stays.
  if (caller != 0 && ((old ^ requested) & (kImmutableFlag | kAppendOnlyFlag))) return EPERM;
  return 0;
}

int RefusedByFlags(uint32_t flags, FlagUse use) {
  if (flags & kImmutableFlag) return EPERM;  // every use above changes something
  if ((flags & kAppendOnlyFlag) == 0) return 0;
  switch (use) {
    case FlagUse::kAppend:
    case FlagUse::kTouch:
    case FlagUse::kAddEntryIn: return 0;
    default: return EPERM;
  }
}

}  // namespace komuposix
