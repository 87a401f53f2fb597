#!/usr/bin/env bash
# The mount measured the way file-system people measure one, with fio: sequential 1 MiB
# reads and writes of a 256 MiB stored file, random 4 KiB and 64 KiB reads at iodepth 1
# with one job and with 4, and the time to the first byte of a file the mount has never
# seen. References, on the same machine at the same time:
#   - the same fio job on a copy of the file in tmpfs (no network, no FUSE: the floor);
#   - the vrel tool for the sequential rows (get into /dev/null, put of the local file);
#   - for random reads, one ranged GET per read: curl sending signed ranged GETs of the
#     same sizes at random offsets over a kept-alive connection (one curl per fio job),
#     the careful minimum;
#   - for the first byte, head -c 1 of the tmpfs copy plus two such GETs (the mount needs
#     to learn what the file is and fetch its first bytes).
# Every read through the mount is of a fresh copy made inside the service, which neither
# the mount's cache nor the kernel's holds. Each row runs REPS times, the
# sides taking turns; the table shows medians and the run ends with one
# "ratio NAME VALUE TARGET" line per row (mount over reference, lower is better), with
# MISSED where a value is over its target.
# Usage: bench/mount/fio.sh [REPS] [SECONDS] [GETS] (defaults 3, 10: each random job's
# time, and 2000: the ranged GETs per curl of a reference row).
# Needs root (FUSE), /dev/fuse and fio; it is a benchmark, not part of the test suite.
set -euo pipefail
if ! command -v fio >/dev/null; then
  echo "bench/mount/fio.sh needs fio, which is not installed (on Debian: apt-get install fio)" >&2
  exit 2
fi
reps=${1:-3}
seconds=${2:-10}
gets=${3:-2000}
size_mib=256
source "$(dirname "$0")/setup.sh"

shm=$(mktemp -d /dev/shm/vrel-fio.XXXXXX)
trap 'rm -rf "$shm"; cleanup' EXIT
head -c $((size_mib << 20)) /dev/urandom > "$shm/file"
"$vrel" put "$shm/file" big
mount_fresh --list-ttl 0
echo "load before: $(uptime)"

