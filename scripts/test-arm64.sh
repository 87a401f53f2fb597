#!/usr/bin/env bash
# Cross-builds libvrel for 64-bit ARM Linux and runs the whole test suite under qemu's
# user emulation; then runs the codec and CRC-64 benchmarks once each as a smoke check
# (emulated timings mean nothing), checks the library exports what the native one does,
# and builds the arm64 Debian packages. Installs what is missing first: the cross
# compiler and qemu (scripts/install-deps.sh) and the arm64 sysroot
# (scripts/arm64-sysroot.sh). Exits non-zero on any failure.
#
#   scripts/test-arm64.sh
#
# VREL_ARM64_BUILD (default build/arm64) and VREL_ARM64_SYSROOT (build/arm64-sysroot)
# move the trees; VREL_NATIVE_BUILD names a native build whose libvrel to compare with
# (default build/release, skipped when absent); VREL_ARM64_SANITIZE=ON adds a build and
# suite under AddressSanitizer + UBSan (leak checking does not work under qemu; about
# 13 minutes of emulation on 2 cores, so not part of scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VREL_ARM64_BUILD:-$root/build/arm64}
sysroot=${VREL_ARM64_SYSROOT:-$root/build/arm64-sysroot}
native=${VREL_NATIVE_BUILD:-$root/build/release}
jobs=$(nproc)
started=$SECONDS
step() { echo "== arm64: $* ($((SECONDS - started)) s so far)"; }

step "install what is missing"
"$root/scripts/install-deps.sh"
"$root/scripts/arm64-sysroot.sh" "$sysroot"

suite() {
  local dir=$1; shift
  step "configure and build ${dir#"$root"/}"
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DVREL_ARM64_SYSROOT="$sysroot" -DVREL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  step "tests under emulation in ${dir#"$root"/}"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

suite "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVREL_BUILD_BENCH=ON

step "exported names against the native library"
lib=$build/libvrel.so.1.1.0
exports() { "$1" -D --defined-only "$2" | awk '{ print $2, $3 }' | sort; }
if [ -f "$native/libvrel.so.1.1.0" ]; then
  if ! diff <(exports nm "$native/libvrel.so.1.1.0") <(exports aarch64-linux-gnu-nm "$lib"); then
    echo "the arm64 libvrel exports other names than $native/libvrel.so.1.1.0" >&2
    exit 1
  fi
  echo "same $(exports nm "$native/libvrel.so.1.1.0" | wc -l) defined dynamic symbols as the native library"
else
  echo "no native build at $native: the public-symbol test of the suite stands alone"
fi

step "benchmarks under emulation (a smoke check: the timings mean nothing)"
cmake --build "$build" -j "$jobs" --target bench_codec wire_bench
emulator=(qemu-aarch64 -cpu max -L "$sysroot")
"${emulator[@]}" "$build/bench/codec/bench_codec" --benchmark_filter='/1MiB/' --benchmark_min_time=0.01 >/dev/null
"${emulator[@]}" "$build/bench/wire/wire_bench" --benchmark_filter='/(64|1024|1048576)$' \
  --benchmark_min_time=0.01 >/dev/null
echo "bench_codec and wire_bench ran"

step "Debian packages"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
# Every package is for arm64, but the Python module's, which is for every architecture.
for deb in "$build"/*.deb; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  want=arm64
  [ "$(dpkg-deb -f "$deb" Package)" = python3-vrel ] && want=all
  [ "$arch" = "$want" ] || { echo "$deb: Architecture $arch" >&2; exit 1; }
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

if [ "${VREL_ARM64_SANITIZE:-OFF}" = ON ]; then
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite "$build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DVREL_SANITIZE=ON
fi
step "all passed"
