// File handles through the mount (name_to_handle_at, open_by_handle_at, as
// NFS servers and backup tools use them): a handle opens its object after
// the kernel has forgotten it, and a handle of a removed object is stale
// even when a new object has taken its place. Each scenario also runs on a
// tmpfs made in the test, the reference. Needs root and /dev/fuse (skipped
// otherwise); open_by_handle_at needs CAP_DAC_READ_SEARCH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "MountFixture.h"

namespace {

using komutest::RunCommand;

// A file handle with room for any file system's.
struct Handle {
  file_handle header;
  unsigned char room[MAX_HANDLE_SZ];
};

bool HandleOf(const std::string& path, Handle* handle) {
  std::memset(handle, 0, sizeof *handle);
  handle->header.handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  return name_to_handle_at(AT_FDCWD, path.c_str(), &handle->header, &mountId, 0) == 0;
}

// The kernel forgets unused names and nodes, so a handle must be resolved by the file system.
bool DropCaches() { return RunCommand("echo 2 > /proc/sys/vm/drop_caches", 20).status == 0; }

// What opening handle under the mount of mountFd gives: the file's content,
// "dir" for a directory, or the error's name.
std::string OpenedBy(int mountFd, Handle& handle, int flags) {
  int fd = open_by_handle_at(mountFd, &handle.header, flags);
  if (fd < 0) return errno == ESTALE ? "ESTALE" : std::string("error: ") + std::strerror(errno);
  struct stat st {};
  std::string what;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    what = "dir";
  } else {
    char buffer[64];
    ssize_t got = read(fd, buffer, sizeof buffer);
    what = got >= 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string("read: ") + std::strerror(errno);
  }
  close(fd);
  return what;
}

class DaemonExportedHandles : public komutest::MountedVolume {
 protected:
  // The outcome of each step of the scenario on the file system at root.
  std::vector<std::string> Scenario(const std::string& root) {
    std::vector<std::string> trace;
    const std::string file = root + "/f";
    const std::string dir = root + "/d";
    const std::string inner = dir + "/g";
    Handle ofFile, ofDir, ofInner;
    bool made = komutest::WriteFile(file, "hello") && mkdir(dir.c_str(), 0755) == 0 &&
                komutest::WriteFile(inner, "inner");
    trace.push_back(made ? "made" : "not made");
    trace.push_back(HandleOf(file, &ofFile) && HandleOf(dir, &ofDir) && HandleOf(inner, &ofInner) ? "handles"
                                                                                                  : "no handles");
    int mountFd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    if (mountFd < 0) return {"cannot open " + root};
    DropCaches();
    trace.push_back("file: " + OpenedBy(mountFd, ofFile, O_RDONLY));
    trace.push_back("dir: " + OpenedBy(mountFd, ofDir, O_RDONLY | O_DIRECTORY));
    trace.push_back("inner: " + OpenedBy(mountFd, ofInner, O_RDONLY));
    // A removed file's handle is stale, also once new files may sit where it was.
    unlink(file.c_str());
    DropCaches();
    trace.push_back("removed: " + OpenedBy(mountFd, ofFile, O_RDONLY));
    for (int i = 0; i < 32; ++i) komutest::WriteFile(root + "/new" + std::to_string(i), "new");
    DropCaches();
    trace.push_back("removed, after new files: " + OpenedBy(mountFd, ofFile, O_RDONLY));
    trace.push_back("inner again: " + OpenedBy(mountFd, ofInner, O_RDONLY));
    close(mountFd);
    return trace;
  }
};

TEST_F(DaemonExportedHandles, HandlesOpenWhatTheyNamedAsOnTmpfs) {
  const std::string tmpfs = directory + "/tmpfs";
  ASSERT_EQ(mkdir(tmpfs.c_str(), 0755), 0);
  ASSERT_EQ(RunCommand("mount -t tmpfs -o size=16m tmpfs " + komutest::Quoted(tmpfs), 20).status, 0);
  std::vector<std::string> reference = Scenario(tmpfs);
  umount2(tmpfs.c_str(), MNT_DETACH);
  // Guards against a reference that fails in some uninteresting way.
  ASSERT_EQ(reference, (std::vector<std::string>{"made", "handles", "file: hello", "dir: dir", "inner: inner",
                                                 "removed: ESTALE", "removed, after new files: ESTALE",
                                                 "inner again: inner"}))
      << "tmpfs, the reference";
  EXPECT_EQ(Scenario(mountPoint), reference) << "komufs";
  EXPECT_EQ(BugLines(), "");
}

// A handle is whatever a caller with CAP_DAC_READ_SEARCH passes in: node
// numbers that the volume never gave out, or gave to an object of another
// generation, are stale, and the daemon serves on.
TEST_F(DaemonExportedHandles, ForgedHandlesAreStale) {
  const std::string file = At("f");
  ASSERT_TRUE(komutest::WriteFile(file, "hello"));
  Handle real;
  ASSERT_TRUE(HandleOf(file, &real)) << std::strerror(errno);
  // FUSE's handle: the node number in two 32-bit words, high first, then the generation.
  ASSERT_EQ(real.header.handle_bytes, 12u) << "the kernel's FUSE handle layout changed";
  uint32_t words[3];
  std::memcpy(words, real.header.f_handle, sizeof words);
  const uint64_t node = uint64_t{words[0]} << 32 | words[1];
  int mountFd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(mountFd, 0);
  ASSERT_TRUE(DropCaches());
  ASSERT_EQ(OpenedBy(mountFd, real, O_RDONLY), "hello");
  struct Forgery {
    const char* what;
    uint64_t node;
    uint32_t generation;
  };
  const Forgery forgeries[] = {
      {"another generation", node, words[2] + 1},
      {"a node number never given out", node + 8 * 1000003, words[2]},
      {"the file's link view", node | 1, words[2]},
      {"an address far outside the volume", 0x7ffffffff000ull, words[2]},
  };
  for (const Forgery& forgery : forgeries) {
    ASSERT_TRUE(DropCaches());
    Handle forged = real;
    const uint32_t forgedWords[3] = {static_cast<uint32_t>(forgery.node >> 32), static_cast<uint32_t>(forgery.node),
                                     forgery.generation};
    std::memcpy(forged.header.f_handle, forgedWords, sizeof forgedWords);
    EXPECT_EQ(OpenedBy(mountFd, forged, O_RDONLY), "ESTALE") << forgery.what;
  }
  ASSERT_TRUE(DropCaches());
  EXPECT_EQ(OpenedBy(mountFd, real, O_RDONLY), "hello") << "the real handle, after the forgeries";
  close(mountFd);
  EXPECT_EQ(BugLines(), "");
}

}  // namespace
