// Fuzzes the mount parameter parser: any text must either be refused with a
// negative status or give the same size in both passes, with every text it
// stores lying inside the argument area measured by the sizing pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "volume/DiskVolume.h"
#include "volume/MountParameters.h"

namespace {

const char kNone[] = "None";

void Require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "MountParametersFuzz: %s\n", what);
    abort();
  }
}

void RequireInside(const char* text, const char* area, size_t size, const char* what) {
  if (text == nullptr) return;
  Require(text >= area && text < area + size, what);
  Require(memchr(text, '\0', area + size - text) != nullptr, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // read up to its first NUL, as mount does
  int32_t sizing = ParseMountCommandArguments(nullptr, text.c_str());
  if (sizing < 0) return 0;
  Require(sizing >= 20, "sizing pass below the spare bytes");

  // Exactly the promised size, so that the sanitizer sees any write past it.
  char* area = static_cast<char*>(malloc(sizing));
  DiskVolume volume{};
  volume.extraSpace = area;
  volume.extraSpaceSize = sizing;
  volume.maxTotalFileSize = DEFAULT_MAX_TOTAL_FILE_SIZE;
  volume.dumpCompressionMethod = kNone;
  volume.dumpZlibCompressionLevel = 6;
  int32_t filling = ParseMountCommandArguments(&volume, text.c_str());
  Require(filling == sizing, "the passes disagree");
  RequireInside(volume.mountParentPath, area, sizing, "MountDir outside the area");
  RequireInside(volume.dumpFilePath, area, sizing, "DumpFilePath outside the area");
  if (volume.dumpCompressionMethod != kNone)
    RequireInside(volume.dumpCompressionMethod, area, sizing, "DumpCompressionMethod outside the area");
  Require(volume.maxTotalFileSize > 0, "limit not positive");
  Require(volume.dumpZlibCompressionLevel >= 0 && volume.dumpZlibCompressionLevel <= 9, "level out of range");
  free(area);
  return 0;
}
