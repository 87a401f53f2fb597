#!/usr/bin/env bash
# Runs the container-decoder fuzz target for a while on a scratch copy of its seed
# corpus. Usage: scripts/fuzz.sh BUILD_DIR SECONDS. Exits non-zero on any crash, leak
# or sanitizer report; the input that caused it is kept and named.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
binary=$(find "$build" -type f -name fuzz_decompress -perm -u+x | head -n 1)
if [ -z "$binary" ]; then
  echo "fuzz_decompress not found under $build (build the target first)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp "$root"/fuzz/corpus/decompress/* "$work/corpus/"

status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$binary" "$work/corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 >"$work/log" 2>&1 || status=$?

tail -n 25 "$work/log"
if [ "$status" -ne 0 ] || ls "$work/artifacts"/* >/dev/null 2>&1; then
  keep=$(mktemp -d "${TMPDIR:-/tmp}/vrel-fuzz-failure.XXXXXX")
  cp "$work/log" "$work"/artifacts/* "$keep/" 2>/dev/null || true
  echo "fuzz_decompress failed (status $status); log and inputs kept in $keep" >&2
  exit 1
fi
echo "fuzz_decompress: no failure in ${seconds}s"
