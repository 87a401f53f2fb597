#!/bin/sh
# Fails when the quoted #include lines of the product folders form a circle, between
# files (a header and its source count as one piece: http/xml.h and http/xml.cpp are
# http/xml) or between folders. A quoted include that names no product file fails too,
# so a file the check cannot place is never passed over.
# Usage: check-include-cycles.sh [source root]   (default: the folder above this script)
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"
folders="src http wire seam"
# Where a quoted name is looked for, in the order the build's include paths give.
bases=". src seam include"

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
unplaced=0
present=
for folder in $folders; do [ -d "$folder" ] && present="$present $folder"; done
[ -n "$present" ] || { echo "none of $folders under $root: nothing was checked" >&2; exit 1; }
for file in $(find $present -name '*.h' -o -name '*.cpp' | sort); do
    from=${file%.*}
    for name in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        found=
        for base in $bases; do
            if [ -f "$base/$name" ]; then found=$base/$name; found=${found#./}; break; fi
        done
        if [ -z "$found" ]; then
            echo "$file includes \"$name\", which is no file of the product" >&2
            unplaced=1
            continue
        fi
        [ "${found%.*}" = "$from" ] || echo "$from ${found%.*}" >>"$edges"
        a=${from%%/*} b=${found%%/*}
        [ "$a" = "$b" ] || echo "folder:$a folder:$b" >>"$edges"
    done
done
[ "$unplaced" = 0 ] || exit 1
[ -s "$edges" ] || { echo "no includes found under $root: nothing was checked" >&2; exit 1; }
if ! sort -u "$edges" | tsort >/dev/null 2>"$edges.loop"; then
    echo "the includes form a circle:" >&2
    grep -v '^tsort: -: input contains a loop:$' "$edges.loop" | sed 's/^tsort: /  /' >&2
    rm -f "$edges.loop"
    exit 1
fi
rm -f "$edges.loop"
echo "$(sort -u "$edges" | wc -l) include links, no circle"
