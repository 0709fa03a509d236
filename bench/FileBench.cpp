// File operations through fs_entry, in process: create + write 4 KiB + close,
// open + read 4 KiB + close, and sequential writing and reading of a 256 MiB
// file in 64 KiB pieces. Each has a memcpy line moving the same bytes in the
// same run; read the results as ratios against those lines.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "filedata/FileOperations.h"
#include "host/Host.h"
#include "tests/support/TestVolume.h"
#include "kernel/Harness.h"

namespace {

constexpr size_t kSmallFile = 4096;
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kLargeFile = 256u * 1024 * 1024;

// One volume for the whole run, large enough for the big file and the many
// small ones the create benchmark leaves behind.
komutest::TestVolume& Host() {
  static komutest::TestVolume* host = [] {
    auto* volume = new komutest::TestVolume();
    if (volume->Mount("MountDir=/RAM\tMaxVolumeSize=2000000000") != B_OK) std::abort();
    return volume;
  }();
  return *host;
}

std::vector<char> Pattern(size_t size) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

void CreateWriteClose(benchmark::State& state) {
  komuhost::Volume& host = Host();
  std::vector<char> data = Pattern(kSmallFile);
  static int serial = 0;
  for (auto _ : state) {
    std::string name = "small" + std::to_string(serial++);
    komuhost::Volume::OpenFile file;
    if (host.Create(host.rootVnid(), name.c_str(), KOMU_O_RDWR, 0644, &file) != B_OK) {
      state.SkipWithError("create failed");
      break;
    }
    size_t length = data.size();
    host.Write(file, 0, data.data(), &length);
    host.Close(&file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallFile));
}
// Every iteration leaves a file behind; a fixed count keeps the directory size comparable.
BENCHMARK(CreateWriteClose)->Iterations(20000);

void OpenReadClose(benchmark::State& state) {
  komuhost::Volume& host = Host();
  std::vector<char> data = Pattern(kSmallFile);
  komuhost::Volume::OpenFile file;
  host.Create(host.rootVnid(), "reread", KOMU_O_RDWR | KOMU_O_TRUNC, 0644, &file);
  size_t length = data.size();
  host.Write(file, 0, data.data(), &length);
  vnode_id vnid = file.vnid;
  host.Close(&file);
  std::vector<char> back(kSmallFile);
  for (auto _ : state) {
    host.Open(vnid, KOMU_O_RDONLY, &file);
    length = back.size();
    host.Read(file, 0, back.data(), &length);
    benchmark::DoNotOptimize(back.data());
    host.Close(&file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallFile));
}
BENCHMARK(OpenReadClose);

void MemcpySmall(benchmark::State& state) {
  std::vector<char> data = Pattern(kSmallFile);
  std::vector<char> copy(kSmallFile);
  for (auto _ : state) {
    memcpy(copy.data(), data.data(), kSmallFile);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallFile));
}
BENCHMARK(MemcpySmall);

void SequentialWrite(benchmark::State& state) {
  komuhost::Volume& host = Host();
  std::vector<char> piece = Pattern(kPiece);
  for (auto _ : state) {
    komuhost::Volume::OpenFile file;
    host.Create(host.rootVnid(), "large", KOMU_O_RDWR | KOMU_O_TRUNC, 0644, &file);
    for (size_t offset = 0; offset < kLargeFile; offset += kPiece) {
      size_t length = kPiece;
      if (host.Write(file, static_cast<off_t>(offset), piece.data(), &length) != B_OK || length != kPiece) {
        state.SkipWithError("short write");
        break;
      }
    }
    host.Close(&file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}
BENCHMARK(SequentialWrite)->Unit(benchmark::kMillisecond);

void SequentialRead(benchmark::State& state) {
  komutest::TestVolume& host = Host();
  vnode_id vnid = 0;
  if (host.Lookup("large", &vnid) != B_OK) {
    state.SkipWithError("run SequentialWrite first");
    return;
  }
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    komuhost::Volume::OpenFile file;
    host.Open(vnid, KOMU_O_RDONLY, &file);
    for (size_t offset = 0; offset < kLargeFile; offset += kPiece) {
      size_t length = kPiece;
      host.Read(file, static_cast<off_t>(offset), piece.data(), &length);
      benchmark::DoNotOptimize(piece.data());
    }
    host.Close(&file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}
BENCHMARK(SequentialRead)->Unit(benchmark::kMillisecond);

// The same 256 MiB moved by memcpy in 64 KiB pieces, into and out of one
// large buffer, as the two lines above do.
void MemcpyLarge(benchmark::State& state) {
  std::vector<char> piece = Pattern(kPiece);
  std::vector<char> large(kLargeFile, 1);
  bool in = state.range(0) == 0;
  for (auto _ : state) {
    for (size_t offset = 0; offset < kLargeFile; offset += kPiece) {
      if (in) {
        memcpy(large.data() + offset, piece.data(), kPiece);
      } else {
        memcpy(piece.data(), large.data() + offset, kPiece);
      }
      benchmark::DoNotOptimize(piece.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}
BENCHMARK(MemcpyLarge)->Arg(0)->Arg(1)->ArgNames({"out"})->Unit(benchmark::kMillisecond);

}  // namespace
