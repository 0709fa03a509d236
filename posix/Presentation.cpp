// How the volume's own paths are shown on Linux (see Presentation.h).
#include "posix/Presentation.h"

namespace komuposix {

std::string PathOnLinux(const std::string& text, const std::string& truePath, const std::string& mountPoint) {
  if (truePath == mountPoint || text.compare(0, truePath.size(), truePath) != 0) return text;
  if (text.size() > truePath.size() && text[truePath.size()] != '/') return text;
  return mountPoint + text.substr(truePath.size());
}

}  // namespace komuposix
