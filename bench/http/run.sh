#!/usr/bin/env bash
# Builds bench_http in release mode and runs it against the local object server on
# loopback; prints Google Benchmark's results and then the libvrel/libcurl table.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VREL_BENCH_BUILD_DIR:-$root/build/bench-http}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_http vrel-oss-server
exec "$build/bench/http/bench_http" "$@"
