// The streaming writer on its own: data fed in pieces of many sizes, plain
// and through zlib, its thresholds, and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "dump/Dump.h"
#include "dump/DumpTestSupport.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

class CompressSomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    path = scratch.File("stream");
    memset(&state, 0, sizeof state);
    state.fileDescriptor = kernel::open(path.c_str(), K_O_WRONLY | K_O_CREAT | K_O_TRUNC, 0600);
    ASSERT_GE(state.fileDescriptor, 0);
    state.inputBuffer = static_cast<uint8_t*>(kernel::malloc(DUMP_BUFFER_SIZE));
    state.outputBuffer = static_cast<uint8_t*>(kernel::malloc(DUMP_BUFFER_SIZE));
    ASSERT_NE(state.inputBuffer, nullptr);
    ASSERT_NE(state.outputBuffer, nullptr);
    kernel::ClearLog();
  }
  void TearDown() override {
    kernel::FailFileWrite(0, 0);
    if (state.zlibStarted) deflateEnd(&state.stream);
    kernel::free(state.inputBuffer);
    kernel::free(state.outputBuffer);
    if (state.fileDescriptor >= 0) kernel::close(state.fileDescriptor);
    EXPECT_EQ(KernelHoldings(), before);
  }

  void StartZlib(int level) {
    state.useZlib = 1;
    state.stream.zalloc = MyAllocForZLib;
    state.stream.zfree = MyFreeForZLib;
    ASSERT_EQ(deflateInit(&state.stream, level), Z_OK);
    state.zlibStarted = 1;
  }

  // Appends bytes to the waiting input (the caller keeps it below the buffer's size).
  void Feed(const std::string& bytes) {
    ASSERT_LE(state.inputCount + static_cast<int32_t>(bytes.size()), DUMP_BUFFER_SIZE);
    memcpy(state.inputBuffer + state.inputCount, bytes.data(), bytes.size());
    state.inputCount += static_cast<int32_t>(bytes.size());
  }

  size_t FileSize() const {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  }

  KernelHoldings before;  // taken before SetUp allocates
  ScratchDirectory scratch;
  std::string path;
  DumpState state;
};

// Half random bytes, half runs of one letter: zlib has something to shrink
// and something it cannot.
std::string TestData(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++)
    data[i] = (i / 4096) % 2 ? static_cast<char>('a' + (i / 8192) % 26) : static_cast<char>(random());
  return data;
}

// Piece sizes chosen around the thresholds: tiny, just under and over 128 KiB,
// and the whole buffer.
const size_t kPieceSizes[] = {1, 5000, 131071, 1, 131072, 70000, 262144, 0, 200000, 99999, 131073, 3};

TEST_F(CompressSomeTest, PiecesOfEverySizeComeOutExactlyPlainAndAtZlibLevels) {
  // -1: plain; otherwise the zlib level. Each case runs in a fresh file.
  const int cases[] = {-1, 0, 1, 6, 9};
  for (int level : cases) {
    SCOPED_TRACE(level);
    TearDown();
    before = KernelHoldings();
    SetUp();
    if (level >= 0) StartZlib(level);
    std::string data = TestData(2000000, 17);
    size_t fed = 0;
    size_t written = 0;
    for (size_t piece : kPieceSizes) {
      // Feed as much of the piece as fits now; the rest waits for the next call.
      size_t room = static_cast<size_t>(DUMP_BUFFER_SIZE - state.inputCount);
      size_t amount = std::min(piece, room);
      Feed(data.substr(fed, amount));
      fed += amount;
      ASSERT_EQ(CompressSome(&state, false), 0);
      EXPECT_LE(state.inputCount, DUMP_WRITE_THRESHOLD);
      EXPECT_LE(state.outputCount, DUMP_WRITE_THRESHOLD);
      size_t size = FileSize();
      if (size != written) {
        EXPECT_GT(size - written, static_cast<size_t>(DUMP_WRITE_THRESHOLD));
      }
      written = size;
      if (level < 0) {
        EXPECT_EQ(written + static_cast<size_t>(state.outputCount + state.inputCount), fed);
      }
    }
    ASSERT_EQ(CompressSome(&state, true), 0);
    EXPECT_EQ(state.inputCount, 0);
    EXPECT_EQ(state.outputCount, 0);
    std::optional<std::string> bytes = ReadHostFile(path);
    ASSERT_TRUE(bytes.has_value());
    if (level < 0) {
      EXPECT_TRUE(*bytes == data.substr(0, fed));
    } else {
      EXPECT_TRUE(Inflate(*bytes) == data.substr(0, fed));
    }
    EXPECT_TRUE(kernel::LogLines().empty());
  }
}

