#!/usr/bin/env bash
# Regenerates fuzz/corpus/decompress and fuzz/corpus/fetched from the current codec
# sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
c++ -std=c++20 -O1 -I"$root/include" -I"$root/src" "$root/fuzz/make_corpus.cpp" \
  "$root"/src/runtime/*.cpp "$root"/src/codec/*.cpp -o "$tmp/make_corpus" $(pkg-config --libs liblz4 libzstd)
rm -rf "$root/fuzz/corpus/decompress" "$root/fuzz/corpus/fetched"
mkdir -p "$root/fuzz/corpus/decompress" "$root/fuzz/corpus/fetched"
"$tmp/make_corpus" "$root/fuzz/corpus"
