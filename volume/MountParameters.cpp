// Parsing the mount parameter string (see MountParameters.h).
#include "volume/MountParameters.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/EscapeCodes.h"
#include "volume/VolumeLimits.h"

namespace {

// TABs alone separate the pairs, so a value may contain spaces; a run of TABs after a value counts
// as one separator.
constexpr char kTab = '\t';

// Reads a decimal number; false unless the text holds one in the range given.
// (A plain strtol into a 32-bit field would wrap values beyond it.)
bool ReadLongNumberInRange(const char* text, long long lowest, long long highest, long long* number) {
  // strtoll reports overflow through errno but leaves it alone on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  // When no digits were read, end still equals text. Text after the digits is accepted ("12abc"
  // gives 12), and on failure *number keeps its old value.
  if (end == text || errno == ERANGE || value < lowest || value > highest) return false;
  *number = value;
  return true;
}

// The type of the destination field picks this overload or the 64-bit one. The range must fit in
// 32 bits, since the cast does not check it.
bool ReadNumberInRange(const char* text, long long lowest, long long highest, int32_t* number) {
  long long value = 0;
  if (!ReadLongNumberInRange(text, lowest, highest, &value)) return false;
  *number = static_cast<int32_t>(value);
  return true;
}

bool ReadNumberInRange(const char* text, long long lowest, long long highest, int64_t* number) {
  long long value = 0;
  if (!ReadLongNumberInRange(text, lowest, highest, &value)) return false;
  *number = static_cast<int64_t>(value);
  return true;
}

enum class Keyword { kMountDir, kMaxVolumeSize, kDumpFilePath, kDumpCompressionMethod, kDumpZlibLevel, kUnknown };

Keyword KeywordOf(const char* text) {
  if (strcasecmp(text, "MountDir") == 0) return Keyword::kMountDir;
  if (strcasecmp(text, "MaxVolumeSize") == 0) return Keyword::kMaxVolumeSize;
  if (strcasecmp(text, "DumpFilePath") == 0) return Keyword::kDumpFilePath;
  if (strcasecmp(text, "DumpCompressionMethod") == 0) return Keyword::kDumpCompressionMethod;
  if (strcasecmp(text, "DumpZlibCompressionLevel") == 0) return Keyword::kDumpZlibLevel;
  return Keyword::kUnknown;
}

}  // namespace

// Runs twice per mount: with a null volume it only measures, and KOMU_mount allocates that many
// bytes behind the volume record; with the volume it decodes into them. Both passes must add up
// sizes identically, because the mount fails when the totals differ. Negative results are error
// codes.
int32_t ParseMountCommandArguments(DiskVolume* volume, const char* text) {
  if (text == nullptr) return B_BAD_VALUE;
  const bool filling = volume != nullptr;
  int32_t used = 0;
  int32_t spare = MOUNT_SPARE_BYTES;
  const char* position = text;

  while (*position != '\0') {
    // The keyword: up to '=' or the end, of which the first 29 characters count.
    char keyword[MOUNT_KEYWORD_MAX_LENGTH + 1];
    int32_t keywordLength = 0;
    // Only '=' ends a keyword, so a TAB before it becomes part of the name. Splitting happens
    // before decoding, so escape codes cannot act as separators.
    for (; *position != '\0' && *position != '='; position++) {
      if (keywordLength < MOUNT_KEYWORD_MAX_LENGTH) keyword[keywordLength++] = *position;
    }
    int32_t decodedKeywordLength = sizeof(keyword);
    RemoveBackslashEscapeCodes(keyword, &keywordLength, keyword, &decodedKeywordLength, nullptr);
    // The index is capped at the last element of the buffer, which keeps the terminator inside it.
    keyword[decodedKeywordLength < MOUNT_KEYWORD_MAX_LENGTH ? decodedKeywordLength : MOUNT_KEYWORD_MAX_LENGTH] =
        '\0';
    if (*position != '=') {
      kernel::dprintf("KOMU:ParseMountCommandArguments: Keyword \"%s\" isn't followed by an equals sign.\n",
                      keyword);
      return B_BAD_VALUE;
    }
    position++;

    // The value: up to the next TAB or the end.
    const char* value = position;
    while (*position != '\0' && *position != kTab) position++;
    int32_t valueLength = static_cast<int32_t>(position - value);
    char* output = filling ? volume->extraSpace + used : nullptr;
    int32_t room = filling ? volume->extraSpaceSize - used : MOUNT_VALUE_ROOM;
    if (room > MOUNT_VALUE_ROOM) room = MOUNT_VALUE_ROOM;
    // Goes in as the capacity and comes back as the decoded length.
    int32_t decodedLength = room;
    status_t status = RemoveBackslashEscapeCodes(value, &valueLength, output, &decodedLength, nullptr);
    if (status < 0) {
      kernel::dprintf("KOMU:ParseMountCommandArguments: Unable to de-escape argument string!  Code %d, keyword: %s\n",
                      status, keyword);
      return status;
    }
    if (decodedLength > MOUNT_VALUE_ROOM - 1) {
      kernel::dprintf("KOMU:ParseMountCommandArguments: Argument is %d bytes, over 65k, too long!  Keyword: %s\n",
                      decodedLength, keyword);
      return B_NAME_TOO_LONG;
    }
    if (filling) {
      // Equality fails too, as the terminating NUL needs one more byte.
      if (decodedLength >= room) {
        kernel::dprintf("KOMU:ParseMountCommandArguments: Bug!  No room left for the value of keyword %s.\n",
                        keyword);
        return B_ERROR;
      }
      output[decodedLength] = '\0';
    }

    switch (KeywordOf(keyword)) {
      case Keyword::kMountDir:
        // Points into the volume's own extra space, so it lives as long as the record;
        // SplitMountDirectory later cuts this text in place.
        if (filling) volume->mountParentPath = output;
        used += decodedLength + 1;
        break;
      case Keyword::kDumpFilePath:
        if (filling) volume->dumpFilePath = output;
        used += decodedLength + 1;
        break;
      case Keyword::kDumpCompressionMethod:
        if (filling) volume->dumpCompressionMethod = output;
        used += decodedLength + 1;
        break;
      case Keyword::kMaxVolumeSize:
        // A rejected number leaves the default that KOMU_mount set before this pass.
        if (filling) ReadNumberInRange(output, 1, MAX_VOLUME_LIMIT, &volume->maxTotalFileSize);
        // The number is needed only until it is read, so used stays put and the next value
        // overwrites this text. Spare grows to the longest such value, keeping room even if it
        // comes last.
        if (decodedLength + 1 > spare) spare = decodedLength + 1;
        break;
      case Keyword::kDumpZlibLevel:
        if (filling) ReadNumberInRange(output, 0, 9, &volume->dumpZlibCompressionLevel);
        if (decodedLength + 1 > spare) spare = decodedLength + 1;
        break;
      case Keyword::kUnknown:
        kernel::dprintf("KOMU:ParseMountCommandArguments: Keyword \"%s\" isn't recognized, ignoring it.\n", keyword);
        if (decodedLength + 1 > spare) spare = decodedLength + 1;  // decoded into the area all the same
        break;
    }
    while (*position == kTab) position++;
  }
  // For "MountDir=/a/b", TAB, "MaxVolumeSize=5000", used is 5 and spare is the larger of 5 and
  // MOUNT_SPARE_BYTES.
  return used + spare;
}
