#!/usr/bin/env bash
# The tools as installed into a scratch prefix: they run from there with no library path
# set (their RUNPATH leads from bin/ to the library), and their manual pages and bash
# completion are in place and work.
# usage: check-tools.sh BUILD_DIR LIBDIR READELF
# In a cross build VREL_TEST_LAUNCHER holds the emulator command and VREL_SYSROOT the
# target's root: programs run under the one, their loader comes from the other.
set -euo pipefail
build=$1 libdir=$2 readelf=$3
read -r -a launch <<<"${VREL_TEST_LAUNCHER:-}"
sysroot=${VREL_SYSROOT:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-tools.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {   # check WHAT COMMAND...: runs the command, counts a failure
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# The prefix is moved after installing: nothing may depend on where it was put.
mv "$work/prefix" "$work/moved"
p=$work/moved

for f in bin/vrel bin/vrel-oss-server share/man/man1/vrel.1.gz share/man/man1/vrel-oss-server.1.gz \
         share/bash-completion/completions/vrel "$libdir/libvrel.so.1.1"; do
  check "installed $f" test -e "$p/$f"
done
check "vrel runs with no library path set" \
  bash -c "env -i ${launch[*]} '$p/bin/vrel' --version | grep -qx 'vrel [0-9.]* (libvrel [0-9.]*)'"
# The program's own dynamic loader lists what it loads (ldd, also for another architecture).
interpreter=$("$readelf" -l "$p/bin/vrel" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')
loaded=$(env -i "${launch[@]}" "$sysroot$interpreter" --list "$p/bin/vrel" |
  sed -n 's/.*libvrel\.so\.1\.1 => \([^ ]*\).*/\1/p')
check "vrel loads the library of its own prefix ($loaded)" \
  test "$(readlink -f "${loaded:-/none}")" = "$(readlink -f "$p/$libdir/libvrel.so.1.1")"
check "the RUNPATH is relative" \
  bash -c "'$readelf' -d '$p/bin/vrel' | grep -E 'R(UN)?PATH' | grep -qF '\$ORIGIN/../$libdir'"
for page in vrel vrel-oss-server; do
  check "man page $page is gzip and reads" \
    bash -c "gzip -t '$p/share/man/man1/$page.1.gz' && man -l '$p/share/man/man1/$page.1.gz' 2>/dev/null | grep -q '^NAME'"
done

# Completion: words completed as bash would after "vrel ...<Tab>".
complete_words() {   # complete_words WORD...: prints the candidates for the last word
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$0"
    COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _vrel vrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' "$p/share/bash-completion/completions/vrel" "$@"
}
while IFS='|' read -r words want; do
  read -r -a w <<<"$words"
  [ "${words: -1}" = " " ] && w+=("")
  got=$(complete_words "${w[@]}")
  check "completion of '$words' gives '$want'" test "$got" = "$want"
done <<'TABLE'
vrel c|cat cp 
vrel ls --js|--json 
vrel --compress z|zstd zstd:19 zstd:3 
vrel -q ls --hu|--human-readable 
vrel help s|stat sync 
TABLE

[ "$failures" -eq 0 ] || { echo "$failures checks failed" >&2; exit 1; }
echo "installed tools work from a moved prefix"
