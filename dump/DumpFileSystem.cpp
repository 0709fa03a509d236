// Writing the dump file at unmount (see Dump.h).
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "dump/Dump.h"
#include "dump/DumpVolume.h"
#include "kernel/Kernel.h"
#include "volume/HostFacing.h"

// Produces one complete dump at a path, either the volume's own dump path or one the caller names.
// DumpVolumeToPath opens a replacement file, takes the buffers, starts zlib if the volume's method
// asks for it and lets DumpVolumeContents feed the records through a DumpRecordWriter. Once the
// open has been tried, each exit goes through EndDump, which reads from the DumpState how far the
// setup came and puts the new file in place only for a result of 0.
const char g_ZlibDumpMethodName[] = "zlibDeflate";

namespace {

const char* ZlibMessage(const z_stream& stream) { return stream.msg != nullptr ? stream.msg : "?"; }

// Gives back everything the dump took, in reverse order. A dump whose writing
// succeeded (result 0) is synced and renamed over the target; any other is
// removed with the close, so the target stays as it was. The final result.
int EndDump(DumpState* state, const char* path, int result) {
  // Set only after deflateInit succeeded, so a dump that failed earlier never ends an
  // uninitialised stream. A deflateEnd error is reported but leaves the result alone.
  if (state->zlibStarted) {
    int answer = deflateEnd(&state->stream);
    // Z_DATA_ERROR says the stream was ended before its finish (after a
    // failed write); the memory is released all the same.
    if (answer != Z_OK)
      kernel::dprintf("KOMU:DumpFileSystem: deflateEnd failed, code %d (%s).\n", answer,
                      ZlibMessage(state->stream));
    state->zlibStarted = 0;
  }
  kernel::free(state->outputBuffer);
  kernel::free(state->inputBuffer);
  state->outputBuffer = nullptr;
  state->inputBuffer = nullptr;
  if (state->fileDescriptor >= 0) {
    // EINVAL and EROFS only say that the file cannot be synced; its data
    // went where it goes.
    if (result == 0 && kernel::fsync(state->fileDescriptor) != 0 && kernel::errnoValue() != EINVAL &&
        kernel::errnoValue() != EROFS) {
      result = kernel::errnoValue();
      kernel::dprintf("KOMU:DumpFileSystem: Unable to sync file \"%s\", error code %d (%s).\n",
                      path, result, kernel::strerror(result));
    }
    // The commit needs the descriptor, so it comes before the close. A failed sync has already
    // made result nonzero and skips it, leaving the old dump at the path.
    if (result == 0 && kernel::commit_replacement(state->fileDescriptor) != 0) {
      result = kernel::errnoValue();
      kernel::dprintf("KOMU:DumpFileSystem: Unable to replace file \"%s\", error code %d (%s).\n",
                      path, result, kernel::strerror(result));
    }
    // By now the replacement is either committed or given up, so a close error is only reported
    // and does not change the result.
    if (kernel::close(state->fileDescriptor) != 0) {
      int error = kernel::errnoValue();
      kernel::dprintf("KOMU:DumpFileSystem: Unable to close file \"%s\", error code %d (%s).\n",
                      path, error, kernel::strerror(error));
    }
    state->fileDescriptor = -1;
  }
  return result;
}

int StartZlib(DumpState* state) {
  // deflateInit reads these three fields, so they must be set before it runs.
  state->stream.zalloc = MyAllocForZLib;
  state->stream.zfree = MyFreeForZLib;
  state->stream.opaque = nullptr;
  int answer = deflateInit(&state->stream, state->volume->dumpZlibCompressionLevel);
  if (answer != Z_OK) {
    kernel::dprintf("KOMU:DumpFileSystem: deflateInit failed, code %d (%s).\n", answer,
                    ZlibMessage(state->stream));
    return -1;
  }
  state->zlibStarted = 1;
  return 0;
}

}  // namespace

int DumpFileSystem(DiskVolume* volume) {
  if (volume->dumpFilePath == nullptr) return 0;
  return DumpVolumeToPath(volume, volume->dumpFilePath);
}

int DumpVolumeToPath(DiskVolume* volume, const char* path) {
  DumpState state;
  memset(&state, 0, sizeof state);
  state.volume = volume;
  // Zeroing made the pointers null and the flags clear, but 0 is a valid descriptor; -1 tells
  // EndDump there is no file to close.
  state.fileDescriptor = -1;

  const char* refusal = nullptr;
  state.fileDescriptor = kernel::open_replacement(path, &refusal);
  if (state.fileDescriptor < 0) {
    // Taken before the reports below, since a later call may change errno.
    int result = kernel::errnoValue();
    if (refusal != nullptr)
      kernel::dprintf("KOMU:DumpFileSystem: Refusing to write file \"%s\": %s.\n", path, refusal);
    else
      kernel::dprintf("KOMU:DumpFileSystem: Unable to create file \"%s\", error code %d (%s).\n",
                      path, result, kernel::strerror(result));
    state.fileDescriptor = -1;
    return EndDump(&state, path, result);
  }
  state.inputBuffer = static_cast<uint8_t*>(kernel::malloc(DUMP_BUFFER_SIZE));
  state.outputBuffer = static_cast<uint8_t*>(kernel::malloc(DUMP_BUFFER_SIZE));
  if (state.inputBuffer == nullptr || state.outputBuffer == nullptr) {
    kernel::dprintf("KOMU:DumpFileSystem: Unable to allocate memory for compression buffers.\n");
    return EndDump(&state, path, B_NO_MEMORY);
  }
  DumpRecordWriter writer;
  // A failed start leaves no record buffer behind, so only the exits after this one release the
  // writer.
  if (!DumpRecordWriterStart(&writer, &state)) return EndDump(&state, path, B_NO_MEMORY);
  // Any other method name means the data is copied uncompressed; "ZLIBDEFLATE" still selects zlib.
  state.useZlib = strcasecmp(volume->dumpCompressionMethod, g_ZlibDumpMethodName) == 0 ? 1 : 0;
  if (state.useZlib && StartZlib(&state) != 0) {
    DumpRecordWriterRelease(&writer);
    return EndDump(&state, path, -1);
  }
  int result = DumpVolumeContents(&writer, volume);
  DumpRecordWriterRelease(&writer);
  return EndDump(&state, path, result);
}

int KOMU_write_dump(void* ns, const char* path) {
  auto* volume = static_cast<DiskVolume*>(ns);
  // A missing path is an error here, while DumpFileSystem takes an unset one to mean that no dump
  // is wanted.
  if (!IsValidVolume(volume) || path == nullptr) {
    kernel::dprintf("KOMU_write_dump: invalid input disk volume pointer $%X or path.\n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(volume)));
    return -1;
  }
  return DumpVolumeToPath(volume, path);
}
