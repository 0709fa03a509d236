#!/usr/bin/env bash
# Keeps the core's layering true: a folder includes only itself and the
# folders below it in ORDER. Lists every #include "folder/..." in the core
# that goes upwards, or to a folder outside the core, and fails if there is one.
#
# It also keeps the host side apart from the core: host/, daemon/, control/,
# tools/ and libkomu/ include of the core only HOST_FACING (the kernel stand-in's
# headers, kernel/FSInterface.h with the fs_entry table among them, are theirs
# to use), and host/ includes neither the test support nor the folders built
# on it.
#
# usage: check-layering.sh [SOURCE_ROOT]   (default: the folder above this script)
set -euo pipefail

# The dependency order, lowest first (README's layout table follows it).
ORDER=(kernel avldup volume attrindex filedata namespace listing query dump addon)

# Upward includes that are known and still to be broken, as "file folder".
# An entry that no longer occurs is reported too, so this list shrinks; it
# is empty now, and a new entry needs a reason written beside it.
KNOWN=(
)

# The folders on the host side of the boundary, and the one core header they may include.
HOST_SIDE=(host posix daemon control tools libkomu)
HOST_FACING=volume/HostFacing.h
# What host/ may not include: the folders that use it, and the test support
# (included as "support/..." from tests/, or by its full path).
ABOVE_HOST=(posix daemon control tools libkomu tests support bench fuzz)

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

declare -A rank
for i in "${!ORDER[@]}"; do rank[${ORDER[$i]}]=$i; done
declare -A known used
for entry in "${KNOWN[@]}"; do known[$entry]=1; done

failed=0
# kernel/ and avldup/ are libraries of their own; the core starts at volume/.
for dir in "${ORDER[@]:2}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    text=${rest#*:}
    target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^/"]*\)\/.*/\1/p' <<<"$text")
    [ -n "$target" ] || continue
    if [ -n "${rank[$target]+set}" ] && [ "${rank[$target]}" -le "${rank[$dir]}" ]; then
      continue
    fi
    if [ -n "${known["$file $target"]+set}" ]; then
      used["$file $target"]=1
      continue
    fi
    if [ -z "${rank[$target]+set}" ]; then
      echo "$hit  <- $dir/ includes $target/, which is outside the core"
    else
      echo "$hit  <- $dir/ is below $target/"
    fi
    failed=1
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]*/' --include='*.h' --include='*.cpp' -r "$dir" || true)
done

# The host side: every quoted include with a folder, as "file:line:text path".
host_side_includes() {
  grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]*/' --include='*.h' --include='*.cpp' -r "$1" |
    while IFS= read -r hit; do
      rest=${hit#*:}
      text=${rest#*:}
      path=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"$text")
      [ -n "$path" ] && echo "$hit"$'\t'"$path"
    done || true
}
declare -A above_host
for dir in "${ABOVE_HOST[@]}"; do above_host[$dir]=1; done
for dir in "${HOST_SIDE[@]}"; do
  [ -d "$dir" ] || continue
  while IFS=$'\t' read -r hit path; do
    [ -n "$hit" ] || continue
    target=${path%%/*}
    if [ -n "${rank[$target]+set}" ] && [ "${rank[$target]}" -ge 2 ] && [ "$path" != "$HOST_FACING" ]; then
      echo "$hit  <- $dir/ includes $path; of the core it may include only $HOST_FACING"
      failed=1
    elif [ "$dir" = host ] && [ -n "${above_host[$target]+set}" ]; then
      echo "$hit  <- host/ includes $target/, which is built on it"
      failed=1
    fi
  done < <(host_side_includes "$dir")
done

# posix/ holds Linux's rules alone: it includes nothing but itself.
if [ -d posix ]; then
  while IFS=$'\t' read -r hit path; do
    [ -n "$hit" ] || continue
    if [ "${path%%/*}" != posix ]; then
      echo "$hit  <- posix/ includes $path; it may include only posix/"
      failed=1
    fi
  done < <(host_side_includes posix)
fi

# The host boundary is closed: above host/, nothing calls the slots or the
# kernel's vnode layer directly, or asks a Volume for its slot table or
# namespace id; every call goes through a Volume member, in its call scope.
for dir in daemon control tools; do
  [ -d "$dir" ] || continue
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    echo "$hit  <- $dir/ reaches past the host (ops(), nsid(), ns() or the vnode layer); add a Volume member instead"
    failed=1
  done < <(grep -nE '\.(ops|nsid|ns)\(\)|kernel::(get_vnode|put_vnode|new_vnode|remove_vnode)' --include='*.h' --include='*.cpp' -r "$dir" || true)
done

for entry in "${KNOWN[@]}"; do
  if [ -z "${used[$entry]+set}" ]; then
    echo "check-layering.sh: \"$entry\" is listed as a known upward include but no longer occurs; remove it from KNOWN"
    failed=1
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "check-layering.sh: the layering is broken; the order, lowest first: ${ORDER[*]}" >&2
  exit 1
fi
