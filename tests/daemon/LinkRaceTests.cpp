// One process makes F, writes it, links L to it and unlinks F (the file then
// takes over L's name) and L, in a loop; three read F and L and readlink(L)
// meanwhile. A name that exists must open, on komufs as on a tmpfs made in
// the test beside it: the readers may find a name missing (ENOENT) or not a
// link (EINVAL from readlink), never anything else. Needs root and
// /dev/fuse (skipped otherwise, see MountFixture.h).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MountFixture.h"

namespace {

using komutest::RunCommand;

constexpr auto kLoopTime = std::chrono::seconds(3);
constexpr int kReaders = 3;

// What the readers met, by call and errno.
struct Errors {
  std::mutex mutex;
  std::map<std::string, long> counts;
  void Note(const char* call, int error) {
    std::lock_guard<std::mutex> lock(mutex);
    counts[std::string(call) + ": " + std::strerror(error)]++;
  }
  std::string Text() {
    std::string text;
    for (const auto& [what, count] : counts) text += what + " x" + std::to_string(count) + "\n";
    return text;
  }
};

// Runs the loop in directory; answers the readers' unexpected errors, and
// in *reads how many opens and readlinks succeeded.
std::string RunLinkLoop(const std::string& directory, long* reads, long* writerFailures) {
  const std::string f = directory + "/F";
  const std::string l = directory + "/L";
  const auto end = std::chrono::steady_clock::now() + kLoopTime;
  std::atomic<long> succeeded{0};
  std::atomic<long> failedWrites{0};
  Errors errors;
  std::thread writer([&] {
    while (std::chrono::steady_clock::now() < end) {
      int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || write(fd, "hello", 5) != 5) failedWrites++;
      if (fd >= 0) close(fd);
      if (link(f.c_str(), l.c_str()) != 0) failedWrites++;
      if (unlink(f.c_str()) != 0) failedWrites++;
      if (unlink(l.c_str()) != 0) failedWrites++;
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&] {
      char buffer[4096];
      while (std::chrono::steady_clock::now() < end) {
        for (const std::string* path : {&f, &l}) {
          int fd = open(path->c_str(), O_RDONLY);
          if (fd < 0) {
            if (errno != ENOENT) errors.Note(path == &f ? "open F" : "open L", errno);
            continue;
          }
          if (read(fd, buffer, sizeof(buffer)) < 0) errors.Note("read", errno);
          close(fd);
          succeeded++;
        }
        if (readlink(l.c_str(), buffer, sizeof(buffer)) >= 0) {
          succeeded++;
        } else if (errno != ENOENT && errno != EINVAL) {
          errors.Note("readlink L", errno);
        }
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  *reads = succeeded.load();
  *writerFailures = failedWrites.load();
  return errors.Text();
}

class LinkRace : public komutest::MountedVolume {};

TEST_F(LinkRace, ReadersOfNamesThatComeAndGoMeetOnlyMissingNames) {
  const std::string tmpfs = directory + "/tmpfs";
  ASSERT_EQ(mkdir(tmpfs.c_str(), 0755), 0);
  ASSERT_EQ(RunCommand("mount -t tmpfs -o size=16m tmpfs " + komutest::Quoted(tmpfs), 20).status, 0);
  long tmpfsReads = 0, tmpfsWriterFailures = 0;
  std::string tmpfsErrors = RunLinkLoop(tmpfs, &tmpfsReads, &tmpfsWriterFailures);
  umount2(tmpfs.c_str(), MNT_DETACH);
  EXPECT_EQ(tmpfsErrors, "") << "the reference itself";
  EXPECT_EQ(tmpfsWriterFailures, 0);

  long reads = 0, writerFailures = 0;
  std::string errors = RunLinkLoop(mountPoint, &reads, &writerFailures);
  EXPECT_EQ(errors, "") << "after " << reads << " good reads (tmpfs: " << tmpfsReads << ")";
  EXPECT_EQ(writerFailures, 0);
  EXPECT_GT(reads, 0);
  RecordProperty("komufs_reads", std::to_string(reads));
  RecordProperty("tmpfs_reads", std::to_string(tmpfsReads));
}

}  // namespace
