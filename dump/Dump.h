// The dump file written at unmount, and the streaming writer behind it.
//
// Thread safety: a dump reads every object without a lock, so it runs only
// while nothing changes the volume: in the unmounting thread, or in a forked
// copy of the daemon taken while every request was held outside the volume
// (a checkpoint). It takes no lock and nothing of the volume's pool. A
// DumpState belongs to one thread.
//
// Design. Data goes in at the start of inputBuffer (inputCount bytes);
// CompressSome moves it, compressed through zlib or copied as it is, into
// outputBuffer and writes outputBuffer to the file in large pieces:
//
//   buffer        | size    | worked on / written when
//   inputBuffer   | 256 KiB | more than 128 KiB wait, or at the finish
//   outputBuffer  | 256 KiB | more than 128 KiB wait, or at the finish
//
// so many small additions cost one compression call and one write per
// 128 KiB. The file holds exactly the data (method other than "zlibDeflate")
// or one zlib stream of it (RFC 1950) made at the volume's level. The data is
// the volume's records (dump/DumpVolume.h, laid out in dump/FORMAT.md).
//
// Memory: the buffers and everything zlib allocates come from the kernel's
// heap (kernel::malloc), never from the volume's pool, which unmount deletes
// right after the dump.
//
// Invariants of a DumpState between calls:
//   1. 0 <= inputCount, outputCount <= DUMP_BUFFER_SIZE.
//   2. outputCount <= DUMP_WRITE_THRESHOLD after a call that answered 0.
//   3. zlibStarted only when useZlib and deflateInit succeeded; the stream is
//      then ended exactly once (deflateEnd) by whoever cleared the state.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "volume/DiskVolume.h"

constexpr int32_t DUMP_BUFFER_SIZE = 262144;      // each of the two buffers
constexpr int32_t DUMP_WRITE_THRESHOLD = 131072;  // work starts above this many bytes
// The compression method that selects zlib (compared without regard to case).
extern const char g_ZlibDumpMethodName[];  // "zlibDeflate"

struct DumpState {
  uint8_t useZlib;          // the data goes through zlib's deflate
  uint8_t zlibStarted;      // stream initialised, deflateEnd still due
  DiskVolume* volume;       // the volume being dumped
  int32_t fileDescriptor;   // the open dump file, -1 while none
  int32_t inputCount;       // bytes waiting at the start of inputBuffer
  uint8_t* inputBuffer;     // DUMP_BUFFER_SIZE bytes, kernel heap
  int32_t outputCount;      // bytes waiting at the start of outputBuffer
  uint8_t* outputBuffer;    // DUMP_BUFFER_SIZE bytes, kernel heap
  z_stream stream;          // zlib's state; callbacks MyAllocForZLib, MyFreeForZLib
};

// Writes the dump file when volume->dumpFilePath is set; the volume must still
// be whole. The file is never written in place: a new file beside it
// (kernel::open_replacement, mode 0600) is written, synced and renamed over
// the path only when complete; a link is never followed (one at the path is
// refused, one planted there meanwhile is replaced). 0 when no dump is wanted or when it was written completely;
// otherwise the first failure's status (errno of the open, of a write, the
// sync or the rename; EPERM for a refused target; B_NO_MEMORY; -1), each
// reported with one line, and the path is left as it was. The buffers, the
// zlib state and the new file are released on every path. Unmount does not
// use the answer.
int DumpFileSystem(DiskVolume* volume);
// The same dump written to path, with the volume's compression settings
// (KOMU_write_dump, volume/HostFacing.h, for checkpoints and a state file).
int DumpVolumeToPath(DiskVolume* volume, const char* path);

// Works on the inputCount bytes at the start of the input buffer. Without
// finish it works only while more than DUMP_WRITE_THRESHOLD bytes wait and
// may leave data in both buffers (the unconsumed input moved to the start of
// its buffer); with finish it ends the zlib stream and writes everything out.
// 0; -1 for bad arguments or a zlib error; the errno of a failed write (the
// output stays counted).
int CompressSome(DumpState* state, bool finish);

// zlib's allocation callbacks: count * size bytes of the kernel's heap (none,
// after a message, when it has none), and its release. opaque is unused.
voidpf MyAllocForZLib(voidpf opaque, uInt count, uInt size);
void MyFreeForZLib(voidpf opaque, voidpf memory);
