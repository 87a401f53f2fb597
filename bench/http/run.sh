#!/usr/bin/env bash
# Builds bench_http in release mode and runs it against the local object server on
# loopback: libvrel and the careful plain-libcurl client interleaved, the table, then
# one "ratio NAME VALUE TARGET" line per target.
# Usage: bench/http/run.sh [--quick] [--only SUBSTRING]
#   --quick  a smoke run: 3 pairs per case, no 256 MiB files, 100,000 objects at most.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VREL_BENCH_BUILD_DIR:-$root/build/bench-http}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 5 --target bench_http vrel-oss-server >/dev/null
exec "$build/bench/http/bench_http" "$@"
