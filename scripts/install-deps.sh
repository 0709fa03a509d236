#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing komufs needs.
# As root it installs what is missing; otherwise it prints the apt-get line and stops.
set -euo pipefail

packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          zlib1g-dev libfuse3-dev fuse3 clang libclang-rt-dev
          attr acl git stress-ng libcli11-dev nlohmann-json3-dev scdoc man-db
          python3 file dpkg-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "komufs needs these Debian packages; run as root:" >&2
  echo "  $line" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
