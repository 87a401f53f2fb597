#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs every test twice,
# normally and under AddressSanitizer + UndefinedBehaviorSanitizer (leaks fail the run),
# once more cross-built for 64-bit ARM under emulation (scripts/test-arm64.sh), and gives
# the container decoder a short fuzzing run. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

"$root/scripts/install-deps.sh"

jobs=$(nproc)
fuzz_seconds=${VREL_FUZZ_SECONDS:-60}

run_suite() {
  local name=$1; shift
  echo "== $name: configure and build"
  cmake -S "$root" -B "$root/build/$name" -DVREL_WERROR=ON "$@" >/dev/null
  cmake --build "$root/build/$name" -j "$jobs"
  echo "== $name: tests"
  (cd "$root/build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DVREL_SANITIZE=ON

# The release build for 64-bit ARM, cross-compiled and run under qemu. Its sanitizer
# build is left out: emulated, it takes about 13 minutes on 2 cores, more than CI can give
# it beside the rest (VREL_ARM64_SANITIZE=ON scripts/test-arm64.sh runs it).
VREL_NATIVE_BUILD=$root/build/release "$root/scripts/test-arm64.sh"

if [ -f "$root/fuzz/CMakeLists.txt" ]; then
  echo "== fuzz: ${fuzz_seconds}s of the container decoder"
  cmake -S "$root" -B "$root/build/fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVREL_BUILD_FUZZ=ON -DVREL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build/fuzz" -j "$jobs" --target fuzz_decompress
  "$root/scripts/fuzz.sh" "$root/build/fuzz" "$fuzz_seconds"
fi
echo "== all tests passed"
