// Backslash escapes of the mount parameter string.
//
// The decoder turns \a \b \t \n \v \f \r \\ into bytes 7 to 13 and 92, a
// backslash and one to three octal digits into that value (255 when above),
// drops a backslash-newline (a line continuation) and turns a backslash and any
// other byte into that byte. The encoder is its inverse: decoding its output
// gives back its input exactly.
//
// Both coders work on byte ranges and may be called piece by piece: the
// decoder keeps a partial escape in a 4-byte pending state, the encoder its
// output column. Without an output buffer they only count, so a caller can
// measure a text first; the output room still limits what is counted.
//
// Thread safety: none needed; they touch only their arguments.
#pragma once

#include <cstdint>

#include "kernel/KernelTypes.h"

// The decoder's state between calls: nothing pending (all four bytes 0), one
// ordinary byte, or a backslash followed by up to three bytes. NUL-padded.
constexpr int ESCAPE_PENDING_STATE_SIZE = 4;

// Lines made by the encoder are broken before they would pass this column.
constexpr int32_t ESCAPE_LINE_WIDTH = 78;
// The encoder's smallest useful output room: the longest piece (4 bytes) plus
// a line continuation (2 bytes).
constexpr int32_t ESCAPE_MINIMUM_OUTPUT_ROOM = 6;

// Decodes *inputLength bytes of input into output (or only counts when output
// is nullptr), writing at most *outputLength bytes. A NUL input byte is copied
// and drops any pending partial escape. On return *inputLength holds the bytes
// consumed and *outputLength the bytes produced; pendingState (may be nullptr)
// carries a partial escape into the next call. Without pendingState a partial
// escape left at the end of the input is lost. Decoding in place (output ==
// input) is allowed: the output never runs ahead of the input.
// 0, or B_BAD_VALUE (after a message) for a missing argument or a negative length.
status_t RemoveBackslashEscapeCodes(const char* input, int32_t* inputLength, char* output, int32_t* outputLength,
                                    char* pendingState);

// Encodes *inputLength bytes into output (or only counts when output is
// nullptr), writing at most *outputLength bytes and never more than
// ESCAPE_LINE_WIDTH columns per line; bytes of 128 and above are escaped when
// escapeHighBytes is set. On return *inputLength holds the bytes consumed,
// *outputLength the bytes produced and *column (may be nullptr) the column
// reached. 0, or B_BAD_VALUE (after a message) for a missing argument, a
// negative input length or an output room below ESCAPE_MINIMUM_OUTPUT_ROOM.
status_t AddBackslashEscapeCodes(const char* input, int32_t* inputLength, char* output, int32_t* outputLength,
                                 int32_t* column, bool escapeHighBytes);
