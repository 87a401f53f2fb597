#!/usr/bin/env bash
# The Python package against the C library on the same read: builds the library, the
# local server and c_reader in release mode, stores a 64 MiB file (stored, random bytes)
# on a local server and runs bench_read.py with Debian's Python; then bench_threads.py,
# 8 threads against 8 processes reading 1 KiB objects.
# Usage: bench/python/run.sh [PAIRS] [THREAD_RUNS]   (defaults 15 and 7)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VREL_BENCH_BUILD_DIR:-$root/build/bench-python}
pairs=${1:-15}
threads_runs=${2:-7}
length=$((64 * 1024 * 1024))
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target vrel vrel_cli vrel-oss-server >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-bench-python.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -I"$root/include" "$root/bench/python/c_reader.c" -L"$build" -lvrel -Wl,-rpath,"$build" -o "$work/c_reader"
(umask 077; printf 'bench:%s\n' "$(head -c 24 /dev/urandom | base64)" >"$work/keys")
"$build/tools/oss-server/vrel-oss-server" --bucket bench --key-file "$work/keys" --port-file "$work/port" \
  >/dev/null 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
read -r _ address _ _ <"$work/port"
export OSS_ENDPOINT=http://$address OSS_BUCKET=bench OSS_ACCESS_KEY_ID=bench
OSS_ACCESS_KEY_SECRET=$(cut -d: -f2- "$work/keys")
export OSS_ACCESS_KEY_SECRET

head -c "$length" /dev/urandom >"$work/file"
"$build/tools/vrel/vrel" -q put --compress none "$work/file" big.bin
echo "cores (nproc): $(nproc); a $length-byte stored file, $pairs pairs"
VREL_LIBRARY=$build/libvrel.so.1.1 PYTHONPATH=$root/python \
  /usr/bin/python3 "$root/bench/python/bench_read.py" "$work/c_reader" big.bin "$length" "$pairs"

echo "8 threads, each with a file system of its own, against 8 processes: 1 KiB objects"
VREL_LIBRARY=$build/libvrel.so.1.1 PYTHONPATH=$root/python \
  /usr/bin/python3 "$root/bench/python/bench_threads.py" "$threads_runs" 50 4
