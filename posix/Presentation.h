// How the volume's own paths are shown on Linux: the file system writes
// absolute true paths (QELT link texts, the texts of link views, query
// results) beginning with its mount point as it knows it (the mount
// directory's parent and the volume's name), which differs from where Linux
// mounted it once name= renames the volume.
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace komuposix {

// text as Linux should see it: a text naming truePath or a path below it is
// moved under mountPoint; any other text passes unchanged.
std::string PathOnLinux(const std::string& text, const std::string& truePath, const std::string& mountPoint);

}  // namespace komuposix
