#!/usr/bin/env bash
# The quick start: installs what is missing, builds libvrel, the vrel tool and the local
# object server, starts the server on a free loopback port with a fresh random key pair,
# and walks through writing, listing, reading, copying and deleting with the vrel tool.
# The server stops when the script ends, also on failure or Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VREL_DEMO_BUILD:-$root/build/demo}

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { printf '$ %s\n' "$*"; "$@"; }

step "Installing missing Debian packages (if any)"
"$root/scripts/install-deps.sh"

step "Building (Release) into ${build#"$root"/}"
# The compiler's output goes to a log, shown only when the build fails.
mkdir -p "$build"
build=$(cd "$build" && pwd)
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVREL_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)" --target vrel_cli vrel-oss-server; } >"$build/demo-build.log" 2>&1; then
  cat "$build/demo-build.log" >&2
  echo "the build failed" >&2
  exit 1
fi
echo "built vrel and vrel-oss-server (log: ${build#"$root"/}/demo-build.log)"
vrel_bin=$build/tools/vrel/vrel
server_bin=$build/tools/oss-server/vrel-oss-server
vrel() { "$vrel_bin" "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-demo.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Starting vrel-oss-server on a free loopback port"
# A key pair made for this run only. The server reads it from a file and the tool from
# the environment, so neither shows on a command line.
umask 077
key_id=demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
key_secret=$(head -c 30 /dev/urandom | base64 | tr -d '\n')
printf '%s:%s\n' "$key_id" "$key_secret" >"$work/keys"
umask 022
mkdir -p "$work/data"
"$server_bin" --listen 127.0.0.1:0 --bucket demo --bucket backup --key-file "$work/keys" \
  --data-dir "$work/data" --port-file "$work/port" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; echo "the server did not start" >&2; exit 1; }
  sleep 0.1
done
address=$(grep -o 'listening [^ ]*' "$work/port" | head -1 | cut -d' ' -f2)
[ -n "$address" ] || { echo "the server did not report its address" >&2; exit 1; }
echo "server listening on $address (key id $key_id, data in a temporary directory)"

export OSS_ENDPOINT=http://$address
export OSS_BUCKET=demo
export OSS_ACCESS_KEY_ID=$key_id
export OSS_ACCESS_KEY_SECRET=$key_secret
unset OSS_SESSION_TOKEN
unset key_secret

step "Some files to store (in a temporary directory)"
cd "$work"
mkdir -p files
for i in $(seq 1 40000); do
  printf '2026-12-22T18:%02d:%02d host-%d GET /objects/%d 200 %d bytes\n' \
    $((i / 60 % 60)) $((i % 60)) $((i % 7)) "$i" $((i * 37 % 9000))
done >files/access.log
head -c 6000000 /dev/urandom >files/random.bin
printf 'hello, bucket\n' >files/hello.txt
ls -l files | tail -n +2 | awk '{print "  " $5 "  " $9}'

step "Writing them with each compression"
show vrel put files/hello.txt notes/hello.txt
show vrel put --compress none files/access.log logs/access-none.log
show vrel put --compress lz4 files/access.log logs/access-lz4.log
show vrel put --compress zstd:19 files/access.log logs/access-zstd.log
show vrel put --compress zstd files/random.bin blobs/random.bin
show vrel mkdir blobs/empty-dir

step "Listing with stored sizes (8-byte header included; random bytes do not compress)"
show vrel ls -l
step "Totals under a prefix (bytes, objects, prefix)"
show vrel du logs/

step "Reading everything back and comparing"
for key in logs/access-none.log logs/access-lz4.log logs/access-zstd.log; do
  show vrel get "$key" back.log
  cmp files/access.log back.log && echo "  $key: same bytes as access.log"
done
show vrel get blobs/random.bin back.bin
cmp files/random.bin back.bin && echo "  blobs/random.bin: same bytes"
show vrel cat notes/hello.txt

step "Copying a prefix inside the service, into another bucket (progress bar on a terminal)"
show vrel cp -r --dst-bucket backup logs/ logs-2026-12-22/
show vrel ls -l --bucket backup logs-2026-12-22/
show vrel cp notes/hello.txt notes/hello-copy.txt
show vrel exists notes/hello-copy.txt && echo "  notes/hello-copy.txt exists"

step "Deleting by prefix"
show vrel rm -r logs/
show vrel rm notes/hello-copy.txt
set +e
show vrel exists logs/access-lz4.log
echo "  exit status $? (1: absent)"
set -e
show vrel du

step "How a failure reads"
set +e
show vrel get logs/access-lz4.log missing.log
echo "  exit status $? (1: no such object)"
printf '$ OSS_ACCESS_KEY_SECRET=(a wrong one) vrel ls\n'
OSS_ACCESS_KEY_SECRET=not-the-secret vrel ls
echo "  exit status $? (3: the service refused)"
show vrel --retries 2 --retry-interval 1000 --endpoint http://127.0.0.1:1 ls
echo "  exit status $? (3: nothing answers on that port)"
show vrel put
echo "  exit status $? (2: usage)"
set -e

step "Done: the server stops and its temporary data directory is removed"
