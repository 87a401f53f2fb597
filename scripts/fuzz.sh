#!/usr/bin/env bash
# Runs fuzz targets for a while each, on a scratch copy of each one's seed corpus
# (fuzz/corpus/NAME for fuzz_NAME; none yet: an empty one). With no target named, runs
# every fuzz_* program of the build. Prints the runs made per target; exits non-zero on
# any crash, leak or sanitizer report, keeping the log and the input that caused it.
#
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
#
# The longer run, e.g. an hour per target on every core's worth of jobs:
#   scripts/fuzz.sh build/fuzz 3600
# (configure build/fuzz as scripts/test.sh does; VREL_FUZZ_JOBS=N runs N processes of
# each target in parallel, sharing the corpus.)
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
jobs=${VREL_FUZZ_JOBS:-1}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find "$build" -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort -u)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz_* program under $build (build the fuzz targets first)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for target in "${targets[@]}"; do
  binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  if [ -z "$binary" ]; then
    echo "$target not found under $build" >&2
    exit 2
  fi
  name=${target#fuzz_}
  dir=$work/$target
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp "$root/fuzz/corpus/$name"/* "$dir/corpus/"; fi

  status=0
  parallel=()
  if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
  (cd "$dir" &&
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      "$binary" "$dir/corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=30 \
      -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "${parallel[@]}" >"$dir/log" 2>&1) || status=$?
  [ "$jobs" -le 1 ] || cat "$dir"/fuzz-*.log >>"$dir/log" 2>/dev/null || true

  runs=$({ grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" || true; } | awk '{ sum += $2 } END { print sum + 0 }')
  if [ "$status" -ne 0 ] || ls "$dir/artifacts"/* >/dev/null 2>&1; then
    keep=$(mktemp -d "${TMPDIR:-/tmp}/vrel-fuzz-failure.XXXXXX")
    cp "$dir/log" "$dir"/artifacts/* "$keep/" 2>/dev/null || true
    tail -n 40 "$dir/log"
    echo "$target: FAILED after $runs runs (status $status); log and inputs kept in $keep" >&2
    failed=1
  else
    echo "$target: $runs runs in ${seconds}s, no failure ($(ls "$dir/corpus" | wc -l) inputs in the corpus)"
  fi
done
exit "$failed"
