#!/usr/bin/env bash
# The quick start: installs what is missing, builds libvrel, the vrel tool and the local
# object server, starts the server on a free loopback port with a fresh random key pair,
# and walks through writing, listing, reading, trees, copying and deleting with the vrel
# tool. The server stops when the script ends, also on failure or Ctrl-C. Any step that
# does not do what it shows ends the script with a failure (scripts/test.sh runs it as a
# smoke test). VREL_DEMO_BUILD=DIR uses that build tree; one that is already configured
# is only built (its settings stay), so the tests' own tree can serve.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VREL_DEMO_BUILD:-$root/build/demo}

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { printf '$ %s\n' "$*"; "$@"; }
# expect STATUS WHY COMMAND...: shows the command, which must exit with STATUS.
expect() {
  local want=$1 why=$2 got=0
  shift 2
  show "$@" || got=$?
  echo "  exit status $got ($why)"
  [ "$got" -eq "$want" ] || { echo "demo: expected exit status $want" >&2; exit 1; }
}

step "Installing missing Debian packages (if any)"
"$root/scripts/install-deps.sh"

step "Building into ${build#"$root"/}"
# The compiler's output goes to a log, shown only when the build fails.
mkdir -p "$build"
build=$(cd "$build" && pwd)
configure=(cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVREL_BUILD_TESTS=OFF)
[ -f "$build/CMakeCache.txt" ] && configure=(true)
if ! { "${configure[@]}" &&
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
: >files/empty
show vrel put files/empty notes/empty

step "Listing one level (deeper levels show as PRE name/), then everything with stored sizes"
show vrel ls
show vrel ls -lR
echo "  (stored sizes include the 8-byte header; random bytes do not compress)"
step "The same sizes for people, and totals under a prefix (bytes, objects, prefix)"
show vrel ls -lh logs/
show vrel du -h logs/
show vrel du logs/

step "What an object holds: stored size, container method, length, time, entity tag"
show vrel stat logs/access-zstd.log
show vrel stat blobs/random.bin
show vrel stat notes/empty
echo "  (an empty file is an 8-byte stored container of length 0)"

step "Reading everything back and comparing"
for key in logs/access-none.log logs/access-lz4.log logs/access-zstd.log; do
  show vrel get "$key" back.log
  cmp files/access.log back.log && echo "  $key: same bytes as access.log"
done
show vrel get blobs/random.bin back.bin
cmp files/random.bin back.bin && echo "  blobs/random.bin: same bytes"
show vrel cat notes/hello.txt

step "A directory tree up and back, four transfers at once"
mkdir -p tree/2026/12 tree/2025
for month in 01 02 03; do seq 1 2000 | sed "s/^/2025-$month line /" >"tree/2025/$month.txt"; done
cp files/hello.txt tree/2026/12/hello.txt
head -c 300000 /dev/urandom >tree/2026/12/photo.raw
show vrel put -r -j 4 --compress lz4 tree archive
show vrel ls archive/
show vrel ls archive/2025/
show vrel get -r -j 4 archive tree-back
diff -r tree tree-back && echo "  tree-back/ is the same as tree/"
show vrel put files/hello.txt inbox/
mkdir -p files-back
show vrel get inbox/hello.txt files-back/
cmp files/hello.txt files-back/hello.txt && echo "  a key ending in / and a directory mean: inside, under the file's name"

step "Copying a prefix inside the service, into another bucket (progress bar on a terminal)"
show vrel cp -r --dst-bucket backup logs/ logs-2026-12-22/
show vrel ls -lh --bucket backup logs-2026-12-22/
show vrel cp notes/hello.txt notes/hello-copy.txt
show vrel exists notes/hello-copy.txt && echo "  notes/hello-copy.txt exists"

step "Deleting by prefix"
show vrel rm -r logs/
show vrel rm notes/hello-copy.txt inbox/hello.txt
expect 1 "absent" vrel exists logs/access-lz4.log
show vrel du

step "How a failure reads"
expect 1 "no such object" vrel get logs/access-lz4.log missing.log
printf '$ OSS_ACCESS_KEY_SECRET=(a wrong one) vrel ls\n'
got=0
OSS_ACCESS_KEY_SECRET=not-the-secret vrel ls || got=$?
echo "  exit status $got (the service refused)"
[ "$got" -eq 3 ] || { echo "demo: expected exit status 3" >&2; exit 1; }
expect 3 "nothing answers on that port" vrel --retries 2 --retry-interval 1000 --endpoint http://127.0.0.1:1 ls
expect 2 "usage" vrel put

step "Done: the server stops and its temporary data directory is removed"
