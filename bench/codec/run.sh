#!/usr/bin/env bash
# Builds bench_codec in Release into build/bench, runs it with repetitions and prints,
# per case, the median time of the container functions against the raw codec calls.
# Usage: bench/codec/run.sh [REPETITIONS] [extra benchmark flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VREL_BENCH_BUILD_DIR:-$root/build/bench}
repetitions=${1:-9}
shift || true

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVREL_BUILD_BENCH=ON -DVREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_codec >/dev/null
binary=$(find "$build" -type f -name bench_codec -perm -u+x | head -n 1)

json=$build/bench_codec.json
# Interleaving the repetitions of all cases spreads drift in machine load over both sides.
"$binary" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@" >/dev/null

# Debian's interpreter by its path (the standard library is all this needs): the python3
# first on PATH may be another, or a shim that does not run here.
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def case_name(run):
    name = run["run_name"]
    return name[: -len("/real_time")] if name.endswith("/real_time") else name
median = {case_name(r): r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
unit = {case_name(r): r["time_unit"] for r in runs}
cases = sorted({name.rsplit("/", 1)[0] for name in median}, key=lambda n: (n.split("/")[3], n))
print(f"{'case (op/method/data/size)':34} {'container':>12} {'raw':>12} {'ratio':>7}  target <= 1.05")
worst = 0.0
for case in cases:
    c, r = median.get(case + "/container"), median.get(case + "/raw")
    if c is None or r is None:
        continue
    ratio = c / r
    worst = max(worst, ratio)
    u = unit[case + "/raw"]
    flag = "" if ratio <= 1.05 else "  MISSED"
    print(f"{case:34} {c:10.1f}{u:>2} {r:10.1f}{u:>2} {ratio:7.3f}{flag}")
print(f"worst ratio {worst:.3f} (median of repetitions, wall time)")
# One "ratio NAME VALUE TARGET" line per target, as the other benchmarks print them.
print(f"ratio codec_worst_container_over_raw {worst:.3f} 1.05{'' if worst <= 1.05 else '  MISSED'}")
PY