// The finish must not stop while input that did not fit the output buffer
// at once is still waiting.
TEST_F(CompressSomeTest, PlainFinishWritesInputLargerThanTheOutputRoom) {
  std::string data = TestData(100000 + DUMP_BUFFER_SIZE, 3);
  memcpy(state.outputBuffer, data.data(), 100000);
  state.outputCount = 100000;
  Feed(data.substr(100000));
  ASSERT_EQ(CompressSome(&state, true), 0);
  EXPECT_EQ(state.inputCount, 0);
  EXPECT_EQ(state.outputCount, 0);
  EXPECT_TRUE(ReadHostFile(path) == data);
}

TEST_F(CompressSomeTest, BadParametersAreRefusedWithoutWriting) {
  Feed("test.");
  struct Case {
    const char* name;
    void (*spoil)(DumpState*);
  };
  const Case cases[] = {
      {"no input buffer", [](DumpState* s) { s->inputBuffer = nullptr; }},
      {"no output buffer", [](DumpState* s) { s->outputBuffer = nullptr; }},
      {"no file", [](DumpState* s) { s->fileDescriptor = -1; }},
      {"negative input count", [](DumpState* s) { s->inputCount = -1; }},
      {"output count past the buffer", [](DumpState* s) { s->outputCount = DUMP_BUFFER_SIZE + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::ClearLog();
    DumpState spoilt = state;
    c.spoil(&spoilt);
    EXPECT_EQ(CompressSome(&spoilt, true), -1);
    EXPECT_EQ(kernel::LogLines(), std::vector<std::string>{"KOMU:CompressSome: Called with bad parameters."});
  }
  kernel::ClearLog();
  EXPECT_EQ(CompressSome(nullptr, true), -1);
  EXPECT_EQ(kernel::LogLines(), std::vector<std::string>{"KOMU:CompressSome: Called with bad parameters."});
  EXPECT_EQ(FileSize(), 0u);
}

TEST_F(CompressSomeTest, AFailedWriteKeepsItsOutputForALaterCall) {
  std::string data = TestData(3 * 200000, 5);
  kernel::FailFileWrite(2, ENOSPC);
  size_t fed = 0;
  int status = 0;
  while (status == 0 && fed < data.size()) {
    size_t amount = std::min<size_t>(200000, static_cast<size_t>(DUMP_BUFFER_SIZE - state.inputCount));
    Feed(data.substr(fed, amount));
    fed += amount;
    status = CompressSome(&state, false);
  }
  EXPECT_EQ(status, ENOSPC);
  const std::string line = "KOMU:CompressSome: Unable to write to dump file, error code 28 (No space left on device).";
  EXPECT_EQ(kernel::LogLines(), std::vector<std::string>{line});
  // What the first write put out stays; the failed piece is still counted.
  size_t firstPiece = FileSize();
  EXPECT_GT(firstPiece, static_cast<size_t>(DUMP_WRITE_THRESHOLD));
  EXPECT_EQ(firstPiece + static_cast<size_t>(state.outputCount + state.inputCount), fed);
  EXPECT_TRUE(ReadHostFile(path) == data.substr(0, firstPiece));
  // The device has room again: the finish completes the file.
  ASSERT_EQ(CompressSome(&state, true), 0);
  EXPECT_TRUE(ReadHostFile(path) == data.substr(0, fed));
}

TEST_F(CompressSomeTest, AZlibErrorIsReported) {
  // A stream that deflateInit never saw: deflate refuses it (Z_STREAM_ERROR).
  state.useZlib = 1;
  Feed("test.");
  EXPECT_EQ(CompressSome(&state, true), -1);
  EXPECT_EQ(kernel::LogLines(), std::vector<std::string>{"KOMU:CompressSome: zlib error -2 when compressing."});
  EXPECT_EQ(FileSize(), 0u);
}

}  // namespace
