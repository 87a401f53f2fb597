#!/usr/bin/env bash
# Builds and runs the local server benchmark in a release build and prints the core
# count with the figures. Usage: bench/server/run.sh [BUILD_DIR] [benchmark options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
shift || true
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_server vrel-oss-server >/dev/null
echo "cores (nproc): $(nproc)"
"$build/bench/server/bench_server" "$@"
