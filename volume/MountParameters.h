// The mount parameter string: TAB-separated keyword=value pairs whose keywords
// and values may carry backslash escapes (volume/EscapeCodes.h).
//
//   MountDir                  absolute path of the mount point (required)
//   MaxVolumeSize             limit on the sum of file data, taken when 1..2^31-1
//   DumpFilePath              where unmount writes the dump; no dump when absent
//   DumpCompressionMethod     "None" (default) or "zlibDeflate"
//   DumpZlibCompressionLevel  0 to 9, 6 when absent or out of range
//
// Keywords are matched without regard to case; only their first
// MOUNT_KEYWORD_MAX_LENGTH characters count. A TAB before a keyword is part of
// it. Unknown keywords are reported and ignored.
//
// Thread safety: touches only its arguments; mount runs it before the volume
// is known to anyone else.
#pragma once

#include <cstdint>

#include "kernel/KernelTypes.h"

struct DiskVolume;

constexpr int MOUNT_KEYWORD_MAX_LENGTH = 29;
// A decoded value must be shorter than this.
constexpr int32_t MOUNT_VALUE_ROOM = 65000;
// Spare bytes behind the texts of the argument area. The values of numbers
// and of unknown keywords are decoded into the spare room (and overwritten by
// the next text), so it grows to hold the longest of them with its NUL.
constexpr int32_t MOUNT_SPARE_BYTES = 20;

// Two passes over the same text. Sizing (volume == nullptr): answers the bytes
// the argument text area needs. Filling: decodes the texts into
// volume->extraSpace (of volume->extraSpaceSize bytes, from the sizing pass),
// points mountParentPath (the whole MountDir text), dumpFilePath and
// dumpCompressionMethod at them and stores the numbers; answers the same size.
// Negative: B_BAD_VALUE (a keyword without '='), B_NAME_TOO_LONG (a decoded
// value of MOUNT_VALUE_ROOM bytes or more), the decoder's status, or B_ERROR
// when the area is too small for what the sizing pass promised.
int32_t ParseMountCommandArguments(DiskVolume* volume, const char* text);
