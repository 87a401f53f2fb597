#!/usr/bin/env bash
# Builds the arm64 sysroot the cross build compiles, links and runs against: the arm64
# Debian packages of the build dependencies and their run-time closure, unpacked into one
# folder. The host's dpkg database is never touched (no foreign architecture is added,
# nothing is installed): apt resolves and downloads through a private state folder.
# Usage: scripts/arm64-sysroot.sh [SYSROOT]   (default build/arm64-sysroot; also
# $VREL_ARM64_SYSROOT). Running it again does nothing while the package list is unchanged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sysroot=${1:-${VREL_ARM64_SYSROOT:-$root/build/arm64-sysroot}}

# What the project builds against (as in install-deps.sh), plus the C and C++ run time.
packages=(
  libc6-dev libstdc++-12-dev
  libapr1-dev libaprutil1-dev liblz4-dev libzstd-dev
  libcurl4-openssl-dev libmxml-dev libssl-dev libfuse3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

stamp=$sysroot/.vrel-sysroot
wanted="packages: ${packages[*]}"
if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$wanted" ]; then
  echo "arm64 sysroot up to date: $sysroot"
  exit 0
fi

mkdir -p "$sysroot"
sysroot=$(cd "$sysroot" && pwd)
# Only a sysroot this script made is ever replaced.
if [ ! -f "$stamp" ] && [ -n "$(ls -A "$sysroot")" ]; then
  echo "$sysroot is not empty and was not made by this script; refusing to replace it" >&2
  exit 1
fi
state=$sysroot.apt
rm -rf "$state" "$sysroot"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs" "$sysroot"
: >"$state/status"

# The host's sources, arm64 only, an empty package database (so the whole closure is
# listed), and downloads as root (apt's sandbox user may not reach the build folder).
apt_opts=(
  -o APT::Architecture=arm64 -o APT::Architectures::=arm64
  -o Dir::State="$state" -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
  -o Dir::Cache="$state/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root
)
apt-get "${apt_opts[@]}" update -qq
apt-get "${apt_opts[@]}" install -s --no-install-recommends "${packages[@]}" >"$state/plan"
if grep -q '^Remv' "$state/plan"; then
  echo "apt would remove packages to resolve the arm64 closure; refusing:" >&2
  grep '^Remv' "$state/plan" >&2
  exit 1
fi
mapfile -t closure < <(awk '/^Inst / { print $2 }' "$state/plan")
[ ${#closure[@]} -gt 0 ] || { echo "apt resolved no arm64 packages" >&2; exit 1; }
(cd "$state/debs" && apt-get "${apt_opts[@]}" download -qq "${closure[@]/%/:arm64}")

# Unpack every package, and record it in a package database inside the sysroot so that
# dpkg-shlibdeps can map the arm64 libraries to their packages when the Debian packages
# of the cross build are made. The file lists carry the sysroot's own paths.
admin=$sysroot/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates"
: >"$admin/status"
for deb in "$state"/debs/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
  name=$(dpkg-deb -f "$deb" Package)
  control=$state/control/$name
  mkdir -p "$control"
  dpkg-deb -e "$deb" "$control"
  { sed -e '1a Status: install ok installed' "$control/control"; echo; } >>"$admin/status"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^\.\?$/d' \
    -e "s|^|$sysroot|" >"$admin/info/$name.list"
  for f in shlibs symbols; do
    [ ! -f "$control/$f" ] || cp "$control/$f" "$admin/info/$name.$f"
  done
done

# Absolute symlinks would point into the host; make each relative inside the sysroot.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  case $target in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link" ;;
  esac
done < <(find "$sysroot" -type l -print0)

{ echo "$wanted"; awk '/^Inst / { print $2, $3 }' "$state/plan" | tr -d '(['; } >"$stamp"
echo "arm64 sysroot ready: $sysroot (${#closure[@]} packages)"
