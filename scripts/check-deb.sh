#!/usr/bin/env bash
# Checks a komufs Debian package: its control fields, that it holds every
# file `make install` puts in place, and that dpkg installs it into a
# scratch root (its own dpkg database; the dependencies, which the root
# lacks, are checked against the control fields instead) where the tools,
# the library's pkg-config file, the Python module and the pages work.
#
# usage: check-deb.sh PACKAGE.deb
set -euo pipefail

deb=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-deb: $*" >&2; exit 1; }

dpkg-deb --info "$deb" > "$scratch/info"
grep -q '^ Package: komufs$' "$scratch/info" || fail "not the komufs package"
grep -q '^ Depends:.*fuse3' "$scratch/info" || fail "it does not depend on fuse3"
grep -q '^ Depends:.*libc6' "$scratch/info" || fail "its shared library dependencies are missing"

dpkg-deb --contents "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}' | sed 's|^\./|/|' > "$scratch/contents"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for path in /usr/bin/komufs /usr/bin/komu /usr/include/komu.h \
            "/usr/lib/$multiarch/libkomu.so.0.1.0" "/usr/lib/$multiarch/pkgconfig/komu.pc" \
            /usr/lib/python3/dist-packages/komu.py /usr/share/man/man1/komu.1 /usr/share/man/man8/komufs.8 \
            /usr/share/bash-completion/completions/komu /usr/lib/systemd/system/komufs@.service; do
  grep -q "^$path\$" "$scratch/contents" || fail "$path is not in the package"
done
for link in "/usr/sbin/mount.fuse.komufs -> /sbin/mount.fuse3" "/usr/bin/query -> komu" "/usr/bin/rmattr -> komu" \
            "/usr/lib/$multiarch/libkomu.so.0 -> libkomu.so.0.1.0" \
            "/usr/share/bash-completion/completions/query -> komu"; do
  grep -qF "$link" "$scratch/contents" || fail "the link $link is not in the package"
done

# Install into a scratch root with its own, empty dpkg database.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/sbin" "$root/usr/bin"
touch "$root/var/lib/dpkg/status"
# dpkg --root runs maintainer scripts in the root and wants ldconfig and
# start-stop-daemon on its PATH (the package has no scripts).
dpkg --root="$root" --log=/dev/null --force-depends --force-not-root --force-script-chrootless -i "$deb" \
  > "$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg did not install it"; }
dpkg --root="$root" -s komufs | grep -q '^Status: install ok installed' || fail "dpkg does not list it as installed"
dpkg --root="$root" -L komufs | grep -q '/usr/bin/komu$' || fail "dpkg does not list its files"

# What was installed runs.
LD_LIBRARY_PATH="$root/usr/lib/$multiarch" "$root/usr/bin/komu" query --help | grep -q -- '--under' ||
  fail "the installed komu does not run"
"$root/usr/bin/komufs" --help 2>&1 | grep -q 'size=' || fail "the installed komufs does not run"
grep -q "^libdir=\${prefix}/lib/$multiarch" "$root/usr/lib/$multiarch/pkgconfig/komu.pc" || fail "komu.pc points elsewhere"
grep -q "/usr/lib/$multiarch/libkomu.so.0" "$root/usr/lib/python3/dist-packages/komu.py" ||
  fail "the Python module does not name the installed library"
KOMU_LIBRARY="$root/usr/lib/$multiarch/libkomu.so.0" PYTHONPATH="$root/usr/lib/python3/dist-packages" \
  python3 -c 'import komu; assert "int32" in komu.TYPES' || fail "the Python module does not load"
grep -q '^ExecStart=/usr/bin/komufs -f -o ${KOMUFS_OPTIONS} %f$' "$root/usr/lib/systemd/system/komufs@.service" ||
  fail "the unit does not start the installed daemon"
if command -v man > /dev/null; then
  man -l "$root/usr/share/man/man1/komu.1" > /dev/null || fail "komu(1) does not render"
  man -l "$root/usr/share/man/man8/komufs.8" > /dev/null || fail "komufs(8) does not render"
fi
dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless -r komufs > /dev/null 2>&1 ||
  fail "dpkg did not remove it"
[ ! -e "$root/usr/bin/komu" ] || fail "removing it left /usr/bin/komu"
echo "check-deb: $(basename "$deb") is complete and installs"
