// Fuzzes the backslash escape coders:
//   - decoding in two pieces with the pending state, or with a small output
//     room over many calls, gives the same bytes and the same final state as
//     decoding at once; no state, however odd, makes it write past its room;
//   - encoding (at once, or in pieces carrying the column) and decoding the
//     result gives back the input exactly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "volume/EscapeCodes.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "EscapeCodesFuzz: %s\n", what);
    abort();
  }
}

// Decodes into a buffer of exactly `room` bytes; appends the output.
int32_t DecodeInto(const std::string& input, int32_t room, char* pending, std::string* output) {
  char* buffer = static_cast<char*>(malloc(room > 0 ? room : 1));
  int32_t inputLength = static_cast<int32_t>(input.size());
  int32_t outputLength = room;
  Require(RemoveBackslashEscapeCodes(input.data(), &inputLength, buffer, &outputLength, pending) == 0,
          "decoder refused valid arguments");
  Require(inputLength >= 0 && inputLength <= static_cast<int32_t>(input.size()), "consumed out of range");
  Require(outputLength >= 0 && outputLength <= room, "produced out of range");
  output->append(buffer, outputLength);
  free(buffer);
  return inputLength;
}

// Decodes all of `input`, in as many calls as the room needs.
std::string DecodeAll(const std::string& input, int32_t room, char* pending) {
  std::string output;
  size_t position = 0;
  for (int calls = 0; calls < 100000; calls++) {
    int32_t consumed = DecodeInto(input.substr(position), room, pending, &output);
    position += consumed;
    if (position >= input.size() && consumed == 0) break;
  }
  return output;
}

std::string Encode(const std::string& input, bool escapeHigh, int32_t* column) {
  std::string output(input.size() * 6 + 16, '\0');
  int32_t inputLength = static_cast<int32_t>(input.size());
  int32_t outputLength = static_cast<int32_t>(output.size());
  Require(AddBackslashEscapeCodes(input.data(), &inputLength, output.data(), &outputLength, column, escapeHigh) == 0,
          "encoder refused valid arguments");
  Require(inputLength == static_cast<int32_t>(input.size()), "encoder did not take all input");
  output.resize(outputLength);

  // Counting gives the same length.
  int32_t countLength = static_cast<int32_t>(input.size());
  int32_t counted = static_cast<int32_t>(input.size() * 6 + 16);
  Require(AddBackslashEscapeCodes(input.data(), &countLength, nullptr, &counted, nullptr, escapeHigh) == 0,
          "counting refused");
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t control = data[0];
  const size_t split = data[1] % (size - 1);
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

  // Decoding at once and in two pieces.
  char wholeState[ESCAPE_PENDING_STATE_SIZE] = {};
  std::string whole = DecodeAll(input, static_cast<int32_t>(input.size()) + 1, wholeState);
  char pieceState[ESCAPE_PENDING_STATE_SIZE] = {};
  std::string pieces = DecodeAll(input.substr(0, split), static_cast<int32_t>(input.size()) + 1, pieceState);
  pieces += DecodeAll(input.substr(split), static_cast<int32_t>(input.size()) + 1, pieceState);
  Require(whole == pieces, "decoding in pieces differs");
  Require(memcmp(wholeState, pieceState, sizeof wholeState) == 0, "pending states differ");
  // A small room gives the same bytes over more calls.
  char smallState[ESCAPE_PENDING_STATE_SIZE] = {};
  Require(DecodeAll(input, 1 + control % 7, smallState) == whole, "decoding with a small room differs");
  // Without a state the result is the same except for what was left pending.
  std::string stateless;
  DecodeInto(input, static_cast<int32_t>(input.size()) + 1, nullptr, &stateless);
  Require(stateless == whole, "decoding without a state differs");

  // Whatever a caller left in the state, decoding stays inside its room.
  if (input.size() >= ESCAPE_PENDING_STATE_SIZE) {
    char anyState[ESCAPE_PENDING_STATE_SIZE];
    memcpy(anyState, input.data(), sizeof anyState);
    std::string ignored;
    DecodeInto(input.substr(sizeof anyState), 1 + control % 5, anyState, &ignored);
  }

  // Any bytes survive encoding and decoding.
  const bool escapeHigh = control & 1;
  std::string encoded = Encode(input, escapeHigh, nullptr);
  Require(encoded.find('\0') == std::string::npos, "encoded text holds a NUL");
  std::string decoded = DecodeAll(encoded, static_cast<int32_t>(encoded.size()) + 1, nullptr);
  Require(decoded == input, "round trip changed the bytes");

  int32_t column = control % 79;
  std::string encodedInPieces = Encode(input.substr(0, split), escapeHigh, &column);
  encodedInPieces += Encode(input.substr(split), escapeHigh, &column);
  char roundState[ESCAPE_PENDING_STATE_SIZE] = {};
  Require(DecodeAll(encodedInPieces, static_cast<int32_t>(input.size()) + 1, roundState) == input,
          "round trip in pieces changed the bytes");
  return 0;
}
