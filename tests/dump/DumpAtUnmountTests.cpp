// The dump file that unmount writes, driven through the host with the mount
// parameters a program would give.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dump/DumpTestSupport.h"
#include "host/Host.h"
#include "host/StateReader.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

// What an empty volume's dump holds: its settings, the root and nothing else.
void ExpectEmptyVolumeDump(const std::string& path) {
  komuhost::DumpTotals totals;
  komuhost::DumpHead head;
  std::string error;
  ASSERT_TRUE(komuhost::ReadDump(path, nullptr, &error, &totals, &head)) << error;
  EXPECT_EQ(totals.objects, 1u);
  EXPECT_EQ(totals.dataBytes, 0u);
  EXPECT_EQ(totals.indices, 0u);
  EXPECT_EQ(head.name, "RAM");
}

bool StartsWithMagic(const std::string& bytes) { return bytes.rfind("KOMUDUMP", 0) == 0; }
const std::string kOldDump = "an older dump, to be kept whole when a new one fails";

class DumpAtUnmount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    kernel::ClearLog();
  }
  void TearDown() override {
    kernel::FailFileWrite(0, 0);
    kernel::HeapFailAllocation(0);
  }

  // Mounts with parameters, runs `beforeUnmount`, unmounts, and checks that
  // the unmount itself was whole whatever the dump did: success, its last
  // line, and the pool, the module, the heap and the files all given back.
  // Answers the log lines of the unmount.
  template <typename Before>
  std::vector<std::string> MountAndUnmount(const std::string& parameters, Before beforeUnmount) {
    int pools = kernel::LivePoolCount();
    int modules = kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME);
    KernelHoldings holdings;
    komuhost::Volume host;
    EXPECT_EQ(host.Mount(parameters), B_OK);
    kernel::ClearLog();
    beforeUnmount();
    EXPECT_EQ(host.Unmount(), B_OK);
    kernel::FailFileWrite(0, 0);
    kernel::HeapFailAllocation(0);
    std::vector<std::string> lines = kernel::LogLines();
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_EQ(lines.back(), "KOMU_unmount exited, return code 0.  Goodbye!");
    }
    EXPECT_EQ(kernel::LivePoolCount(), pools);
    EXPECT_EQ(kernel::ModuleReferenceCount(AREA_MALLOC_MODULE_NAME), modules);
    EXPECT_EQ(KernelHoldings(), holdings);
    return lines;
  }
  std::vector<std::string> MountAndUnmount(const std::string& parameters) {
    return MountAndUnmount(parameters, [] {});
  }

  ScratchDirectory scratch;
};

std::string Parameters(const std::string& dumpPath, const std::string& extra = "") {
  return "MountDir=/RAM\tDumpFilePath=" + dumpPath + extra;
}

TEST_F(DumpAtUnmount, UncompressedMethodsHoldExactlyTheDataInAFreshOrReplacedFile) {
  struct Case {
    const char* extra;  // further parameters
    bool existing;      // a longer file is there before the unmount
  };
  const Case cases[] = {
      {"", false},
      {"", true},
      {"\tDumpCompressionMethod=None", false},
      {"\tDumpCompressionMethod=gzip\tDumpZlibCompressionLevel=9", true},
      {"\tDumpCompressionMethod=zlib", false},
      {"\tDumpCompressionMethod=zlibDeflateX", true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + (c.existing ? " over an existing file" : ""));
    std::string path = scratch.File("plain" + std::to_string(number++));
    if (c.existing) WriteHostFile(path, std::string(100000, 'o'));
    std::vector<std::string> lines = MountAndUnmount(Parameters(path, c.extra));
    EXPECT_EQ(lines.size(), 1u) << "a good dump prints nothing of its own";
    std::optional<std::string> bytes = ReadHostFile(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(StartsWithMagic(*bytes)) << "stored as it is";
    ExpectEmptyVolumeDump(path);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the dump is for its owner only, whatever the umask";
  }
  EXPECT_EQ(scratch.EntryCount(), static_cast<size_t>(number)) << "a temporary file was left";
}

TEST_F(DumpAtUnmount, ZlibStreamInflatesToTheDataAtEveryLevel) {
  // RFC 1950 header: CMF 0x78 (deflate, 32 KiB window); the top two bits of
  // FLG are zlib's level class, which shows that the level reached deflateInit.
  auto levelClass = [](int level) { return level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3; };
  const char* const spellings[] = {"zlibDeflate", "ZLIBDEFLATE", "zlibdeflate"};
  for (int level = -1; level <= 9; level++) {
    std::string extra = std::string("\tDumpCompressionMethod=") + spellings[(level + 1) % 3];
    if (level >= 0) extra += "\tDumpZlibCompressionLevel=" + std::to_string(level);
    SCOPED_TRACE(extra);
    std::string path = scratch.File("zlib" + std::to_string(level + 1));
    WriteHostFile(path, std::string(3000, 'z'));
    std::vector<std::string> lines = MountAndUnmount(Parameters(path, extra));
    EXPECT_EQ(lines.size(), 1u);
    std::optional<std::string> bytes = ReadHostFile(path);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GE(bytes->size(), 2u + 4u);
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[1]) >> 6, levelClass(level < 0 ? 6 : level));
    std::optional<std::string> data = Inflate(*bytes);
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(StartsWithMagic(*data));
    ExpectEmptyVolumeDump(path);
  }
}

