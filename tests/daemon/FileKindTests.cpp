// FIFOs, Unix sockets and device nodes in the volume: made, stated, listed,
// used, renamed, linked and removed as on tmpfs beside it (each scenario must
// leave the same trace there, SharedVolumeFixture.h); the kernel gives them
// their behaviour. Needs root and /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>

#include "SharedVolumeFixture.h"

namespace {

using komutest::kRoot;
using komutest::kUserA;
using komutest::Want;

using DaemonFileKinds = komutest::SharedVolume;

constexpr Want ok = Want::kSucceeds;
constexpr Want fails = Want::kFails;

// Binds a Unix socket at the path in argv[1], connects to it by that path and
// passes a line through; the bound name stays when the program ends.
const char* const kSocketRoundTrip =
    "python3 -c \"import socket, sys\n"
    "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
    "c = socket.socket(socket.AF_UNIX); c.settimeout(10); c.connect(sys.argv[1])\n"
    "a, _ = s.accept(); c.sendall(b'through the socket'); print(a.recv(64).decode())\" ";

// Refuses a connection to the path in argv[1], as a socket nobody listens on does.
const char* const kSocketRefused =
    "python3 -c \"import socket, sys\n"
    "c = socket.socket(socket.AF_UNIX); c.settimeout(10)\n"
    "try:\n    c.connect(sys.argv[1])\nexcept ConnectionRefusedError:\n    print('refused')\" ";

TEST_F(DaemonFileKinds, EachKindIsMadeStatedAndListed) {
  ExpectSameOutcome({
      {kRoot, "mkfifo -m 640 p && mknod c c 1 7 && mknod -m 660 b b 8 3 && mknod big c 511 1048575", ok},
      {kRoot, std::string(kSocketRoundTrip) + "s", ok, "through the socket"},
      {kRoot, "stat -c '%n %F %a %s %t %T %h' b big c p s", ok,
       "b block special file 660 0 8 3 1\nbig character special file 644 0 1ff fffff 1\n"
       "c character special file 644 0 1 7 1\np fifo 640 0 0 0 1\ns socket 755 0 0 0 1"},
      {kRoot, "ls -l | grep -v '^total' | cut -c1-10", ok, "brw-rw----\ncrw-r--r--\ncrw-r--r--\nprw-r-----\nsrwxr-xr-x"},
      {kRoot, "ls -l c b | awk '{print $5 $6}'", ok, "8,3\n1,7"},
      {kRoot, "mkfifo p", fails, "File exists"},
      {kRoot, "mknod c2 p && stat -c %F c2", ok, "fifo"},
      {kUserA, "mknod dev c 1 3", fails, "Operation not permitted"},
      {kUserA, "mkfifo mine && stat -c '%F %u' mine", ok, "fifo 2001"},
  });
}

// The kernel moves the data: a FIFO passes a line between two programs, a
// socket's connections reach whoever binds it; the volume keeps no bytes.
TEST_F(DaemonFileKinds, TheKernelGivesThemTheirBehaviour) {
  ExpectSameOutcome({
      {kRoot, "mkfifo p && (echo 'through the fifo' > p &) && timeout 10 cat p && stat -c %s p", ok,
       "through the fifo\n0"},
      // Both are mounted nodev (a FUSE mount is, unless -o dev): the node is there, its device is not.
      {kRoot, "mknod null c 1 3 && stat -c '%F %t %T' null && echo gone > null", fails,
       "character special file 1 3\nsh: 1: cannot create null: Permission denied"},
      {kRoot, std::string(kSocketRoundTrip) + "s && " + kSocketRefused + "s", ok, "through the socket\nrefused"},
      {kRoot, "rm s && " + std::string(kSocketRoundTrip) + "s", ok, "through the socket"},
  });
}

TEST_F(DaemonFileKinds, RenamedLinkedAndRemovedAsAnyFile) {
  ExpectSameOutcome({
      {kRoot, "mkdir d && mkfifo p && mknod b b 8 1 && mknod c c 4 2 && " + std::string(kSocketRoundTrip) + "s",
       ok},
      {kRoot, "mv p d/p2 && mv b d/ && mv s d/s2 && ls d && stat -c '%F %t %T' d/b", ok,
       "b\np2\ns2\nblock special file 8 1"},
      {kRoot, "ln c c2 && stat -c '%h %F %t %T' c c2 && [ $(stat -c %i c) = $(stat -c %i c2) ] && echo same", ok,
       "2 character special file 4 2\n2 character special file 4 2\nsame"},
      {kRoot, "rm c && stat -c '%h %F %t %T' c2", ok, "1 character special file 4 2"},
      {kRoot, "chmod 600 d/p2 && chown 2001 d/p2 && touch -d @1000000000 d/p2 && stat -c '%a %u %Y' d/p2", ok,
       "600 2001 1000000000"},
      {kRoot, "mknod x p && mv x d/p2 && stat -c %F d/p2", ok, "fifo"},
      {kRoot, "rm d/p2 d/b d/s2 c2 && ls d | wc -l && ls", ok, "0\nd"},
  });
}

}  // namespace
