#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs every test twice,
# normally and under AddressSanitizer + UndefinedBehaviorSanitizer (leaks fail the run),
# once more cross-built for 64-bit ARM under emulation (scripts/test-arm64.sh), and gives
# each fuzz target a short run (VREL_FUZZ_SECONDS, 30 by default). VREL_JOBS sets the
# parallel build and test jobs (the number of processors by default). Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

"$root/scripts/install-deps.sh"

jobs=${VREL_JOBS:-$(nproc)}
fuzz_seconds=${VREL_FUZZ_SECONDS:-30}   # per fuzz target

run_suite() {
  local name=$1; shift
  echo "== $name: configure and build"
  cmake -S "$root" -B "$root/build/$name" -DVREL_WERROR=ON "$@" >/dev/null
  cmake --build "$root/build/$name" -j "$jobs"
  echo "== $name: tests"
  (cd "$root/build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The README's first command as a smoke test, on the build just tested.
echo "== demo: scripts/demo.sh on the release build"
if ! VREL_DEMO_BUILD="$root/build/release" "$root/scripts/demo.sh" >"$root/build/release/demo.log" 2>&1; then
  cat "$root/build/release/demo.log" >&2
  echo "== the demo failed" >&2
  exit 1
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DVREL_SANITIZE=ON

# The release build for 64-bit ARM, cross-compiled and run under qemu. Its sanitizer
# build is left out: emulated, it takes about 13 minutes on 2 cores, more than CI can give
# it beside the rest (VREL_ARM64_SANITIZE=ON scripts/test-arm64.sh runs it).
VREL_NATIVE_BUILD=$root/build/release "$root/scripts/test-arm64.sh"

# Every fuzz target of fuzz/CMakeLists.txt (each fuzz_* program) gets a short run on its
# seed corpus; scripts/fuzz.sh documents the longer run.
echo "== fuzz: ${fuzz_seconds}s per target"
cmake -S "$root" -B "$root/build/fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVREL_BUILD_FUZZ=ON -DVREL_BUILD_TESTS=OFF >/dev/null
mapfile -t fuzz_targets < <(cmake --build "$root/build/fuzz" --target help | grep -o '\bfuzz_[A-Za-z0-9_]*' | sort -u)
cmake --build "$root/build/fuzz" -j "$jobs" --target "${fuzz_targets[@]}"
"$root/scripts/fuzz.sh" "$root/build/fuzz" "$fuzz_seconds" "${fuzz_targets[@]}"
echo "== all tests passed"
