// The small services: log, caller identity, atomic add, paths, file calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

// Exercises the host's small services through their public calls, mostly by comparing a result
// with the state read back afterwards. The captured log, the sinks and the caller identity outlive
// a single call, so the tests that count captured lines clear the log first, and those that
// install a sink or set an identity undo it before they end.
TEST(Log, StoresOneLinePerCallWithoutItsNewline) {
  kernel::ClearLog();
  kernel::dprintf("KOMU:Test %s $%X\n", "value", 0xABCu);
  kernel::dprintf("no newline %d", 7);
  // A long argument must arrive whole: the stored line is "long " plus 3000 characters, 3005 in
  // all, with only the newline gone.
  std::string longText(3000, 'y');
  kernel::dprintf("long %s\n", longText.c_str());
  std::vector<std::string> lines = kernel::LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "KOMU:Test value $ABC");
  EXPECT_EQ(lines[1], "no newline 7");
  EXPECT_EQ(lines[2], "long " + longText);
  kernel::ClearLog();
  EXPECT_TRUE(kernel::LogLines().empty());
}

TEST(Log, SinkSeesEveryLineUntilRemoved) {
  std::vector<std::string> seen;
  kernel::SetLogSink([&](const std::string& line) { seen.push_back(line); });
  kernel::dprintf("first\n");
  // The debugger call returns instead of stopping the test, and its message goes through the same
  // sink. Only the message is searched for below, so text around it may change.
  EXPECT_EQ(kernel::kernel_debugger("stop here"), 0);
  // The sink holds a reference to the local vector, so it must be removed before the test returns.
  // The line logged next must leave the count at 2.
  kernel::SetLogSink(nullptr);
  kernel::dprintf("after\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "first");
  EXPECT_NE(seen[1].find("stop here"), std::string::npos);
}

// A sink that learns the format tells lines of one call site apart from
// their text; the kernel's own capture keeps every line as before.
TEST(Log, AFormatSinkGetsEachLineWithItsFormat) {
  kernel::ClearLog();
  std::vector<std::pair<std::string, std::string>> seen;
  kernel::SetLogSinkWithFormat(
      [&](const std::string& line, const char* format) { seen.emplace_back(line, format); });
  kernel::dprintf("KOMU_walk: %s not found (%d).\n", "a", 1);
  kernel::dprintf("KOMU_walk: %s not found (%d).\n", "b", 2);
  kernel::dprintf("plain\n");
  kernel::SetLogSinkWithFormat(nullptr);
  kernel::dprintf("after\n");
  using Seen = std::pair<std::string, std::string>;
  // The line loses its newline but the format keeps it. The first two entries differ in text and
  // share one format, which is what identifies their call site.
  EXPECT_EQ(seen, (std::vector<Seen>{{"KOMU_walk: a not found (1).", "KOMU_walk: %s not found (%d).\n"},
                                     {"KOMU_walk: b not found (2).", "KOMU_walk: %s not found (%d).\n"},
                                     {"plain", "plain\n"}}));
  // Three lines were logged with the sink in place and one after its removal; the capture holds
  // all four.
  EXPECT_EQ(kernel::LogLines().size(), 4u);
}

TEST(Log, DriverSymbolsAnswerZeroAndLogNothing) {
  kernel::ClearLog();
  EXPECT_EQ(kernel::load_driver_symbols("KOMUv0"), 0);
  EXPECT_TRUE(kernel::LogLines().empty());
}

TEST(Identity, IsPerThreadAndScoped) {
  EXPECT_EQ(kernel::geteuid(), 0u);
  EXPECT_EQ(kernel::getegid(), 0u);
  {
    kernel::ScopedIdentity outer(1000, 100);
    EXPECT_EQ(kernel::geteuid(), 1000u);
    EXPECT_EQ(kernel::getegid(), 100u);
    {
      kernel::ScopedIdentity inner(2000, 200);
      EXPECT_EQ(kernel::geteuid(), 2000u);
    }
    // Leaving the inner scope brings back the identity it replaced, 1000 and 100, not root.
    EXPECT_EQ(kernel::geteuid(), 1000u);
    EXPECT_EQ(kernel::getegid(), 100u);
    // Starts at 99, a value no identity here uses, so the check for 0 fails if the thread never
    // stores its answer. The join comes before the read.
    uid_t otherThreadUid = 99;
    std::thread([&] { otherThreadUid = kernel::geteuid(); }).join();
    EXPECT_EQ(otherThreadUid, 0u);  // a new thread starts as root
  }
  EXPECT_EQ(kernel::geteuid(), 0u);
  // Unlike the scoped form, this stays in force on the thread until set again, hence the reset to
  // root at the end.
  kernel::SetCallerIdentity(5, 6);
  EXPECT_EQ(kernel::geteuid(), 5u);
  EXPECT_EQ(kernel::getegid(), 6u);
  kernel::SetCallerIdentity(0, 0);
}

TEST(AtomicAdd, AnswersTheOldValue) {
  volatile int32_t word = 40;
  EXPECT_EQ(kernel::atomic_add(&word, 2), 40);
  // The word is 42 after the first add; this call answers 42 and leaves 42 - 50 = -8.
  EXPECT_EQ(kernel::atomic_add(&word, -50), 42);
  EXPECT_EQ(word, -8);
}

TEST(Paths, NewPathCopiesTheText) {
  char text[] = "/boot/home/target";
  char* copy = nullptr;
  ASSERT_EQ(kernel::new_path(text, &copy), B_OK);
  // Changes the source after the copy was made. Had the call kept a pointer to this array, the
  // text would now read "/Xoot/home/target".
  text[1] = 'X';
  EXPECT_STREQ(copy, "/boot/home/target");
  kernel::free_path(copy);
  EXPECT_EQ(kernel::new_path(nullptr, &copy), B_BAD_VALUE);
}

TEST(FileCalls, WriteTheWholeBufferAndReportErrors) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/komufs-kernel-XXXXXX";
  int scratch = mkstemp(path);
  ASSERT_GE(scratch, 0);
  ::close(scratch);
  int fd = kernel::open(path, K_O_WRONLY | K_O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string data(100000, 'd');
  EXPECT_EQ(kernel::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(kernel::fsync(fd), 0);
  EXPECT_EQ(kernel::close(fd), 0);
  FILE* check = std::fopen(path, "rb");
  ASSERT_NE(check, nullptr);
  // The position at the end of the file is its size, which shows that all 100000 bytes arrived.
  std::fseek(check, 0, SEEK_END);
  EXPECT_EQ(std::ftell(check), 100000);
  std::fclose(check);
  std::remove(path);

  // The create flag can make the file but not its missing directory, so this fails with ENOENT.
  EXPECT_LT(kernel::open("/nonexistent-dir/x", K_O_WRONLY | K_O_CREAT, 0600), 0);
  EXPECT_EQ(kernel::errnoValue(), ENOENT);
  EXPECT_STRNE(kernel::strerror(ENOENT), "");
  void* heap = kernel::malloc(64);
  ASSERT_NE(heap, nullptr);
  kernel::free(heap);
}

// Reads a whole host file.
std::string FileText(const char* path) {
  std::string text;
  FILE* file = std::fopen(path, "rb");
  // A marker rather than an empty string, so that a file that can't be opened is not mistaken for
  // an empty one.
  if (file == nullptr) return "<missing>";
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  std::fclose(file);
  return text;
}

TEST(FileCalls, OpenTranslatesThePlatformFlagsAndRefusesOthers) {
  char path[] = "/tmp/komufs-kernel-XXXXXX";
  int scratch = mkstemp(path);
  ASSERT_GE(scratch, 0);
  ASSERT_EQ(::write(scratch, "old contents", 12), 12);
  ::close(scratch);

  struct Case {
    int flags;
    bool opens;
    const char* after;  // the file's contents after writing "new" (when it opens)
  };
  // The order matters, since each case starts from what the last one left. Writing "new" over "old
  // contents" replaces three bytes and gives "new contents"; appending then gives "new
  // contentsnew"; truncating first leaves just "new". The refused cases come last and must not
  // change that.
  const Case cases[] = {
      {K_O_WRONLY, true, "new contents"},                              // no truncation
      {K_O_WRONLY | K_O_APPEND | K_O_TEXT, true, "new contentsnew"},
      {K_O_WRONLY | K_O_CREAT | K_O_TRUNC | K_O_BINARY, true, "new"},  // 0x8601
      {K_O_WRONLY | K_O_CREAT | K_O_EXCL, false, nullptr},             // exists
      {K_O_ACCMODE, false, nullptr},                                   // no such access mode
      {K_O_WRONLY | 0x10000, false, nullptr},                          // unknown bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    int before = kernel::OpenFileCount();
    int fd = kernel::open(path, c.flags, 0666);
    if (!c.opens) {
      EXPECT_LT(fd, 0);
      // The exclusive create fails because the file exists; the other two refusals are for the
      // flags themselves, so they answer EINVAL.
      EXPECT_EQ(kernel::errnoValue(), (c.flags & K_O_EXCL) ? EEXIST : EINVAL);
      EXPECT_EQ(kernel::OpenFileCount(), before);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kernel::OpenFileCount(), before + 1);
    EXPECT_EQ(kernel::write(fd, "new", 3), 3);
    EXPECT_EQ(kernel::close(fd), 0);
    EXPECT_EQ(kernel::OpenFileCount(), before);
    EXPECT_EQ(FileText(path), c.after);
  }
  EXPECT_EQ(FileText(path), "new");
  std::remove(path);
}

TEST(FileCalls, WriteAndHeapFaultsHitTheChosenCallOnly) {
  char path[] = "/tmp/komufs-kernel-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Counts from here: the second write fails and the third works again, so the file ends as "abef"
  // with nothing of "cd".
  kernel::FailFileWrite(2, ENOSPC);
  EXPECT_EQ(kernel::write(fd, "ab", 2), 2);
  EXPECT_EQ(kernel::write(fd, "cd", 2), -1);
  EXPECT_EQ(kernel::errnoValue(), ENOSPC);
  EXPECT_EQ(kernel::write(fd, "ef", 2), 2);
  ::close(fd);
  EXPECT_EQ(FileText(path), "abef");
  std::remove(path);

  long blocks = kernel::HeapBlocksInUse();
  kernel::HeapFailAllocation(2);
  void* first = kernel::malloc(16);
  void* second = kernel::malloc(16);
  void* third = kernel::malloc(16);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  // The refused allocation isn't counted, so three requests add two blocks.
  EXPECT_EQ(kernel::HeapBlocksInUse(), blocks + 2);
  kernel::free(first);
  // This pointer is null. Freeing it must leave the count alone, or the total would not come back
  // to its starting value.
  kernel::free(second);
  kernel::free(third);
  EXPECT_EQ(kernel::HeapBlocksInUse(), blocks);
}

}  // namespace
