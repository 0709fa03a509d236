// Helpers of the dump tests: a scratch directory on the host, reading and
// inflating what the dump wrote, and a snapshot of what a dump may take from
// the kernel (heap blocks, open files), which must be back after every dump.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Harness.h"

class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/komufs-dump-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  size_t EntryCount() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      (void)entry;
      count++;
    }
    return count;
  }

 private:
  std::string path_;
};

// The file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> ReadHostFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  std::fclose(file);
  return bytes;
}

inline void WriteHostFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

// Inflates one complete zlib stream (header and Adler-32 checked by zlib);
// nothing when the bytes are not exactly one valid stream.
inline std::optional<std::string> Inflate(const std::string& compressed) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::vector<char> chunk(65536);
  int answer;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    answer = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
  } while (answer == Z_OK);
  bool complete = answer == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

// What a dump takes from the kernel; equal before and after every dump.
struct KernelHoldings {
  long heapBlocks = kernel::HeapBlocksInUse();
  int openFiles = kernel::OpenFileCount();
  bool operator==(const KernelHoldings&) const = default;
};

inline void PrintTo(const KernelHoldings& h, std::ostream* os) {
  *os << "{heap blocks " << h.heapBlocks << ", open files " << h.openFiles << "}";
}
