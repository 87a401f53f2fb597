#!/usr/bin/env bash
# Throughput of vrel-mount against the vrel tool on the same 256 MiB stored file, with the
# local object server on loopback: `cat` of the file through the mount against `vrel get`,
# each into /dev/null and into a local file, and `cp` of a local file into the mount
# against `vrel put`. Both sides interleaved in pairs, the order alternating; the table
# shows median seconds and the median of the per-pair time ratios (mount over tool, lower
# is better) with their spread; the run ends with one "ratio NAME VALUE TARGET" line per
# target, as the other benchmarks print them.
# Usage: bench/mount/run.sh [PAIRS] (default 9). Needs root (FUSE) and /dev/fuse.
set -euo pipefail
pairs=${1:-9}
size_mib=256
source "$(dirname "$0")/setup.sh"

head -c $((size_mib << 20)) /dev/urandom > "$work/file"
"$vrel" put "$work/file" big
# Every read is of a copy made inside the service just before, which the mount has never
# seen: neither its cache nor the kernel's holds a byte of it, so each side fetches the
# whole file, as vrel get does. The copy is removed after, and its pages with it.
mount_fresh --list-ttl 0
echo "load before: $(uptime)"

seconds() { local t0 t1; t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
results=$work/results
for pair in $(seq "$pairs"); do
  if [ $((pair % 2)) -eq 0 ]; then order="tool mount"; else order="mount tool"; fi
  for side in $order; do
    "$vrel" cp big "fresh-null" >/dev/null
    "$vrel" cp big "fresh-file" >/dev/null
    if [ "$side" = tool ]; then
      echo "read_stored_256M tool $(seconds sh -c "'$vrel' get fresh-null - > /dev/null")" >> "$results"
      echo "read_to_file_256M tool $(seconds "$vrel" get fresh-file "$work/got-by-tool")" >> "$results"
      echo "write_256M tool $(seconds "$vrel" put "$work/file" written-by-tool)" >> "$results"
    else
      echo "read_stored_256M mount $(seconds sh -c "cat '$work/mnt/fresh-null' > /dev/null")" >> "$results"
      echo "read_to_file_256M mount $(seconds sh -c "cat '$work/mnt/fresh-file' > '$work/got-by-mount'")" >> "$results"
      echo "write_256M mount $(seconds cp "$work/file" "$work/mnt/written-by-mount")" >> "$results"
    fi
    rm "$work/mnt/fresh-null" "$work/mnt/fresh-file"
  done
  echo "pair $pair" >> "$results"
done
echo "load after: $(uptime)"
cmp "$work/file" "$work/mnt/written-by-mount"
cmp "$work/file" "$work/mnt/big"
cmp "$work/file" "$work/got-by-mount"
cmp "$work/file" "$work/got-by-tool"

# Debian's interpreter by its path (the standard library is all this needs): the python3
# first on PATH may be another, or a shim that does not run here.
/usr/bin/python3 - "$results" "$size_mib" <<'PY'
import statistics, sys
pairs, current = [], {}
for line in open(sys.argv[1]):
    parts = line.split()
    if parts[0] == "pair":
        pairs.append(current); current = {}
    else:
        current[(parts[0], parts[1])] = float(parts[2])
mib = int(sys.argv[2])
# What each row compares: read_stored_256M is cat of a stored file into /dev/null against
# vrel get KEY - into /dev/null; read_to_file_256M the same into a local file; write_256M
# cp of a local file into the mount (stored when closed) against vrel put.
targets = {"read_stored_256M": 1.25, "write_256M": 1.11}
print(f"{len(pairs)} interleaved pairs of {mib} MiB, medians; time ratio mount/vrel, lower is better")
print(f"{'row':18} {'vrel (s)':>9} {'mount (s)':>10} {'vrel MiB/s':>11} {'mount MiB/s':>12} {'ratio':>7}  spread")
lines = []
for op in ("read_stored_256M", "read_to_file_256M", "write_256M"):
    tool = [p[(op, "tool")] for p in pairs]
    mount = [p[(op, "mount")] for p in pairs]
    ratios = [m / t for t, m in zip(tool, mount)]
    ratio = statistics.median(ratios)
    print(f"{op:18} {statistics.median(tool):9.3f} {statistics.median(mount):10.3f} "
          f"{mib / statistics.median(tool):11.0f} {mib / statistics.median(mount):12.0f} {ratio:7.3f}  "
          f"[{min(ratios):.3f} .. {max(ratios):.3f}]")
    if op in targets:
        lines.append(f"ratio {op} {ratio:.3f} {targets[op]:.2f}{'' if ratio <= targets[op] else '  MISSED'}")
print("\n".join(lines))
PY
