// Attributes through fs_entry, in process, against extended attributes on
// tmpfs in the same run: writing and reading one 32-byte attribute on each of
// 100,000 files. The tmpfs lines use setxattr/getxattr ("user.*") by path on
// a directory made for the run under /dev/shm and removed at exit; read the
// results as ratios of the matching lines.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avldup/AVLDupTree.h"
#include "filedata/FileOperations.h"
#include "host/Host.h"
#include "kernel/Harness.h"

namespace {

constexpr int kFiles = 100000;
constexpr size_t kValueSize = 32;
const char* const kAttributeName = "bench";
const char* const kXattrName = "user.bench";

std::vector<char> Value() {
  std::vector<char> value(kValueSize);
  for (size_t i = 0; i < kValueSize; i++) value[i] = static_cast<char>('A' + i);
  return value;
}

// A volume holding kFiles empty files in its root, made once for the run.
struct VolumeFiles {
  komuhost::Volume host;
  std::vector<vnode_id> files;
  VolumeFiles() {
    if (host.Mount("MountDir=/RAM") != B_OK) std::abort();
    files.reserve(kFiles);
    for (int i = 0; i < kFiles; i++) {
      std::string name = "file" + std::to_string(i);
      komuhost::Volume::OpenFile file;
      if (host.Create(host.rootVnid(), name.c_str(), KOMU_O_RDWR, 0644, &file) != B_OK) std::abort();
      files.push_back(file.vnid);
      host.Close(&file);
    }
  }
};
VolumeFiles& Volume() {
  static VolumeFiles* volume = new VolumeFiles();
  return *volume;
}

// kFiles empty files in a tmpfs directory made for the run; removed at exit.
struct TmpfsFiles {
  std::string directory;
  std::vector<std::string> paths;
  bool usable = false;
  TmpfsFiles() {
    char pattern[] = "/dev/shm/komufs-attribute-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    directory = pattern;
    paths.reserve(kFiles);
    for (int i = 0; i < kFiles; i++) {
      std::string path = directory + "/file" + std::to_string(i);
      int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) return;
      close(fd);
      paths.push_back(path);
    }
    usable = true;
  }
  ~TmpfsFiles() {
    for (const std::string& path : paths) unlink(path.c_str());
    if (!directory.empty()) rmdir(directory.c_str());
  }
};
TmpfsFiles& Tmpfs() {
  static TmpfsFiles files;  // destroyed at exit, taking the directory with it
  return files;
}

void AttributeWrite32(benchmark::State& state) {
  VolumeFiles& volume = Volume();
  std::vector<char> value = Value();
  size_t next = 0;
  for (auto _ : state) {
    size_t length = kValueSize;
    if (volume.host.WriteAttr(volume.files[next], kAttributeName, B_RAW_TYPE, value.data(), &length, 0) != B_OK) {
      state.SkipWithError("write_attr failed");
      break;
    }
    next = (next + 1) % volume.files.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// One pass over the files: every write makes a new attribute, as on tmpfs.
BENCHMARK(AttributeWrite32)->Iterations(kFiles);

void AttributeRead32(benchmark::State& state) {
  VolumeFiles& volume = Volume();
  char buffer[kValueSize];
  size_t next = 0;
  for (auto _ : state) {
    size_t length = kValueSize;
    if (volume.host.ReadAttr(volume.files[next], kAttributeName, 0, buffer, &length, 0) != B_OK ||
        length != kValueSize) {
      state.SkipWithError("read_attr failed (run after AttributeWrite32)");
      break;
    }
    benchmark::DoNotOptimize(buffer);
    next = (next + 1) % volume.files.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(AttributeRead32)->Iterations(kFiles);

void TmpfsSetxattr32(benchmark::State& state) {
  TmpfsFiles& tmpfs = Tmpfs();
  if (!tmpfs.usable) {
    state.SkipWithError("no tmpfs directory under /dev/shm");
    return;
  }
  std::vector<char> value = Value();
  size_t next = 0;
  for (auto _ : state) {
    if (setxattr(tmpfs.paths[next].c_str(), kXattrName, value.data(), kValueSize, 0) != 0) {
      state.SkipWithError("setxattr failed (tmpfs without user xattrs?)");
      break;
    }
    next = (next + 1) % tmpfs.paths.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(TmpfsSetxattr32)->Iterations(kFiles);

void TmpfsGetxattr32(benchmark::State& state) {
  TmpfsFiles& tmpfs = Tmpfs();
  if (!tmpfs.usable) {
    state.SkipWithError("no tmpfs directory under /dev/shm");
    return;
  }
  char buffer[kValueSize];
  size_t next = 0;
  for (auto _ : state) {
    if (getxattr(tmpfs.paths[next].c_str(), kXattrName, buffer, kValueSize) != static_cast<ssize_t>(kValueSize)) {
      state.SkipWithError("getxattr failed (run after TmpfsSetxattr32)");
      break;
    }
    benchmark::DoNotOptimize(buffer);
    next = (next + 1) % tmpfs.paths.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(TmpfsGetxattr32)->Iterations(kFiles);

}  // namespace
