#!/usr/bin/env bash
# Throughput of vrel-mount against the vrel tool on the same 256 MiB file, with the local
# object server on loopback: `cat` of the file through the mount against `vrel get`, each
# into /dev/null and into a local file, and `cp` of a local file into the mount against
# `vrel put`. Both sides interleaved, repeated; the table shows median seconds and the
# median of the per-round throughput ratios.
# Usage: bench/mount/run.sh [ROUNDS] (default 9). Needs root (FUSE) and /dev/fuse.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VREL_BENCH_BUILD_DIR:-$root/build/bench-mount}
rounds=${1:-9}
size_mib=256

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 6 --target vrel_cli vrel-mount vrel-oss-server >/dev/null
vrel=$build/tools/vrel/vrel
mount_bin=$build/tools/mount/vrel-mount
server_bin=$build/tools/oss-server/vrel-oss-server

work=$(mktemp -d)
server_pid=
mount_pid=
cleanup() {
  if [ -n "$mount_pid" ]; then fusermount3 -u "$work/mnt" 2>/dev/null || true; wait "$mount_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

secret=$(head -c 18 /dev/urandom | base64 | tr '/+' '_-')
echo "bench-key:$secret" > "$work/keys"
"$server_bin" --bucket bench --key-file "$work/keys" --port-file "$work/port" >/dev/null 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
export OSS_ENDPOINT=http://$(awk '{print $2}' "$work/port") OSS_BUCKET=bench
export OSS_ACCESS_KEY_ID=bench-key OSS_ACCESS_KEY_SECRET=$secret

head -c $((size_mib << 20)) /dev/urandom > "$work/file"
"$vrel" put "$work/file" big
mkdir "$work/mnt"
# A listing lifetime of 0 drops the mount's cached bytes at every open: each read below
# fetches the whole file from the server, as vrel get does.
"$mount_bin" -f --list-ttl 0 --log "$work/mount.log" "$work/mnt" &
mount_pid=$!
for _ in $(seq 200); do grep -q " $work/mnt fuse.vrel " /proc/self/mounts && break; sleep 0.05; done
grep -q " $work/mnt fuse.vrel " /proc/self/mounts || { echo "vrel-mount did not mount" >&2; exit 1; }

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
