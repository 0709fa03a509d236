// Reading /proc/self/mountinfo (see MountTable.h).
#include "control/MountTable.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace komuctl {

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Turns "a\040b" into "a b". A backslash without three octal digits after it is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        // Together with the loop's ++i this passes all four characters, so a decoded backslash is
        // not read again: "\134040" gives "\040", not a blank.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

// On false, *entry may already be partly filled.
bool ParseMountInfoLine(const std::string& line, MountEntry* entry) {
  std::istringstream fields(line);
  std::string id, parent, device, root, point;
  if (!(fields >> id >> parent >> device >> root >> point)) return false;
  size_t colon = device.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  entry->mountId = static_cast<unsigned>(std::strtoul(id.c_str(), &end, 10));
  if (*end != '\0') return false;
  entry->major = static_cast<unsigned>(std::strtoul(device.c_str(), &end, 10));
  // The first number must end exactly at the colon and the second at the end of the field: "0:42"
  // gives major 0 and minor 42, while "0x:42" is refused.
  if (end != device.c_str() + colon) return false;
  entry->minor = static_cast<unsigned>(std::strtoul(device.c_str() + colon + 1, &end, 10));
  if (*end != '\0') return false;
  entry->mountPoint = Unescaped(point);
  // The number of optional fields before the separator varies, so it is searched for, not counted.
  // Blanks inside paths are escaped, so a mount point cannot imitate it.
  size_t dash = line.find(" - ");
  if (dash == std::string::npos) return false;
  std::istringstream rest(line.substr(dash + 3));
  std::string source;
  if (!(rest >> entry->fsType >> source >> entry->superOptions)) return false;
  // Reset so that a reused entry does not keep an earlier line's owner or allow_other.
  entry->owner = 0;
  entry->allowOther = false;
  std::istringstream options(entry->superOptions);
  std::string option;
  while (std::getline(options, option, ',')) {
    if (option == "allow_other") entry->allowOther = true;
    // Matches only at the option's start; 8 is the length of "user_id=", so "user_id=1000" gives
    // 1000.
    if (option.rfind("user_id=", 0) == 0) entry->owner = static_cast<uid_t>(std::strtoul(option.c_str() + 8, nullptr, 10));
  }
  return true;
}

std::vector<MountEntry> ReadMountTable(const std::string& path) {
  std::vector<MountEntry> entries;
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened gives no lines and so an empty table, without an error.
  while (std::getline(in, line)) {
    MountEntry entry;
    if (ParseMountInfoLine(line, &entry)) entries.push_back(entry);
  }
  return entries;
}

}  // namespace komuctl
