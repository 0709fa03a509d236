// The backslash escape decoder and encoder (see EscapeCodes.h).
#include "volume/EscapeCodes.h"

#include <cstring>

#include "kernel/Kernel.h"

namespace {

bool IsOctalDigit(int byte) { return byte >= '0' && byte <= '7'; }

// The byte a two-character escape stands for; the byte itself when it has no
// special meaning.
uint8_t ByteOfEscapeLetter(uint8_t letter) {
  switch (letter) {
    case 'a': return 7;
    case 'b': return 8;
    case 't': return 9;
    case 'n': return 10;
    case 'v': return 11;
    case 'f': return 12;
    case 'r': return 13;
    default: return letter;  // includes the backslash itself
  }
}

// The letter of a two-character escape for bytes 7 to 13 and the backslash; 0 otherwise.
char EscapeLetterOfByte(uint8_t byte) {
  static const char kLetters[] = "abtnvfr";
  if (byte >= 7 && byte <= 13) return kLetters[byte - 7];
  if (byte == '\\') return '\\';
  return 0;
}

// The decoder's pending bytes, in the NUL-padded layout of the state argument.
struct Pending {
  uint8_t bytes[ESCAPE_PENDING_STATE_SIZE];
  int count;
};

enum class Completion { kNotYet, kByte, kNothing };

// Whether the pending bytes form a complete output byte, given the next input
// byte (-1 when the input is used up).
Completion Complete(const Pending& pending, int next, uint8_t* byte) {
  if (pending.count == 0) return Completion::kNotYet;
  if (pending.bytes[0] != '\\') {
    *byte = pending.bytes[0];
    return Completion::kByte;
  }
  if (pending.count == 1) return Completion::kNotYet;
  uint8_t second = pending.bytes[1];
  if (!IsOctalDigit(second)) {
    if (second == '\n') return Completion::kNothing;  // a line continuation
    *byte = ByteOfEscapeLetter(second);
    return Completion::kByte;
  }
  // An octal escape ends after three digits or before a byte that is no digit.
  if (pending.count < 4 && (next < 0 || IsOctalDigit(next))) return Completion::kNotYet;
  unsigned value = 0;
  for (int i = 1; i < pending.count; i++) value = value * 8 + (pending.bytes[i] - '0');
  *byte = value > 255 ? 255 : static_cast<uint8_t>(value);
  return Completion::kByte;
}

}  // namespace

status_t RemoveBackslashEscapeCodes(const char* input, int32_t* inputLength, char* output, int32_t* outputLength,
                                    char* pendingState) {
  if (input == nullptr || inputLength == nullptr || outputLength == nullptr || *inputLength < 0 ||
      *outputLength < 0) {
    kernel::dprintf("KOMU:RemoveBackslashEscapeCodes: Called with invalid inputs.\n");
    return B_BAD_VALUE;
  }
  Pending pending = {{0, 0, 0, 0}, 0};
  if (pendingState != nullptr) {
    while (pending.count < ESCAPE_PENDING_STATE_SIZE && pendingState[pending.count] != '\0') {
      pending.bytes[pending.count] = static_cast<uint8_t>(pendingState[pending.count]);
      pending.count++;
    }
  }
  const uint8_t* in = reinterpret_cast<const uint8_t*>(input);
  const int32_t inputSize = *inputLength;
  const int32_t room = *outputLength;
  int32_t consumed = 0;
  int32_t produced = 0;
  int idleCycles = 0;
  bool outOfRoom = false;

  while (idleCycles < 2 && !outOfRoom) {
    int next = consumed < inputSize ? in[consumed] : -1;
    uint8_t byte = 0;
    switch (Complete(pending, next, &byte)) {
      case Completion::kByte:
        if (produced >= room) {
          outOfRoom = true;
          continue;
        }
        if (output != nullptr) output[produced] = static_cast<char>(byte);
        produced++;
        pending.count = 0;
        break;
      case Completion::kNothing:
        pending.count = 0;
        break;
      case Completion::kNotYet:
        break;
    }
    if (next == 0) {
      if (produced >= room) {
        outOfRoom = true;
        continue;
      }
      if (output != nullptr) output[produced] = '\0';
      produced++;
      consumed++;
      pending.count = 0;
      idleCycles = 0;
    } else if (next > 0) {
      // Complete() leaves at most three bytes pending, so there is room for one more.
      pending.bytes[pending.count++] = static_cast<uint8_t>(next);
      consumed++;
      idleCycles = 0;
    } else {
      idleCycles++;
    }
  }

  *inputLength = consumed;
  *outputLength = produced;
  if (pendingState != nullptr) {
    for (int i = 0; i < ESCAPE_PENDING_STATE_SIZE; i++) {
      pendingState[i] = i < pending.count ? static_cast<char>(pending.bytes[i]) : '\0';
    }
  }
  return B_OK;
}

status_t AddBackslashEscapeCodes(const char* input, int32_t* inputLength, char* output, int32_t* outputLength,
                                 int32_t* column, bool escapeHighBytes) {
  if (input == nullptr || inputLength == nullptr || outputLength == nullptr || *inputLength < 0 ||
      *outputLength < ESCAPE_MINIMUM_OUTPUT_ROOM) {
    kernel::dprintf("KOMU:AddBackslashEscapeCodes: Called with invalid inputs.\n");
    return B_BAD_VALUE;
  }
  const uint8_t* in = reinterpret_cast<const uint8_t*>(input);
  const int32_t inputSize = *inputLength;
  const int32_t room = *outputLength;
  int32_t currentColumn = column != nullptr ? *column : 0;
  if (currentColumn < 0) currentColumn = 0;
  int32_t consumed = 0;
  int32_t produced = 0;

  while (consumed < inputSize) {
    uint8_t byte = in[consumed];
    char piece[4];
    int pieceLength = 0;
    char letter = EscapeLetterOfByte(byte);
    if (letter != 0) {
      piece[pieceLength++] = '\\';
      piece[pieceLength++] = letter;
    } else if (byte < 32 || (byte >= 128 && escapeHighBytes)) {
      // The short forms are safe only before a byte the decoder cannot take
      // for another digit; at the end of this piece of input the next byte is
      // unknown, so the full three digits are written.
      bool shortFormSafe = consumed + 1 < inputSize && !IsOctalDigit(in[consumed + 1]);
      piece[pieceLength++] = '\\';
      if (!shortFormSafe || byte >= 64) piece[pieceLength++] = static_cast<char>('0' + (byte >> 6));
      if (!shortFormSafe || byte >= 8) piece[pieceLength++] = static_cast<char>('0' + ((byte >> 3) & 7));
      piece[pieceLength++] = static_cast<char>('0' + (byte & 7));
    } else {
      piece[pieceLength++] = static_cast<char>(byte);
    }

    bool breakLine = currentColumn + pieceLength > ESCAPE_LINE_WIDTH;
    int32_t needed = pieceLength + (breakLine ? 2 : 0);
    if (produced + needed > room) break;
    if (breakLine) {
      if (output != nullptr) {
        output[produced] = '\\';
        output[produced + 1] = '\n';
      }
      produced += 2;
      currentColumn = 0;
    }
    if (output != nullptr) memcpy(output + produced, piece, pieceLength);
    produced += pieceLength;
    currentColumn += pieceLength;
    consumed++;
  }

  *inputLength = consumed;
  *outputLength = produced;
  if (column != nullptr) *column = currentColumn;
  return B_OK;
}
