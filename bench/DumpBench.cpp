// The dump writer fed 16 MiB in 4 KiB pieces, written to a scratch file in
// /tmp (emptied for each round), plain and through zlib at level 6. Each has a baseline line in the same run that does
// without the writer's batching: one write call per 4 KiB piece, and one
// deflate call (with its write) per piece. Read the results as ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "dump/Dump.h"
#include "kernel/Kernel.h"

namespace {

constexpr size_t kPiece = 4096;
constexpr size_t kTotal = 16u * 1024 * 1024;
const char kScratch[] = "/tmp/komufs-dump-bench";

// Text-like bytes that compress as a real dump's records would, roughly.
std::vector<uint8_t> Data() {
  std::vector<uint8_t> bytes(kTotal);
  for (size_t i = 0; i < kTotal; i++) bytes[i] = static_cast<uint8_t>("abcdefgh record "[(i * 7 + i / 4096) % 16]);
  return bytes;
}

// A writer state on /dev/null with its two buffers; zlib started when asked.
struct Writer {
  DumpState state;
  explicit Writer(bool zlib) {
    memset(&state, 0, sizeof state);
    state.fileDescriptor = kernel::open(kScratch, K_O_WRONLY | K_O_CREAT | K_O_TRUNC, 0600);
    state.inputBuffer = static_cast<uint8_t*>(kernel::malloc(DUMP_BUFFER_SIZE));
    state.outputBuffer = static_cast<uint8_t*>(kernel::malloc(DUMP_BUFFER_SIZE));
    if (zlib) {
      state.useZlib = 1;
      state.stream.zalloc = MyAllocForZLib;
      state.stream.zfree = MyFreeForZLib;
      state.zlibStarted = deflateInit(&state.stream, 6) == Z_OK;
    }
  }
  ~Writer() {
    if (state.zlibStarted) deflateEnd(&state.stream);
    kernel::free(state.inputBuffer);
    kernel::free(state.outputBuffer);
    if (state.fileDescriptor >= 0) kernel::close(state.fileDescriptor);
  }
};

void StreamThroughCompressSome(benchmark::State& state, bool zlib) {
  std::vector<uint8_t> data = Data();
  for (auto _ : state) {
    Writer writer(zlib);
    if (writer.state.fileDescriptor < 0 || (zlib && !writer.state.zlibStarted)) {
      state.SkipWithError("no writer");
      break;
    }
    for (size_t offset = 0; offset < kTotal; offset += kPiece) {
      memcpy(writer.state.inputBuffer + writer.state.inputCount, data.data() + offset, kPiece);
      writer.state.inputCount += static_cast<int32_t>(kPiece);
      if (CompressSome(&writer.state, false) != 0) state.SkipWithError("CompressSome failed");
    }
    if (CompressSome(&writer.state, true) != 0) state.SkipWithError("finish failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void DumpWriterPlain(benchmark::State& state) { StreamThroughCompressSome(state, false); }
BENCHMARK(DumpWriterPlain)->Unit(benchmark::kMillisecond);

void DumpWriterZlib(benchmark::State& state) { StreamThroughCompressSome(state, true); }
BENCHMARK(DumpWriterZlib)->Unit(benchmark::kMillisecond);

// Baselines: every piece on its own.
void WritePerPiece(benchmark::State& state) {
  std::vector<uint8_t> data = Data();
  for (auto _ : state) {
    int fd = ::open(kScratch, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t offset = 0; offset < kTotal; offset += kPiece) {
      if (::write(fd, data.data() + offset, kPiece) != static_cast<ssize_t>(kPiece)) state.SkipWithError("write");
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(WritePerPiece)->Unit(benchmark::kMillisecond);

void DeflateAndWritePerPiece(benchmark::State& state) {
  std::vector<uint8_t> data = Data();
  std::vector<uint8_t> out(deflateBound(nullptr, kPiece) + 64);
  for (auto _ : state) {
    int fd = ::open(kScratch, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    z_stream stream{};
    deflateInit(&stream, 6);
    for (size_t offset = 0; offset <= kTotal; offset += kPiece) {
      bool last = offset == kTotal;
      stream.next_in = const_cast<uint8_t*>(data.data() + (last ? 0 : offset));
      stream.avail_in = last ? 0 : static_cast<uInt>(kPiece);
      do {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        size_t made = out.size() - stream.avail_out;
        if (made > 0 && ::write(fd, out.data(), made) != static_cast<ssize_t>(made)) state.SkipWithError("write");
      } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(DeflateAndWritePerPiece)->Unit(benchmark::kMillisecond);

// Leaves no scratch file behind once the run is over.
struct RemoveScratch {
  ~RemoveScratch() { ::unlink(kScratch); }
} g_removeScratch;

}  // namespace
