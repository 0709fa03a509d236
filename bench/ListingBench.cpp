// Listing a directory of 100,000 files: in process through fs_entry (opendir,
// readdir in 32 KiB buffers until it gives no record, closedir and
// free_dircookie), against getdents64(2) over the same names in a tmpfs
// directory made for the run under /dev/shm (open, getdents64 in 32 KiB
// buffers until it gives nothing, close).
//
// Read the result as a ratio: each KomuReaddir iteration also runs one tmpfs
// pass, untimed, and `vs_tmpfs` is tmpfs's time divided by ours (above 1:
// faster than tmpfs); TmpfsGetdents gives the tmpfs line on its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench/BenchDirectories.h"
#include "host/Host.h"
#include "kernel/Kernel.h"

namespace {

constexpr size_t kBufferSize = 32 * 1024;
// Both listings show "." and ".." besides the files.
constexpr int64_t kEntries = benchdirs::kFiles + 2;

// One getdents64 pass over the tmpfs directory; the number of entries, -1 on failure.
int64_t ListTmpfs(std::vector<char>* buffer) {
  int fd = open(benchdirs::Tmpfs().path().c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int64_t entries = 0;
  for (;;) {
    long bytes = syscall(SYS_getdents64, fd, buffer->data(), buffer->size());
    if (bytes <= 0) {
      if (bytes < 0) entries = -1;
      break;
    }
    // Count the records as a reader of them would walk them.
    for (long offset = 0; offset < bytes;) {
      unsigned short length;
      memcpy(&length, buffer->data() + offset + 16, sizeof(length));  // d_reclen of linux_dirent64
      offset += length;
      entries++;
    }
  }
  close(fd);
  return entries;
}

// One listing of the volume's directory through fs_entry; the number of
// entries, -1 on failure.
int64_t ListKomu(komuhost::Volume& host, vnode_id directory, std::vector<uint8_t>* buffer) {
  const vnode_ops& ops = host.ops();
  void* node = reinterpret_cast<void*>(static_cast<uintptr_t>(directory));
  void* cookie = nullptr;
  if (ops.opendir(host.ns(), node, &cookie) != B_OK) return -1;
  int64_t entries = 0;
  for (;;) {
    int32_t count = INT32_MAX;
    if (ops.readdir(host.ns(), node, cookie, &count, reinterpret_cast<komu_dirent*>(buffer->data()),
                    buffer->size()) != B_OK) {
      entries = -1;
      break;
    }
    if (count == 0) break;
    entries += count;
  }
  ops.closedir(host.ns(), node, cookie);
  ops.free_dircookie(host.ns(), node, cookie);
  return entries;
}

void TmpfsGetdents(benchmark::State& state) {
  if (benchdirs::Tmpfs().fd() < 0) {
    state.SkipWithError("no tmpfs directory under /dev/shm");
    return;
  }
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    if (ListTmpfs(&buffer) != kEntries) state.SkipWithError("getdents64 listed another number of entries");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void KomuReaddir(benchmark::State& state) {
  benchdirs::KomuVolume& volume = benchdirs::Komu();
  if (!volume.ready || benchdirs::Tmpfs().fd() < 0) {
    state.SkipWithError("volume or tmpfs setup failed");
    return;
  }
  komuhost::Volume& host = volume.host;
  void* directoryNode = nullptr;
  kernel::get_vnode(host.nsid(), volume.directory, &directoryNode);  // held, as the kernel holds an open directory
  std::vector<uint8_t> buffer(kBufferSize);
  std::vector<char> tmpfsBuffer(kBufferSize);
  double komuSeconds = 0;
  double tmpfsSeconds = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    int64_t listed = ListKomu(host, volume.directory, &buffer);
    auto middle = std::chrono::steady_clock::now();
    int64_t tmpfsListed = ListTmpfs(&tmpfsBuffer);
    auto end = std::chrono::steady_clock::now();
    if (listed != kEntries || tmpfsListed != kEntries) state.SkipWithError("a listing came out short");
    double ours = std::chrono::duration<double>(middle - begin).count();
    komuSeconds += ours;
    tmpfsSeconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(ours);
  }
  kernel::put_vnode(host.nsid(), volume.directory);
  state.SetItemsProcessed(state.iterations() * kEntries);
  if (komuSeconds > 0) state.counters["vs_tmpfs"] = tmpfsSeconds / komuSeconds;
}

}  // namespace

BENCHMARK(TmpfsGetdents)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(KomuReaddir)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
