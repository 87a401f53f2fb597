#!/usr/bin/env bash
# The first pass over a tree through vrel-mount at a service latency: the local object
# server stalls every request by STALL ms (default 20), and a tree of about 600 small
# files (stored, lz4 and zstd) is walked on a fresh mount by `find -type f` and by
# `grep -rl`, against `vrel get -r -j 8` of the same tree. Each round mounts afresh, so
# the mount knows nothing of the tree before the walk; the sides are interleaved and the
# table shows medians of the rounds and of the per-round ratios to vrel get.
# Usage: bench/mount/tree.sh [ROUNDS] [STALL_MS] (default 5, 20). Needs root (FUSE) and /dev/fuse.
set -euo pipefail
rounds=${1:-5}
stall=${2:-20}
source "$(dirname "$0")/setup.sh"

# 20 directories of 30 files, a third each stored, lz4 and zstd; a word to find in some.
for d in $(seq -w 1 20); do
  mkdir -p "$work/tree/stored/d$d" "$work/tree/lz4/d$d" "$work/tree/zstd/d$d"
  for f in $(seq -w 1 10); do
    for method in stored lz4 zstd; do
      { seq 1 $((RANDOM % 400 + 10)); [ $((10#$f % 3)) -eq 0 ] && echo needle; } > "$work/tree/$method/d$d/f$f.txt"
    done
  done
done
"$vrel" -q put -r "$work/tree/stored" tree/stored
"$vrel" -q --compress lz4 put -r "$work/tree/lz4" tree/lz4
"$vrel" -q --compress zstd put -r "$work/tree/zstd" tree/zstd
files=$(find "$work/tree" -type f | wc -l)
wanted=$(grep -rl needle "$work/tree" | wc -l)

control_post "/faults?action=stall&ms=$stall&count=1000000000"

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" > "$work/out"; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
check() { [ "$(wc -l < "$work/out")" -eq "$1" ] || { echo "$2 found $(wc -l < "$work/out"), not $1" >&2; exit 1; }; }
results=$work/results
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 0 ]; then order="tool find grep"; else order="grep find tool"; fi
  for side in $order; do
    case $side in
      tool)
        rm -rf "$work/got"
        echo "get $(seconds "$vrel" -q -j 8 get -r tree/ "$work/got")" >> "$results"
        find "$work/got" -type f > "$work/out"; check "$files" "vrel get -r" ;;
      find)
        mount_fresh; echo "find $(seconds find "$work/mnt" -type f)" >> "$results"; unmount
        check "$files" find ;;
      grep)
        mount_fresh; echo "grep $(seconds grep -rl needle "$work/mnt")" >> "$results"; unmount
        check "$wanted" "grep -rl" ;;
    esac
  done
  echo "round" >> "$results"
done

# Debian's interpreter by its path (the standard library is all this needs): the python3
# first on PATH may be another, or a shim that does not run here.
/usr/bin/python3 - "$results" "$files" "$stall" <<'PY'
import statistics, sys
rounds, current = [], {}
for line in open(sys.argv[1]):
    parts = line.split()
    if parts[0] == "round":
        rounds.append(current); current = {}
    else:
        current[parts[0]] = float(parts[1])
print(f"{len(rounds)} rounds, {sys.argv[2]} files, {sys.argv[3]} ms per request, medians (spread)")
get = [r["get"] for r in rounds]
summary = []
print(f"{'vrel get -r -j 8':18} {statistics.median(get):7.2f} s ({min(get):.2f}-{max(get):.2f})")
for name, label in (("find", "find -type f"), ("grep", "grep -rl")):
    times = [r[name] for r in rounds]
    ratios = [r[name] / r["get"] for r in rounds]
    print(f"{label:18} {statistics.median(times):7.2f} s ({min(times):.2f}-{max(times):.2f})"
          f"   ratio {name}/get {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}), target <= 2")
    summary.append((f"tree_{name}_over_get", statistics.median(ratios), 2.0))
for name, value, target in summary:
    print(f"ratio {name} {value:.3f} {target:.2f}{'' if value <= target else '  MISSED'}")
PY
