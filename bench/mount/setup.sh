# Sourced by the mount benchmarks: builds the programs in $build (Release), starts the
# local object server on a fresh key in a temporary $work, exports the OSS_* settings
# for the bucket "bench", and removes everything on exit. Sets $vrel, $mount_bin and
# $control (the server's control address) and control_post PATH (a POST to it with the
# token in a header file, never on a command line); mount_fresh [OPTIONS] mounts on $work/mnt
# in the foreground and unmount takes it down.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VREL_BENCH_BUILD_DIR:-$root/build/bench-mount}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target vrel_cli vrel-mount vrel-oss-server >/dev/null
vrel=$build/tools/vrel/vrel
mount_bin=$build/tools/mount/vrel-mount
server_bin=$build/tools/oss-server/vrel-oss-server

work=$(mktemp -d)
server_pid=
mount_pid=
unmount() {
  if [ -n "$mount_pid" ]; then fusermount3 -u "$work/mnt" 2>/dev/null || true; wait "$mount_pid" 2>/dev/null || true; fi
  mount_pid=
}
cleanup() {
  unmount
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

secret=$(head -c 18 /dev/urandom | base64 | tr '/+' '_-')
echo "bench-key:$secret" > "$work/keys"
"$server_bin" --bucket bench --key-file "$work/keys" --port-file "$work/port" \
  --control 127.0.0.1:0 --control-token-file "$work/control-token" >/dev/null 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
export OSS_ENDPOINT=http://$(awk '{print $2}' "$work/port") OSS_BUCKET=bench
export OSS_ACCESS_KEY_ID=bench-key OSS_ACCESS_KEY_SECRET=$secret
control=$(awk '{print $4}' "$work/port")
[ -n "$control" ] || { echo "the local server did not start: $(cat "$work/server.err")" >&2; exit 1; }
(umask 077; printf 'Authorization: Bearer %s\n' "$(head -n 1 "$work/control-token")" >"$work/control-header")
control_post() { curl -sf -H @"$work/control-header" -X POST "http://$control$1" >/dev/null; }

mkdir "$work/mnt"
mount_fresh() {
  "$mount_bin" -f --log "$work/mount.log" "$@" "$work/mnt" &
  mount_pid=$!
  for _ in $(seq 400); do grep -q " $work/mnt fuse.vrel " /proc/self/mounts && return; sleep 0.05; done
  echo "vrel-mount did not mount" >&2
  exit 1
}
