#!/usr/bin/env bash
# Every everyday operation of the tool and the mount at a service latency: the local
# object server stalls each request by STALL ms (default 20), and each command runs
# against fixtures made before the stall (a 1 MiB and a 64 MiB stored file, a directory
# of 1,000 small keys, a tree of 600 small files). Per command it prints the requests
# the server received (from its journal), the fewest a careful client needs for the same
# work, and the time; then one "ratio latency_NAME VALUE 1.00" line per command, VALUE
# being requests sent over that minimum, with MISSED where a command sends more.
# Usage: bench/latency/run.sh [STALL_MS]. The mount rows need root, FUSE and /dev/fuse;
# without them they are left out and say so.
set -euo pipefail
stall=${1:-20}
source "$(dirname "$0")/../mount/setup.sh"

journal_clear() { curl -sf -H @"$work/control-header" -X DELETE "http://$control/journal" >/dev/null; }
journal_count() { curl -sf -H @"$work/control-header" "http://$control/journal" | grep -c '^request ' || true; }
rows=$work/rows
# row NAME MINIMUM COMMAND...: clears the journal, runs the command with its output
# dropped, and records the requests it sent and its time.
row() {
  local name=$1 minimum=$2 t0 t1 sent; shift 2
  journal_clear
  t0=$(date +%s.%N)
  if ! "$@" >"$work/out" 2>"$work/err"; then echo "$name failed: $(head -c 500 "$work/err")" >&2; exit 1; fi
  t1=$(date +%s.%N)
  sent=$(journal_count)
  printf '%s %s %s %s\n' "$name" "$sent" "$minimum" "$(echo "$t1 - $t0" | bc -l)" >>"$rows"
}

# Fixtures, stored before the stall.
head -c $((1024 * 1024)) /dev/urandom >"$work/1M"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/64M"
"$vrel" -q put --compress none "$work/1M" fix/1M
"$vrel" -q put --compress none "$work/64M" fix/64M
mkdir -p "$work/dir1000" "$work/tree"
for i in $(seq -w 1 1000); do printf 'key %s\n' "$i" >"$work/dir1000/k$i"; done
for d in $(seq -w 1 20); do
  mkdir -p "$work/tree/d$d"
  for f in $(seq -w 1 30); do
    { printf 'file %s/%s\n' "$d" "$f"; [ $((10#$f % 3)) -eq 0 ] && echo needle; } >"$work/tree/d$d/f$f.txt"
  done
done
"$vrel" -q -j 8 put -r "$work/dir1000" fix/dir1000
"$vrel" -q -j 8 put -r "$work/dir1000" fix/remove1000
"$vrel" -q -j 8 put -r "$work/tree" fix/tree
"$vrel" -q -j 8 get -r fix/tree/ "$work/synced"

control_post "/faults?action=stall&ms=$stall&count=1000000000"

row put_1M 1 "$vrel" -q put --compress none "$work/1M" run/1M
row get_1M 1 "$vrel" -q get fix/1M "$work/got-1M"
row get_64M 1 "$vrel" -q get fix/64M "$work/got-64M"
row stat 1 "$vrel" stat fix/1M
row ls_l_1000 1 "$vrel" ls -l fix/dir1000/
row rm_r_1000 2 "$vrel" -q rm -r fix/remove1000/
row get_r_600_j8 601 "$vrel" -q -j 8 get -r fix/tree/ "$work/got-tree"
row cp_r_600_j8 601 "$vrel" -q -j 8 cp -r fix/tree/ run/tree-copy/
# An unchanged sync compares each file with the time and mode stored with its object,
# which no listing carries: the listing and one 8-byte read per file.
row sync_unchanged_600 601 "$vrel" -q sync "$work/synced" "vrel://$OSS_BUCKET/fix/tree"

if [ -e /dev/fuse ] && [ "$(id -u)" -eq 0 ]; then
  mount_fresh; row mount_ls_1000 2 ls -l "$work/mnt/fix/dir1000"; unmount
  mount_fresh; row mount_find_600 6 find "$work/mnt/fix/tree" -type f; unmount
  mount_fresh; row mount_grep_600 601 grep -rl needle "$work/mnt/fix/tree"; unmount
  mount_fresh; row mount_cat_64M 2 cat "$work/mnt/fix/64M"; unmount
  mount_fresh; row mount_head_1 2 head -c 1 "$work/mnt/fix/64M"; unmount
else
  echo "mount rows left out: they need root and /dev/fuse" >&2
fi

echo "cores (nproc): $(nproc); ${stall} ms added to every request"
printf '%-20s %9s %9s %9s\n' command requests minimum seconds
while read -r name sent minimum secs; do
  printf '%-20s %9d %9d %9.2f\n' "$name" "$sent" "$minimum" "$secs"
done <"$rows"
while read -r name sent minimum _; do
  value=$(echo "$sent / $minimum" | bc -l)
  flag=$([ "$sent" -le "$minimum" ] || echo "  MISSED")
  printf 'ratio latency_%s %.3f 1.00%s\n' "$name" "$value" "$flag"
done <"$rows"
