#!/usr/bin/env bash
# The vrel tool's parallel transfers against its serial run: a prefix copy of N small
# objects through a local server that adds a fixed latency to every request (a stall
# fault on its control port), with -j 1 (one copy after another, as cp -r did before
# workers) and -j 8, interleaved and repeated; prints each run and the medians of the
# times and of the ratio. Usage: bench/cli/run.sh [BUILD_DIR] [OBJECTS] [LATENCY_MS] [REPEATS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
objects=${2:-200} latency=${3:-20} repeats=${4:-5}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target vrel_cli vrel-oss-server >/dev/null
vrel=$build/tools/vrel/vrel

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-bench-cli.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
(umask 077; printf 'bench:%s\n' "$(head -c 24 /dev/urandom | base64)" >"$work/keys")
"$build/tools/oss-server/vrel-oss-server" --bucket bench --key-file "$work/keys" --port-file "$work/port" \
  --control 127.0.0.1:0 --control-token-file "$work/control-token" >/dev/null 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
read -r _ address _ control <"$work/port"
# The control token goes to curl in a header file, never on a command line.
(umask 077; printf 'Authorization: Bearer %s\n' "$(head -n 1 "$work/control-token")" >"$work/control-header")
export OSS_ENDPOINT=http://$address OSS_BUCKET=bench OSS_ACCESS_KEY_ID=bench
OSS_ACCESS_KEY_SECRET=$(cut -d: -f2- "$work/keys")
export OSS_ACCESS_KEY_SECRET

mkdir "$work/files"
for i in $(seq "$objects"); do printf 'small object %d\n' "$i" >"$work/files/$i.txt"; done
"$vrel" -q put -r "$work/files" src
curl -sf -H @"$work/control-header" -X POST "http://$control/faults?action=stall&ms=$latency&count=100000000" >/dev/null

seconds() { local t0 t1; t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
echo "cores (nproc): $(nproc); $objects objects, ${latency} ms added per request, $repeats rounds"
serial=() parallel=() ratios=()
for round in $(seq "$repeats"); do
  s=$(seconds "$vrel" -q cp -r -j 1 src/ "copy-serial-$round/")
  p=$(seconds "$vrel" -q cp -r -j 8 src/ "copy-parallel-$round/")
  serial+=("$s") parallel+=("$p") ratios+=("$(echo "$s / $p" | bc -l)")
  printf 'round %d: -j 1 %.2f s, -j 8 %.2f s\n' "$round" "$s" "$p"
done
printf 'median: -j 1 %.2f s, -j 8 %.2f s, ratio %.1fx\n' "$(printf '%s\n' "${serial[@]}" | median)" \
  "$(printf '%s\n' "${parallel[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)"
