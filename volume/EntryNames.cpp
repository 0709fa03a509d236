// The rules every new entry name follows.
#include "volume/EntryNames.h"

#include <cstring>

#include "kernel/Kernel.h"

status_t CheckNewEntryName(const char* operation, const char* name) {
  size_t length = strnlen(name, MAX_ENTRY_NAME_LENGTH + 1);
  if (length > static_cast<size_t>(MAX_ENTRY_NAME_LENGTH)) {
    kernel::dprintf("%s: invalid input name \"%s\" is too long, maximum is %d bytes total (including NUL at end).\n",
                    operation, name, MAX_ENTRY_NAME_LENGTH + 1);
    return B_NAME_TOO_LONG;
  }
  // "", ".", "..", "..." and longer runs of periods are lookup names.
  if (strspn(name, ".") == length) {
    kernel::dprintf("%s: invalid input name \"%s\" is all periods, which are reserved for parent directory names.\n",
                    operation, name);
    return B_BAD_VALUE;
  }
  return B_OK;
}
