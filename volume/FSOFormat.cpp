// The texts of objects and type codes that every diagnostic shows.
//
// Each formatter writes into the next of its four buffers, so one message
// can show up to four objects. The buffers and their rotation belong to the
// calling thread: a text is never overwritten by another thread's message.
// Every text is built with bounded appends, so it never leaves its buffer
// whatever the length of a TrueName or a link text; over-long names are cut
// with "...". Names and extra-parent arrays are read inside an
// unlocked-reader section (FSO.h), since the formatter holds no lock.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/Kernel.h"
#include "volume/FSO.h"

const char* const g_ObjectTypeNames[] = {"file", "directory", "symbolic link", "QELT link", "index"};

namespace {

constexpr size_t kFSOStringSize = 2048;
constexpr size_t kTypeCodeStringSize = 40;
constexpr int kRotatingBuffers = 4;

// The list of extra parents stops once the text has grown past this length.
constexpr size_t kExtraParentsListLimit = 1748;
// Longest part of a single name or link text shown; what is cut ends in "...".
// With these the fixed parts, the link text and one more list entry after
// kExtraParentsListLimit always fit the 2048 bytes.
constexpr size_t kMainNameShown = 600;
constexpr size_t kLinkTextShown = 600;
constexpr size_t kListNameShown = 200;

thread_local char g_FSOStrings[kRotatingBuffers][kFSOStringSize];
thread_local unsigned LastString = kRotatingBuffers - 1;  // the first call takes the first

thread_local char g_TypeCodeStrings[kRotatingBuffers][kTypeCodeStringSize];
thread_local unsigned LastTypeString = kRotatingBuffers - 1;

unsigned NextBufferIndex(unsigned& last) {
  last = (last + 1) % kRotatingBuffers;
  return last;
}

// Bounded appends into one buffer. Once something did not fit, the text ends
// in "..." and later appends are dropped.
struct TextBuilder {
  char* buffer;
  size_t size;
  size_t length;
  bool full;

  void Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (full) return;
    va_list args;
    va_start(args, format);
    int wanted = vsnprintf(buffer + length, size - length, format, args);
    va_end(args);
    if (wanted < 0) wanted = 0;
    if (static_cast<size_t>(wanted) < size - length) {
      length += wanted;
      return;
    }
    full = true;
    length = size - 1;
    memcpy(buffer + length - 3, "...", 3);
    buffer[length] = '\0';
  }

  // Appends text cut to at most `limit` bytes (plus "..." when cut).
  void AppendCut(const char* text, size_t limit) {
    size_t textLength = strnlen(text, limit + 1);
    if (textLength <= limit) {
      Append("%s", text);
    } else {
      Append("%.*s...", static_cast<int>(limit), text);
    }
  }
};

const char* TrueNameOf(const FSO* fso) {
  const char* name = LoadTrueName(fso);
  return name != nullptr ? name : "NULL-Name";
}

void AppendModeCharacters(TextBuilder& text, uint32_t mode) {
  static const char kLetters[] = "ugsrwxrwxrwx";
  char modeText[13];
  for (int i = 0; i < 12; i++) {
    uint32_t bit = 0x800u >> i;
    modeText[i] = (mode & bit) ? kLetters[i] : '-';
  }
  modeText[12] = '\0';
  text.Append("%s", modeText);
}

void AppendExtraParents(TextBuilder& text, FSO* const* links) {
  text.Append(" with extra parents (");
  for (FSO* const* link = links; *link != nullptr; link++) {
    if (text.length > kExtraParentsListLimit) {
      text.Append("...");
      break;
    }
    text.Append("$%X \"", Low32(*link));
    text.AppendCut(IsValidFSO(*link) ? TrueNameOf(*link) : "Invalid!", kListNameShown);
    text.Append("\"%s", link[1] != nullptr ? ", " : "");
  }
  text.Append(")");
}

void FormatFSO(TextBuilder& text, const void* pointer) {
  text.buffer[0] = '\0';
  if (pointer == nullptr) {
    text.Append("NULL-FSO");
    return;
  }
  uintptr_t viewCode = ViewCodeOf(pointer);
  const FSO* fso = reinterpret_cast<const FSO*>(reinterpret_cast<uintptr_t>(pointer) - viewCode);
  // Other view codes name nothing; such a pointer is not even read.
  if ((viewCode != VIEW_OBJECT && viewCode != VIEW_FAKE_SYMBOLIC_LINK) || !IsValidFSO(fso)) {
    text.Append("INVALID-FSO $%X", Low32(pointer));
    return;
  }
  if (viewCode == VIEW_FAKE_SYMBOLIC_LINK) text.Append("fake symbolic link $%X to ", Low32(pointer));

  bool knownKind = fso->kind <= FSO_KIND_INDEX;  // FSO_KIND_FILE is 0
  text.Append("%s $%X (", knownKind ? g_ObjectTypeNames[fso->kind] : "Invalid-Thing-Type", Low32(fso));
  text.AppendCut(TrueNameOf(fso), kMainNameShown);
  text.Append(") ");
  AppendModeCharacters(text, LoadModeUnlocked(fso));
  text.Append(" U%d G%d", static_cast<int>(LoadUidUnlocked(fso)), static_cast<int>(LoadGidUnlocked(fso)));

  if (fso->kind == FSO_KIND_SYMBOLIC_LINK) {
    text.Append(" -> \"");
    text.AppendCut(fso->symlink.linkPath != nullptr ? fso->symlink.linkPath : "NULL-Path", kLinkTextShown);
    text.Append("\"");
  } else if (fso->kind == FSO_KIND_QELT_LINK) {
    const FSO* target = LoadQELTTarget(fso);
    text.Append(" -> $%X \"", Low32(target));
    text.AppendCut(IsValidFSO(target) ? TrueNameOf(target) : "Invalid!", kMainNameShown);
    text.Append("\"");
  }
  FSO* const* links = LoadExtraParents(fso);
  if (links != nullptr) AppendExtraParents(text, links);
}

}  // namespace

const char* FSOAsString(const void* pointer) {
  TextBuilder text{g_FSOStrings[NextBufferIndex(LastString)], kFSOStringSize, 0, false};
  kernel::BeginUnlockedRead();
  FormatFSO(text, pointer);
  kernel::EndUnlockedRead();
  return text.buffer;
}

const char* TypeCodeAsString(uint32_t typeCode) {
  char* buffer = g_TypeCodeStrings[NextBufferIndex(LastTypeString)];
  char letters[5];
  for (int i = 0; i < 4; i++) {
    unsigned byte = (typeCode >> (24 - 8 * i)) & 0xFF;
    letters[i] = (byte >= 0x20 && byte <= 0x7F) ? static_cast<char>(byte) : '?';
  }
  letters[4] = '\0';
  snprintf(buffer, kTypeCodeStringSize, "%s ($%X)", letters, typeCode);
  return buffer;
}
