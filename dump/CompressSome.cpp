// The streaming writer of the dump (see Dump.h).
#include <cstring>

#include "dump/Dump.h"
#include "kernel/Kernel.h"

namespace {

// One pass's movement: input bytes taken, output bytes made, and whether the
// stream ended with it.
struct PassResult {
  int32_t consumed;
  int32_t produced;
  bool streamEnded;
};

// Compresses from the input buffer into the free part of the output buffer.
// -1 after a report for a zlib error.
int DeflatePass(DumpState* state, bool finish, PassResult* pass) {
  int32_t room = DUMP_BUFFER_SIZE - state->outputCount;
  pass->consumed = 0;
  pass->produced = 0;
  pass->streamEnded = false;
  // A full output buffer (left so by a failed write) is written below
  // first: deflate without room would only answer Z_BUF_ERROR.
  if (room == 0) return 0;
  z_stream* stream = &state->stream;
  stream->next_in = state->inputBuffer;
  stream->avail_in = static_cast<uInt>(state->inputCount);
  stream->next_out = state->outputBuffer + state->outputCount;
  stream->avail_out = static_cast<uInt>(room);
  int answer = deflate(stream, finish ? Z_FINISH : Z_NO_FLUSH);
  if (answer != Z_OK && answer != Z_STREAM_END) {
    kernel::dprintf("KOMU:CompressSome: zlib error %d when compressing.\n", answer);
    return -1;
  }
  pass->consumed = state->inputCount - static_cast<int32_t>(stream->avail_in);
  pass->produced = room - static_cast<int32_t>(stream->avail_out);
  pass->streamEnded = answer == Z_STREAM_END;
  return 0;
}

// Copies as much input as fits into the output buffer. The stream ends only
// when no input is left behind: ending it after any copy would let a finish
// return with data that did not fit still waiting in the input buffer.
void CopyPass(DumpState* state, PassResult* pass) {
  int32_t room = DUMP_BUFFER_SIZE - state->outputCount;
  int32_t amount = state->inputCount < room ? state->inputCount : room;
  memcpy(state->outputBuffer + state->outputCount, state->inputBuffer, static_cast<size_t>(amount));
  pass->consumed = amount;
  pass->produced = amount;
  pass->streamEnded = amount == state->inputCount;
}

// Writes the whole output buffer; errno of a failed write, after a report.
int WriteOutput(DumpState* state) {
  ssize_t written = kernel::write(state->fileDescriptor, state->outputBuffer,
                                  static_cast<size_t>(state->outputCount));
  if (written != state->outputCount) {
    int error = kernel::errnoValue();
    kernel::dprintf("KOMU:CompressSome: Unable to write to dump file, error code %d (%s).\n", error,
                    kernel::strerror(error));
    return error != 0 ? error : -1;
  }
  state->outputCount = 0;
  return 0;
}

}  // namespace

int CompressSome(DumpState* state, bool finish) {
  if (state == nullptr || state->inputBuffer == nullptr || state->outputBuffer == nullptr ||
      state->fileDescriptor < 0 || state->inputCount < 0 || state->inputCount > DUMP_BUFFER_SIZE ||
      state->outputCount < 0 || state->outputCount > DUMP_BUFFER_SIZE) {
    kernel::dprintf("KOMU:CompressSome: Called with bad parameters.\n");
    return -1;
  }
  bool streamEnded = false;
  while (finish ? (!streamEnded || state->inputCount > DUMP_WRITE_THRESHOLD)
                : state->inputCount > DUMP_WRITE_THRESHOLD) {
    PassResult pass;
    if (state->useZlib) {
      if (DeflatePass(state, finish, &pass) != 0) return -1;
    } else {
      CopyPass(state, &pass);
    }
    streamEnded = pass.streamEnded;
    state->outputCount += pass.produced;
    state->inputCount -= pass.consumed;
    memmove(state->inputBuffer, state->inputBuffer + pass.consumed, static_cast<size_t>(state->inputCount));

    if ((finish && state->outputCount > 0) || state->outputCount > DUMP_WRITE_THRESHOLD) {
      int status = WriteOutput(state);
      if (status != 0) return status;
    } else if (pass.consumed == 0 && pass.produced == 0 && !streamEnded) {
      // Nothing moved and nothing was written: another pass would do the same.
      kernel::dprintf("KOMU:CompressSome: Bug!  No progress with %d bytes of input and %d of output waiting.\n",
                      static_cast<int>(state->inputCount), static_cast<int>(state->outputCount));
      return -1;
    }
  }
  return 0;
}
