#!/usr/bin/env bash
# The Debian packages of a build tree: made with cpack, each holds what it must where
# Debian wants it, lintian finds no error in them (its warnings are printed), and the
# tool and the Python module, unpacked with the library, run from the package tree.
# usage: check-packages.sh BUILD_DIR MULTIARCH VERSION
# In a cross build VREL_TEST_LAUNCHER holds the emulator command the tool runs under.
set -euo pipefail
build=$1 multiarch=$2 version=$3
read -r -a launch <<<"${VREL_TEST_LAUNCHER:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
lib=usr/lib/$multiarch
while read -r package path; do
  deb=$work/${package}_${version}-1_*.deb
  # shellcheck disable=SC2086
  check "$package holds /$path" bash -c "dpkg-deb -c $deb | awk '{print \$6}' | grep -qx './$path'"
done <<TABLE
libvrel1.1 $lib/libvrel.so.1.1.0
libvrel1.1 $lib/libvrel.so.1.1
libvrel1.1 usr/share/doc/libvrel1.1/copyright
libvrel1.1 usr/share/doc/libvrel1.1/changelog.Debian.gz
libvrel-dev $lib/libvrel.so
libvrel-dev $lib/pkgconfig/vrel.pc
libvrel-dev $lib/cmake/vrel/vrelConfig.cmake
libvrel-dev usr/include/vrel.h
libvrel-dev usr/share/doc/libvrel-dev/copyright
libvrel-dev usr/share/doc/libvrel-dev/changelog.Debian.gz
vrel-tools usr/bin/vrel
vrel-tools usr/bin/vrel-oss-server
vrel-tools usr/share/man/man1/vrel.1.gz
vrel-tools usr/share/man/man1/vrel-oss-server.1.gz
vrel-tools usr/share/bash-completion/completions/vrel
vrel-tools usr/share/doc/vrel-tools/copyright
vrel-tools usr/share/doc/vrel-tools/changelog.Debian.gz
vrel-mount usr/bin/vrel-mount
vrel-mount usr/share/man/man1/vrel-mount.1.gz
vrel-mount usr/share/doc/vrel-mount/copyright
vrel-mount usr/share/doc/vrel-mount/changelog.Debian.gz
python3-vrel usr/lib/python3/dist-packages/vrel/__init__.py
python3-vrel usr/lib/python3/dist-packages/vrel/protocol.py
python3-vrel usr/lib/python3/dist-packages/vrel-$version.dist-info/entry_points.txt
python3-vrel usr/share/doc/python3-vrel/copyright
python3-vrel usr/share/doc/python3-vrel/changelog.Debian.gz
TABLE
check "the mount package depends on the FUSE 3 runtime" \
  bash -c "dpkg-deb -f $work/vrel-mount_*.deb Depends | grep -q 'fuse3' && dpkg-deb -f $work/vrel-mount_*.deb Depends | grep -q 'libfuse3-3'"
check "the Python package is for every architecture, over the library" \
  bash -c "[ \"\$(dpkg-deb -f $work/python3-vrel_*.deb Architecture)\" = all ] && dpkg-deb -f $work/python3-vrel_*.deb Depends | grep -q '^libvrel1.1 (>= $version), python3:any' && dpkg-deb -f $work/python3-vrel_*.deb Recommends | grep -qx python3-fsspec"
check "the library package triggers ldconfig" \
  bash -c "dpkg-deb --ctrl-tarfile $work/libvrel1.1_*.deb | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig'"

mkdir "$work/root"
for deb in "$work"/libvrel1.1_*.deb "$work"/vrel-tools_*.deb; do dpkg-deb -x "$deb" "$work/root"; done
check "the packaged tool finds the packaged library" \
  bash -c "env -i ${launch[*]} '$work/root/usr/bin/vrel' --version | grep -q '^vrel $version'"
# The module loads the packaged library (by its soname, from the package tree) and opens a
# file system; a cross-built library cannot be loaded by this machine's Python.
# A library built with AddressSanitizer needs its runtime loaded first into the
# interpreter, which is not built with it.
if [ ${#launch[@]} -eq 0 ]; then
  dpkg-deb -x "$work"/python3-vrel_*.deb "$work/root"
  sanitizer=()
  asan=$(ldd "$work/root/$lib/libvrel.so.1.1" | awk '/libasan/ {print $3}')
  [ -n "$asan" ] && sanitizer=(LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0)
  check "the packaged module loads the packaged library and registers vrel:// with fsspec" \
    env -i "${sanitizer[@]}" LD_LIBRARY_PATH="$work/root/$lib" PYTHONPATH="$work/root/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
      "import vrel, fsspec; vrel.FileSystem('http://127.0.0.1:9', 'id', 'secret', 'b').close(); assert fsspec.get_filesystem_class('vrel').__module__ == 'vrel.protocol'"
fi

# No errors; warnings and informational tags are shown for the record.
if lintian --fail-on error --no-tag-display-limit "$work"/*.deb >"$work/lintian.out" 2>&1; then
  echo "ok: lintian finds no error"
else
  echo "FAILED: lintian" >&2
  failures=$((failures + 1))
fi
grep -v 'running with root privileges' "$work/lintian.out" || true

[ "$failures" -eq 0 ] || { echo "$failures checks failed" >&2; exit 1; }
echo "the packages hold what they should"