results=$work/results
elapsed() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
# fio's figure of one job set, from its JSON: read or write MiB/s, IOPS and mean
# completion latency in ms, summed over jobs for bandwidth and IOPS.
fio_figures() {
  fio --output-format=json "$@" | python3 -c '
import json, sys
jobs = json.load(sys.stdin)["jobs"]
side = "write" if jobs[0]["write"]["io_bytes"] > 0 else "read"
bw = sum(j[side]["bw_bytes"] for j in jobs) / 2**20
iops = sum(j[side]["iops"] for j in jobs)
lat = sum(j[side]["clat_ns"]["mean"] for j in jobs) / len(jobs) / 1e6
print(f"{bw:.3f} {iops:.1f} {lat:.4f}")'
}
common=(--ioengine=psync --iodepth=1 --group_reporting=0 --invalidate=1)
# Ranged GETs of block bytes at random block-aligned offsets of the object, as curl
# sends them: `loops` curl processes in parallel, each sending `count` GETs over one
# kept-alive connection (0 loops: two GETs on a fresh connection, the first byte's
# minimum); prints the mean round trip in ms. The signature covers no range, so one
# Date and Authorization serve every GET of a run.
ranged_gets() {
  local block=$1 loops=$2 count=$3 i
  local n=$loops
  [ "$n" -eq 0 ] && n=1 && count=2
  python3 - "$OSS_ENDPOINT" "$OSS_BUCKET" "$OSS_ACCESS_KEY_ID" "$OSS_ACCESS_KEY_SECRET" big \
    $((size_mib << 20)) "$block" "$count" "$n" "$work/gets" <<'PY'
import base64, hashlib, hmac, random, sys, email.utils
endpoint, bucket, key_id, secret, key, size, block, count, loops, stem = sys.argv[1:11]
size, block, count, loops = int(size), int(block), int(count), int(loops)
date = email.utils.formatdate(usegmt=True)
sign = f"GET\n\n\n{date}\n/{bucket}/{key}".encode()
digest = base64.b64encode(hmac.new(secret.encode(), sign, hashlib.sha1).digest()).decode()
for loop in range(loops):
    rng = random.Random(loop)
    with open(f"{stem}.{loop}", "w") as config:
        for i in range(count):
            first = rng.randrange(size // block) * block
            if i:
                config.write("next\n")
            config.write(f'url = "{endpoint}/{bucket}/{key}"\noutput = "/dev/null"\n'
                         f'header = "Date: {date}"\nheader = "Authorization: OSS {key_id}:{digest}"\n'
                         f'header = "Range: bytes={first}-{first + block - 1}"\nwrite-out = "%{{http_code}} %{{size_download}} %{{time_total}}\\n"\n')
PY
  for i in $(seq 0 $((n - 1))); do curl -s -K "$work/gets.$i" > "$work/gets.$i.out" & done
  wait
  cat "$work"/gets.*.out | awk -v block="$block" -v loops="$loops" '
    $1 != 206 || $2 != block { bad = 1 }
    { total += $3; n++ }
    END { if (bad || n == 0) { print "a ranged GET failed" > "/dev/stderr"; exit 1 }
          printf "%.4f\n", (loops == 0 ? total : total / n) * 1000 }'
  rm -f "$work"/gets.*
}

for rep in $(seq "$reps"); do
  if [ $((rep % 2)) -eq 0 ]; then order="reference mount"; else order="mount reference"; fi
  for side in $order; do
    "$vrel" cp big fresh >/dev/null
    if [ "$side" = mount ]; then
      read -r bw _ _ < <(fio_figures --name=seq --filename="$work/mnt/fresh" --rw=read --bs=1M \
        --size=${size_mib}M "${common[@]}")
      echo "seq_read_1M mount $bw" >> "$results"
      t=$(elapsed fio --name=seqw --filename="$work/mnt/written" --rw=write --bs=1M --size=${size_mib}M \
        --ioengine=psync --fallocate=none --output=/dev/null)
      echo "seq_write_1M mount $(echo "$size_mib / $t" | bc -l)" >> "$results"
      "$vrel" cp big fresh >/dev/null
      echo "first_byte mount $(echo "$(elapsed head -c 1 "$work/mnt/fresh") * 1000" | bc -l)" >> "$results"
      for block in 4k 64k; do
        for jobs in 1 4; do
          "$vrel" cp big fresh-random >/dev/null
          read -r _ iops lat < <(fio_figures --name=rand --filename="$work/mnt/fresh-random" --rw=randread \
            --bs=$block --numjobs=$jobs --time_based --runtime="$seconds" --size=${size_mib}M "${common[@]}")
          echo "rand_read_${block}_j${jobs} mount $lat $iops" >> "$results"
          rm -f "$work/mnt/fresh-random"
        done
      done
    else
      echo "seq_read_1M tool $(echo "$size_mib / $(elapsed sh -c "'$vrel' get fresh - > /dev/null")" | bc -l)" >> "$results"
      read -r bw _ _ < <(fio_figures --name=seq --filename="$shm/file" --rw=read --bs=1M \
        --size=${size_mib}M "${common[@]}")
      echo "seq_read_1M tmpfs $bw" >> "$results"
      echo "seq_write_1M tool $(echo "$size_mib / $(elapsed "$vrel" put "$shm/file" written-by-tool)" | bc -l)" >> "$results"
      t=$(elapsed fio --name=seqw --filename="$shm/written" --rw=write --bs=1M --size=${size_mib}M \
        --ioengine=psync --fallocate=none --output=/dev/null)
      echo "seq_write_1M tmpfs $(echo "$size_mib / $t" | bc -l)" >> "$results"
      rm -f "$shm/written"
      head_ms=$(echo "$(elapsed head -c 1 "$shm/file") * 1000" | bc -l)
      echo "first_byte tmpfs $head_ms" >> "$results"
      echo "first_byte tool $(echo "$head_ms + $(ranged_gets 1 0 2)" | bc -l)" >> "$results"
      for block in 4k 64k; do
        bytes=$(( ${block%k} << 10 ))
        for jobs in 1 4; do
          echo "rand_read_${block}_j${jobs} tool $(ranged_gets $bytes $jobs "$gets")" >> "$results"
          read -r _ iops lat < <(fio_figures --name=rand --filename="$shm/file" --rw=randread --bs=$block \
            --numjobs=$jobs --time_based --runtime="$seconds" "${common[@]}")
          echo "rand_read_${block}_j${jobs} tmpfs $lat $iops" >> "$results"
        done
      done
    fi
    rm -f "$work/mnt/fresh" "$work/mnt/written"
  done
done
echo "load after: $(uptime)"
cmp "$shm/file" "$work/mnt/big"

python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, side, value, *_ = line.split()
    rows.setdefault(name, {}).setdefault(side, []).append(float(value))
med = lambda name, side: statistics.median(rows[name][side]) if side in rows[name] else float("nan")
# Bandwidth rows: higher is better, so the ratio is reference over mount; latency rows:
# mount over reference. Targets: sequential as the mount's own targets against the tool,
# random reads within 1.5x of one ranged GET per read, the first byte within 1.5x of its
# minimum.
spec = [("seq_read_1M", "MiB/s", True, 1.15), ("seq_write_1M", "MiB/s", True, 1.25),
        ("first_byte", "ms", False, 1.5)] + \
       [(f"rand_read_{b}_j{j}", "ms/read", False, 1.5) for b in ("4k", "64k") for j in (1, 4)]
print(f"{len(rows['seq_read_1M']['mount'])} runs per side, medians; ratio mount/reference in time, lower is better")
print(f"{'row':18} {'unit':8} {'mount':>10} {'reference':>10} {'tmpfs':>10} {'ratio':>7}")
lines = []
for name, unit, higher, target in spec:
    m, ref, tmp = med(name, "mount"), med(name, "tool"), med(name, "tmpfs")
    ratio = ref / m if higher else m / ref
    print(f"{name:18} {unit:8} {m:10.3f} {ref:10.3f} {tmp:10.3f} {ratio:7.3f}")
    lines.append(f"ratio mount_fio_{name} {ratio:.3f} {target:.2f}{'' if ratio <= target else '  MISSED'}")
print("\n".join(lines))
PY