TEST_F(DumpAtUnmount, WithoutADumpPathNothingIsOpenedOrAllocated) {
  MountAndUnmount("MountDir=/RAM\tDumpCompressionMethod=zlibDeflate", [] {
    // Armed faults that any dump step would trip over.
    kernel::HeapFailAllocation(1);
    kernel::FailFileWrite(1, EIO);
  });
  // MountAndUnmount disarmed the faults after the unmount; a dump that had
  // run would have consumed them and reported it.
  for (const std::string& line : kernel::LogLines()) {
    EXPECT_EQ(line.find("Dump"), std::string::npos) << line;
    EXPECT_EQ(line.find("CompressSome"), std::string::npos) << line;
  }
  EXPECT_EQ(scratch.EntryCount(), 0u);
}

TEST_F(DumpAtUnmount, FailuresAreReportedAndTheUnmountGoesOn) {
  struct Case {
    const char* name;
    std::string path;
    const char* extra;
    int failWrite;     // errno for the first write, 0: none
    int failHeap;      // the k-th kernel malloc fails, 0: none
    std::string line;  // the dump's one message
  };
  std::string missing = scratch.File("no-such-directory/dump");
  const std::vector<Case> cases = {
      {"missing directory", missing, "", 0, 0,
       "KOMU:DumpFileSystem: Unable to create file \"" + missing + "\", error code 2 (No such file or directory)."},
      {"write error", scratch.File("eio"), "", EIO, 0,
       "KOMU:CompressSome: Unable to write to dump file, error code 5 (Input/output error)."},
      {"write error, zlib", scratch.File("enospc"), "\tDumpCompressionMethod=zlibDeflate", ENOSPC, 0,
       "KOMU:CompressSome: Unable to write to dump file, error code 28 (No space left on device)."},
      {"first buffer", scratch.File("heap1"), "", 0, 1,
       "KOMU:DumpFileSystem: Unable to allocate memory for compression buffers."},
      {"second buffer", scratch.File("heap2"), "\tDumpCompressionMethod=zlibDeflate", 0, 2,
       "KOMU:DumpFileSystem: Unable to allocate memory for compression buffers."},
      {"record buffer", scratch.File("heap3"), "\tDumpCompressionMethod=zlibDeflate", 0, 3,
       "KOMU:DumpFileSystem: Unable to allocate memory for compression buffers."},
  };
  size_t files = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path != missing) {
      WriteHostFile(c.path, kOldDump);
      files++;
    }
    std::vector<std::string> lines = MountAndUnmount(Parameters(c.path, c.extra), [&] {
      if (c.failWrite != 0) kernel::FailFileWrite(1, c.failWrite);
      if (c.failHeap != 0) kernel::HeapFailAllocation(c.failHeap);
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.line);
    // The old dump is whole and no new file was left beside it.
    if (c.path != missing) {
      EXPECT_EQ(ReadHostFile(c.path), kOldDump);
    }
    EXPECT_EQ(scratch.EntryCount(), files);
  }
}

// The daemon runs as root: a target it must not write through or over is
// refused with one line, and what is there (and what a link points at) stays.
TEST_F(DumpAtUnmount, ATargetThatIsNoRegularFileIsRefusedAndLeftAlone) {
  std::string victim = scratch.File("victim"), link = scratch.File("link"), fifo = scratch.File("fifo");
  WriteHostFile(victim, kOldDump);
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {link, "it is a symbolic link"}, {fifo, "it is a FIFO"}, {"/dev/null", "it is not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> lines = MountAndUnmount(Parameters(c.path, "\tDumpCompressionMethod=zlibDeflate"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "KOMU:DumpFileSystem: Refusing to write file \"" + c.path + "\": " + c.why + ".");
  }
  EXPECT_EQ(ReadHostFile(victim), kOldDump);
  struct stat info;
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(scratch.EntryCount(), 3u);
}

TEST_F(DumpAtUnmount, ZlibOutOfMemoryAtEachAllocationFailsTheStartOnly) {
  std::string path = scratch.File("zlib-memory");
  WriteHostFile(path, kOldDump);
  const std::string parameters = Parameters(path, "\tDumpCompressionMethod=zlibDeflate\tDumpZlibCompressionLevel=9");
  // Allocations 1 to 3 are the buffers; from 4 on zlib's own, until a run
  // in which the fault falls after the dump.
  bool reachedTheEnd = false;
  int failures = 0;
  for (int k = 4; k < 20 && !reachedTheEnd; k++) {
    SCOPED_TRACE(k);
    std::vector<std::string> lines =
        MountAndUnmount(parameters, [k] { kernel::HeapFailAllocation(k); });
    std::optional<std::string> bytes = ReadHostFile(path);
    ASSERT_TRUE(bytes.has_value());
    if (lines.size() == 1) {
      ExpectEmptyVolumeDump(path);
      reachedTheEnd = true;
      continue;
    }
    failures++;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("KOMU:MyAllocForZLib: failed to allocate ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("KOMU:DumpFileSystem: deflateInit failed, code -4 (", 0), 0u) << lines[1];
    EXPECT_EQ(*bytes, kOldDump);
    EXPECT_EQ(scratch.EntryCount(), 1u);
  }
  EXPECT_TRUE(reachedTheEnd);
  EXPECT_GT(failures, 0);
}

}  // namespace
