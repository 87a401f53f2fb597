#!/usr/bin/env bash
# Throughput of vrel-mount against the vrel tool on the same 256 MiB file, with the local
# object server on loopback: `cat` of the file through the mount against `vrel get`, each
# into /dev/null and into a local file, and `cp` of a local file into the mount against
# `vrel put`. Both sides interleaved, repeated; the table shows median seconds and the
# median of the per-round throughput ratios.
# Usage: bench/mount/run.sh [ROUNDS] (default 9). Needs root (FUSE) and /dev/fuse.
set -euo pipefail
rounds=${1:-9}
size_mib=256
source "$(dirname "$0")/setup.sh"

head -c $((size_mib << 20)) /dev/urandom > "$work/file"
"$vrel" put "$work/file" big
# A listing lifetime of 0 drops the mount's cached bytes at every open: each read below
# fetches the whole file from the server, as vrel get does.
mount_fresh --list-ttl 0

seconds() { local t0 t1; t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
results=$work/results
for round in $(seq "$rounds"); do
  # Alternate which side goes first, so drift in the machine's load hits both.
  if [ $((round % 2)) -eq 0 ]; then order="tool mount"; else order="mount tool"; fi
  for side in $order; do
    if [ "$side" = tool ]; then
      echo "read-null tool $(seconds sh -c "'$vrel' get big - > /dev/null")" >> "$results"
      echo "read-file tool $(seconds "$vrel" get big "$work/got-by-tool")" >> "$results"
      echo "write tool $(seconds "$vrel" put "$work/file" written-by-tool)" >> "$results"
    else
      echo "read-null mount $(seconds sh -c "cat '$work/mnt/big' > /dev/null")" >> "$results"
      echo "read-file mount $(seconds sh -c "cat '$work/mnt/big' > '$work/got-by-mount'")" >> "$results"
      echo "write mount $(seconds cp "$work/file" "$work/mnt/written-by-mount")" >> "$results"
    fi
  done
  echo "round $round" >> "$results"
done
cmp "$work/file" "$work/mnt/written-by-mount"
cmp "$work/file" "$work/mnt/big"
cmp "$work/file" "$work/got-by-mount"
cmp "$work/file" "$work/got-by-tool"

python3 - "$results" "$size_mib" <<'PY'
import statistics, sys
rows, rounds, current = [], [], {}
for line in open(sys.argv[1]):
    parts = line.split()
    if parts[0] == "round":
        rounds.append(current); current = {}
    else:
        current[(parts[0], parts[1])] = float(parts[2])
mib = int(sys.argv[2])
print(f"{len(rounds)} rounds of {mib} MiB, medians")
print(f"{'operation':10} {'vrel (s)':>9} {'mount (s)':>10} {'vrel MiB/s':>11} {'mount MiB/s':>12} {'mount/vrel':>11}  target >= 0.80")
for op in ("read-null", "read-file", "write"):
    tool = [r[(op, "tool")] for r in rounds]
    mount = [r[(op, "mount")] for r in rounds]
    ratio = statistics.median(t / m for t, m in zip(tool, mount))
    print(f"{op:10} {statistics.median(tool):9.3f} {statistics.median(mount):10.3f} "
          f"{mib / statistics.median(tool):11.0f} {mib / statistics.median(mount):12.0f} {ratio:11.2f}")
PY
