#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking libvrel
# need (the arm64 cross build and its emulator too), skipping those already present, and
# refusing any install that would remove a package. Safe to run any number of times.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libapr1-dev libaprutil1-dev liblz4-dev libzstd-dev
  libcurl4-openssl-dev libmxml-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev curl
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user
  lintian bash-completion man-db file
  fuse3 libfuse3-dev
  python3 python3-pytest python3-fsspec python3-pandas python3-venv python3-wheel
  rsync sqlite3 tar
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# An install that would remove anything is not what this script is for: stop and show it.
plan=$(apt-get install -s --no-install-recommends "${missing[@]}")
if grep -q '^Remv' <<<"$plan"; then
  echo "installing these packages would remove others; nothing was changed:" >&2
  grep '^Remv' <<<"$plan" >&2
  exit 1
fi
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
