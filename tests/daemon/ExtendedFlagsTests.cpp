// chattr's flags through their extended form (FS_IOC_FSGETXATTR and
// FS_IOC_FSSETXATTR, as xfs_io uses them), and what an immutable or
// append-only file refuses to fallocate and copy_file_range. Each scenario
// runs on komufs and on a tmpfs and must leave the same trace (see
// SharedVolumeFixture.h). Needs root and /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>

#include <string>

#include "SharedVolumeFixture.h"

namespace {

using komutest::kRoot;
using komutest::kUserA;
using komutest::Want;

using DaemonExtendedFlags = komutest::SharedVolume;

constexpr Want ok = Want::kSucceeds;
constexpr Want fails = Want::kFails;

// xflags FILE [XFLAGS [PROJID]]: prints the file's extended flags, or sets
// them (hexadecimal) first. The fsxattr record: xflags, extsize, nextents,
// projid, cowextsize and 8 bytes of padding.
const std::string kXflags = R"(python3 -c '
import fcntl, os, struct, sys
GET, SET = 0x801c581f, 0x401c5820
fd = os.open(sys.argv[1], os.O_RDONLY)
if len(sys.argv) > 2:
    projid = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    fcntl.ioctl(fd, SET, struct.pack("<IIIII8x", int(sys.argv[2], 16), 0, 0, projid, 0))
record = bytearray(28)
fcntl.ioctl(fd, GET, record)
print("xflags %x" % struct.unpack("<I", record[:4])[0])
' )";

// changes XFLAGS: with a file descriptor of f opened for writing before the
// flags are set (so that the open itself is no test), sets XFLAGS
// (hexadecimal), tries fallocate in three modes and copy_file_range into
// f, prints what each did, and clears the flags again. No copy into an
// append-only file: Linux lets one through a descriptor opened before the
// flag was set, the daemon (which sees no opens) refuses it as it refuses a
// write there that does not go to the end.
const std::string kChanges = R"(python3 -c '
import ctypes, errno, fcntl, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
SET = 0x401c5820
fd = os.open("f", os.O_RDWR)
source = os.open("source", os.O_RDONLY)
fcntl.ioctl(fd, SET, struct.pack("<IIIII8x", int(sys.argv[1], 16), 0, 0, 0, 0))
for name, mode in (("allocate", 0), ("keep size", 1), ("punch", 3)):
    result = libc.fallocate(fd, mode, ctypes.c_long(0), ctypes.c_long(8192))
    print(name, "done" if result == 0 else errno.errorcode[ctypes.get_errno()])
try:
    if int(sys.argv[1], 16) & 0x10 == 0:
        os.copy_file_range(source, fd, 5, 0, 0)
        print("copy done")
except OSError as error:
    print("copy", errno.errorcode[error.errno])
fcntl.ioctl(fd, SET, struct.pack("<IIIII8x", 0, 0, 0, 0, 0))
' )";

TEST_F(DaemonExtendedFlags, XflagsSetTheFlagsChattrShows) {
  ExpectSameOutcome({
      {kRoot, "touch f && " + kXflags + " f", ok, "xflags 0"},
      {kRoot, kXflags + " f 8 && lsattr f", ok, "xflags 8"},              // immutable
      {kRoot, "echo x > f", fails, "Operation not permitted"},
      {kRoot, kXflags + " f 10 && lsattr f", ok, "xflags 10"},            // append-only
      {kRoot, "echo x >> f && cat f", ok, "x"},
      {kRoot, kXflags + " f c0 && lsattr f", ok, "xflags c0"},            // nodump, noatime
      {kRoot, kXflags + " f 20", fails, "Operation not supported"},       // sync: not kept
      {kRoot, kXflags + " f 0 7", fails, "Operation not supported"},      // a project
      {kUserA, "touch mine && " + kXflags + " mine 40 && lsattr mine", ok, "xflags 40"},
      {kUserA, kXflags + " mine 8", fails, "Operation not permitted"},   // needs CAP_LINUX_IMMUTABLE
      {kRoot, kXflags + " f 0 && " + kXflags + " mine 0 && rm f mine", ok},
  });
}

// An immutable file takes no fallocate and no copy into it; an append-only
// one may only grow its reservation.
TEST_F(DaemonExtendedFlags, ImmutableAndAppendOnlyFilesRefuseChanges) {
  ExpectSameOutcome({
      {kRoot, "head -c 4096 /dev/zero > f && echo data > source && " + kChanges + " 8", ok, "allocate EPERM"},
      {kRoot, kChanges + " 10", ok, "keep size done"},
      {kRoot, kChanges + " 0", ok, "copy done"},
  });
}

// A change of flags moves the status change date, by either ioctl (the
// pause lets a coarse clock tick between the two dates).
TEST_F(DaemonExtendedFlags, ChangingFlagsMovesTheChangeDate) {
  const std::string moved = R"(a=$(stat -c %z g) && sleep 0.05 && )";
  const std::string check = R"( && b=$(stat -c %z g) && if [ "$a" != "$b" ]; then echo moved; else echo kept; fi)";
  ExpectSameOutcome({
      {kRoot, "touch g && " + moved + "chattr +A g" + check, ok, "moved"},
      {kRoot, moved + kXflags + " g 40 >/dev/null" + check, ok, "moved"},
      {kRoot, moved + "lsattr g >/dev/null" + check, ok, "kept"},
  });
}

}  // namespace
