// The two directories of 100,000 files that the benchmarks against tmpfs
// share, each made once per run: one in a mounted komufs volume, one in a
// tmpfs directory under /dev/shm that is removed again when the run ends.
// Both hold the same names ("f000000" to "f099999").
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filedata/FileOperations.h"
#include "host/Host.h"
#include "tests/support/TestVolume.h"

namespace benchdirs {

constexpr int kFiles = 100000;

inline const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    made.reserve(kFiles);
    char name[16];
    for (int i = 0; i < kFiles; i++) {
      snprintf(name, sizeof(name), "f%06d", i);
      made.emplace_back(name);
    }
    return made;
  }();
  return names;
}

// The tmpfs directory, filled once and removed when the run ends.
class TmpfsDirectory {
 public:
  TmpfsDirectory() {
    char pattern[] = "/dev/shm/komu-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string& name : Names()) {
      int file = openat(fd_, name.c_str(), O_CREAT | O_WRONLY, 0644);
      if (file < 0) {
        fd_ = -1;
        return;
      }
      close(file);
    }
  }
  ~TmpfsDirectory() {  // runs at exit
    if (path_.empty()) return;
    for (const std::string& name : Names()) unlinkat(fd_, name.c_str(), 0);
    if (fd_ >= 0) close(fd_);
    rmdir(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

inline TmpfsDirectory& Tmpfs() {
  static TmpfsDirectory directory;
  return directory;
}

// One volume holding the directory "many" of the same files.
struct KomuVolume {
  komutest::TestVolume host;
  vnode_id directory = 0;
  bool ready = false;
  KomuVolume() {
    if (host.Mount("MountDir=/RAM") != B_OK) return;
    if (host.Mkdir(host.rootVnid(), "many", 0755) != B_OK || host.Lookup("many", &directory) != B_OK) return;
    for (const std::string& name : Names()) {
      komuhost::Volume::OpenFile file;
      if (host.Create(directory, name.c_str(), KOMU_O_RDWR, 0644, &file) != B_OK) return;
      host.Close(&file);
    }
    ready = true;
  }
};

inline KomuVolume& Komu() {
  static KomuVolume& volume = *new KomuVolume();  // left mounted: unmounting at exit would race the kernel's statics
  return volume;
}

}  // namespace benchdirs
