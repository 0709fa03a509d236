#!/usr/bin/env bash
# Runs scripts/check-layering.sh on small made-up trees: each case writes one
# include into a core file and states whether the check must pass, and which
# line it must name when it fails.
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layering.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Known upward includes the script allows; a made-up tree holds each of them,
# so that only the case's own line decides.
known_tree() {
  sed -n '/^KNOWN=(/,/^)/s/^  "\([^ ]*\) \([^"]*\)"$/\1 \2/p' "$script" | while read -r file target; do
    mkdir -p "$1/$(dirname "$file")"
    echo "#include \"$target/Any.h\"" >>"$1/$file"
  done
}

# file | line written into it | expect (pass, or the text the report must show)
cases=(
  'namespace/A.cpp|#include "volume/FSO.h"|pass'
  'namespace/A.cpp|#include "namespace/B.h"|pass'
  'addon/FSEntry.cpp|#include "query/QueryOperations.h"|pass'
  'namespace/A.cpp|#include <vector>|pass'
  'volume/FSO.h|#include "namespace/VnodeOperations.h"|volume/FSO.h:1:#include "namespace/VnodeOperations.h"  <- volume/ is below namespace/'
  'filedata/A.cpp|  #  include "listing/X.h"|filedata/A.cpp:1:  #  include "listing/X.h"  <- filedata/ is below listing/'
  'query/A.cpp|#include "addon/X.h"|query/A.cpp:1:#include "addon/X.h"  <- query/ is below addon/'
  'dump/A.cpp|#include "host/Host.h"|dump/A.cpp:1:#include "host/Host.h"  <- dump/ includes host/, which is outside the core'
  'host/A.cpp|#include "volume/HostFacing.h"|pass'
  'daemon/A.cpp|#include "kernel/FSInterface.h"|pass'
  'tools/A.cpp|#include "avldup/AVLDupTree.h"|pass'
  'daemon/A.cpp|#include "host/Host.h"|pass'
  'host/A.cpp|#include "volume/FSO.h"|host/A.cpp:1:#include "volume/FSO.h"  <- host/ includes volume/FSO.h; of the core it may include only volume/HostFacing.h'
  'daemon/A.h|  # include "namespace/StatOperations.h"|daemon/A.h:1:  # include "namespace/StatOperations.h"  <- daemon/ includes namespace/StatOperations.h; of the core it may include only volume/HostFacing.h'
  'control/A.cpp|#include "addon/HostFacing.h"|control/A.cpp:1:#include "addon/HostFacing.h"  <- control/ includes addon/HostFacing.h; of the core it may include only volume/HostFacing.h'
  'tools/A.cpp|#include "query/QueryOperations.h"|tools/A.cpp:1:#include "query/QueryOperations.h"  <- tools/ includes query/QueryOperations.h; of the core it may include only volume/HostFacing.h'
  'host/A.cpp|#include "support/VolumeFixture.h"|host/A.cpp:1:#include "support/VolumeFixture.h"  <- host/ includes support/, which is built on it'
  'host/A.h|#include "tests/support/TestVolume.h"|host/A.h:1:#include "tests/support/TestVolume.h"  <- host/ includes tests/, which is built on it'
  'host/A.cpp|#include "daemon/Session.h"|host/A.cpp:1:#include "daemon/Session.h"  <- host/ includes daemon/, which is built on it'
  'posix/A.cpp|#include "posix/Rules.h"|pass'
  'posix/A.cpp|#include "kernel/Kernel.h"|posix/A.cpp:1:#include "kernel/Kernel.h"  <- posix/ includes kernel/Kernel.h; it may include only posix/'
  'daemon/A.cpp|  status = session.volume.Get(vnid);|pass'
  'daemon/A.cpp|  void* ns = session.volume.ns();|daemon/A.cpp:1:  void* ns = session.volume.ns();  <- daemon/ reaches past the host (ops(), nsid(), ns() or the vnode layer); add a Volume member instead'
  'control/A.cpp|  kernel::get_vnode(nsid, vnid, &node);|control/A.cpp:1:  kernel::get_vnode(nsid, vnid, &node);  <- control/ reaches past the host (ops(), nsid(), ns() or the vnode layer); add a Volume member instead'
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expect <<<"$entry"
  tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  echo "$line" >"$tree/$file"
  known_tree "$tree"
  output=$("$script" "$tree" 2>&1)
  status=$?
  if [ "$expect" = pass ]; then
    if [ $status -ne 0 ]; then echo "FAIL: '$line' in $file was refused: $output"; failures=1; fi
  elif [ $status -eq 0 ]; then
    echo "FAIL: '$line' in $file was accepted"; failures=1
  elif ! grep -qxF -- "$expect" <<<"$output"; then
    echo "FAIL: '$line' in $file: the report lacks the line '$expect': $output"; failures=1
  fi
done

# A known upward include that has gone is reported, so the list cannot go stale.
tree="$work/stale"
mkdir -p "$tree"
known_tree "$tree"
first=$(sed -n '/^KNOWN=(/,/^)/s/^  "\([^ ]*\) .*/\1/p' "$script" | head -n1)
if [ -n "$first" ]; then
  : >"$tree/$first"
  if output=$("$script" "$tree" 2>&1) || ! grep -q 'no longer occurs' <<<"$output"; then
    echo "FAIL: a known include removed from $first was not reported: $output"; failures=1
  fi
fi
exit $failures
