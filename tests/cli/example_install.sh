#!/usr/bin/env bash
# Installs the build into a throwaway prefix, builds examples/quickstart.c against that
# tree through pkg-config and through find_package(vrel), and runs both programs against
# a local object server started with a fresh key pair.
# usage: example_install.sh BUILD_DIR SOURCE_DIR LIBDIR SERVER_BINARY [SANITIZE ON|OFF]
# A cross build also sets VREL_EXAMPLE_CC (its C compiler), VREL_EXAMPLE_TOOLCHAIN,
# VREL_EXAMPLE_SYSROOT and VREL_EXAMPLE_LAUNCHER (the emulator command the programs and
# the server run under).
set -euo pipefail
build=$1 src=$2 libdir=$3 server=$4 sanitize=${5:-OFF}
cc=${VREL_EXAMPLE_CC:-cc}
sysroot=${VREL_EXAMPLE_SYSROOT:-}
read -r -a launcher <<<"${VREL_EXAMPLE_LAUNCHER:-}"

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-example.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/vrel.h "$libdir/pkgconfig/vrel.pc" "$libdir/cmake/vrel/vrelConfig.cmake"; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

flags=()
if [ "$sanitize" = ON ]; then flags=(-fsanitize=address,undefined); fi
cross=()
if [ -n "$sysroot" ]; then
  flags+=("--sysroot=$sysroot")
  # The prefix lies outside the sysroot: name it a root of its own for find_package.
  cross=(-DCMAKE_TOOLCHAIN_FILE="$VREL_EXAMPLE_TOOLCHAIN" -DVREL_ARM64_SYSROOT="$sysroot"
         -DCMAKE_FIND_ROOT_PATH="$prefix")
fi

# pkg-config: vrel.pc finds its prefix from where it lies, so the tree may move.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
read -r -a pc_flags <<<"$(pkg-config --cflags --libs vrel)"
"$cc" -std=c11 -Wall -Wextra -Werror "${flags[@]}" "$src/examples/quickstart.c" "${pc_flags[@]}" -o "$work/quickstart-pc"

# find_package(vrel): the examples' own CMake project.
cmake -S "$src/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${flags[*]:-}" "${cross[@]}" >/dev/null
cmake --build "$work/examples" >/dev/null

umask 077
printf 'example-key:%s\n' "$(head -c 24 /dev/urandom | base64)" >"$work/keys"
"${launcher[@]}" "$server" --listen 127.0.0.1:0 --bucket demo --key-file "$work/keys" --port-file "$work/port" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
address=$(grep -o 'listening [^ ]*' "$work/port" | head -1 | cut -d' ' -f2)
[ -n "$address" ] || { cat "$work/server.err" >&2; echo "the server did not start" >&2; exit 1; }

export OSS_ENDPOINT=http://$address OSS_BUCKET=demo OSS_ACCESS_KEY_ID=example-key
OSS_ACCESS_KEY_SECRET=$(cut -d: -f2- "$work/keys")
export OSS_ACCESS_KEY_SECRET
export LD_LIBRARY_PATH=$prefix/$libdir

for program in "$work/quickstart-pc" "$work/examples/quickstart"; do
  echo "== $program"
  out=$("${launcher[@]}" "$program" "run-$(basename "$program")/")
  echo "$out"
  grep -q '^quickstart: done$' <<<"$out"
  grep -q 'read back 19 bytes: hello from libvrel' <<<"$out"
  grep -q 'copied 100% of 1 objects' <<<"$out"
done
echo "both builds of the example ran"
